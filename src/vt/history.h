// Scrollback: rows that left the top of the primary screen, kept compactly in
// pages. History rows change only on reflow, so each is stored as packed
// UTF-8 with style switches instead of full cells; each page interns its own
// styles. The oldest rows are dropped first when the byte budget is exceeded.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "vt/grid.h"
#include "vt/style.h"

namespace dera::vt {

// Allocates like std::allocator but leaves bytes added by resize()
// uninitialised, so that rows are encoded straight into a page's spare room
// without clearing it first.
template <typename T>
struct UninitAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() = default;
    template <typename U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using PageBytes = std::vector<uint8_t, UninitAllocator<uint8_t>>;

struct HistoryPage {
    PageBytes data;              // encoded rows, back to back
    std::vector<uint32_t> ends;  // end offset in data of each row
    uint32_t first = 0;          // rows at the front already dropped
    StyleTable styles;
    bool sealed = false;
    // packed holds a copy of the page made by a snapshot (lz4) while data,
    // ends and styles are still here: a sealed page changes only through
    // History, which drops the copy when it does (drop_packed_copy), so later
    // snapshots reuse it; the compression pass replaces it by the zstd form.
    // Dropping rows at the front keeps it: a packed page holds those too.
    bool packed_copy = false;
    // A compressed page (compress.h) holds data, ends and styles in `packed`
    // instead; they are then empty and packed_rows is the size ends had.
    std::vector<uint8_t> packed;
    uint32_t packed_rows = 0;

    // (packed_copy is only looked at when packed is not empty)
    bool compressed() const { return !packed.empty() && !packed_copy; }
    void drop_packed_copy() {
        if (!packed_copy) return;
        std::vector<uint8_t>().swap(packed);
        packed_copy = false;
    }
    size_t row_count() const { return compressed() ? packed_rows : ends.size(); }
    size_t live_rows() const { return row_count() - first; }
    size_t row_begin(size_t i) const { return i == 0 ? 0 : ends[i - 1]; }
    size_t memory() const {
        return data.capacity() + ends.capacity() * 4 + styles.memory() + packed.capacity() +
               sizeof(*this);
    }
};

class History {
  public:
    static constexpr size_t kPageRows = 256;
    static constexpr size_t kPageBytes = 64 * 1024;

    // Appends a row whose style ids refer to `from`.
    void push(const RowCells& row, const StyleTable& from);
    // Appends row y of the grid, read in place.
    void push(const Grid& grid, int y, const StyleTable& from);
    // Decodes row i (0 = oldest kept). When `into` is given the style ids of
    // the result are interned there; otherwise they are the page's own ids.
    void read(size_t i, RowCells& out, StyleTable* into, uint16_t cols) const;
    // Removes and returns the newest row (for growing the screen).
    bool pop_back(RowCells& out, StyleTable& into, uint16_t cols);

    size_t rows() const { return rows_; }
    size_t bytes() const { return bytes_; }
    void set_max_bytes(uint64_t max);
    uint64_t max_bytes() const { return max_bytes_; }
    void clear();
    size_t pages() const { return pages_.size(); }
    size_t memory() const;

    // Where row i lives: page pointer and index within the page.
    const HistoryPage* page_of(size_t i, size_t* index_in_page) const;
    // Inverse of page_of; returns false for a page that is not ours.
    bool index_of(const HistoryPage* page, size_t index_in_page, size_t* out) const;

    // compress.cpp: compresses the oldest page that is not compressed yet
    // (false when there is none); *more tells whether another is left. The
    // page being filled is expanded again by the next push.
    bool compress_one(bool* more);
    size_t compressed_pages() const;
    // Frees what only adding rows uses (the style map of the page being filled,
    // the spare row buffer) and the expanded page kept for reading; the next
    // push makes them again. For a terminal that has gone quiet.
    void release_spare();
    size_t compressed_bytes() const;  // packed bytes held
    size_t expanded_bytes() const;    // what every page would take uncompressed

  private:
    // compress.cpp: the page itself or, for a compressed one, its expansion
    // held in a one-page cache until another page is read or pages change.
    const HistoryPage& expanded(const HistoryPage& p) const;
    void expand_in_place(HistoryPage& p);
    void drop_cache() const;
    void trim();
    template <typename Row>
    void encode_push(const Row& row, const StyleTable& from);
    // Appends row y of the grid when it is plain (see history.cpp).
    bool push_plain(const Grid& grid, int y);
    HistoryPage& page_for_push();
    HistoryPage& start_page_for_push();  // page_for_push when the last page will not do
    void forget_remap(const HistoryPage& p, const StyleTable& from);
    template <typename Row>
    size_t encode_row(PageBytes& out, size_t at, size_t n, const Row& row, HistoryPage& p,
                      const StyleTable& from);
    uint32_t page_style(HistoryPage& p, const StyleTable& from, uint16_t id);
    static size_t row_cost(const HistoryPage& p, size_t i) {
        return p.ends[i] - p.row_begin(i) + sizeof(uint32_t);
    }

    std::deque<std::unique_ptr<HistoryPage>> pages_;
    size_t rows_ = 0;
    size_t bytes_ = 0;
    uint64_t max_bytes_ = 10'000'000;
    // Page style ids of the styles of the table rows come from, for the page
    // being filled: an entry counts only when its stamp is remap_stamp_, so
    // that forgetting them all is one increment.
    struct RemapEntry {
        uint32_t stamp = 0;
        uint32_t id = 0;
    };
    std::vector<RemapEntry> remap_;
    uint32_t remap_stamp_ = 1;
    // Every style of the page's table came through remap_ (the page was
    // started in the current generation of the table rows come from), so a
    // style missing from remap_ is new to the page and is added without a
    // lookup; the page's index is then only built if that stops being true.
    bool remap_complete_ = false;
    uint64_t remap_generation_ = 0;
    const HistoryPage* remap_page_ = nullptr;
    PageBytes scratch_;  // a row that may not fit the page's spare room
    mutable std::unique_ptr<HistoryPage> cache_;
    mutable const HistoryPage* cache_of_ = nullptr;

    friend class SnapshotCodec;
};

}  // namespace dera::vt
