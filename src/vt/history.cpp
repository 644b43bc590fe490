#include "vt/history.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dera::vt {

// Row encoding: one flags byte (kRowWrapped), then cells. A cell is its base
// codepoint in UTF-8 (0x00 for a never-written cell), optionally preceded by
// markers that UTF-8 never uses as lead bytes:
//   0xFA varint  switch to page style id (rows start with style 0)
//   0xF8         the next cell is wide; its spacer tail is implied
//   0xF9 n       the next cell has n extra codepoints, in UTF-8 after the base
//   0xFB         a spacer head (no base follows)
// Trailing never-written default cells are not stored.
namespace {
constexpr uint8_t kMarkWide = 0xF8;
constexpr uint8_t kMarkExtra = 0xF9;
constexpr uint8_t kMarkStyle = 0xFA;
constexpr uint8_t kMarkSpacerHead = 0xFB;

uint32_t get_utf8(const uint8_t*& p, const uint8_t* end) {
    uint8_t b = *p++;
    if (b < 0x80) return b;
    int n = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
    uint32_t cp = b & (0x3F >> n);
    for (int i = 0; i < n && p < end; i++) cp = (cp << 6) | (*p++ & 0x3F);
    return cp;
}

uint32_t get_varint(const uint8_t*& p, const uint8_t* end) {
    uint32_t v = 0;
    for (int shift = 0; p < end && shift < 32; shift += 7) {
        uint8_t b = *p++;
        v |= uint32_t(b & 0x7F) << shift;
        if (!(b & 0x80)) break;
    }
    return v;
}

// The two kinds of rows that go into history: value rows (reflow) and rows
// still in the grid (scrolling), read in place without copying.
struct ValueRow {
    const RowCells& r;
    size_t size() const { return r.cells.size(); }
    size_t extent() const { return r.cells.size(); }
    const Cell* cells() const { return r.cells.data(); }
    std::span<const uint32_t> extra(size_t x) const {
        if (x >= r.extras.size()) return {};
        return r.extras[x];
    }
    bool wrapped() const { return r.wrapped; }
};

// The row's cells are found once: the encoder writes through a byte pointer,
// which the compiler must assume could change the grid's row map.
struct GridRow {
    const Grid& g;
    int y;
    const Cell* row_cells = g.row(y);
    size_t size() const { return g.cols(); }
    size_t extent() const { return g.extent(y); }  // the cells past it are blank
    const Cell* cells() const { return row_cells; }
    std::span<const uint32_t> extra(size_t x) const { return g.extra(y, int(x)); }
    bool wrapped() const { return g.wrapped(y); }
};

// A cell as one word, to tell in one comparison whether it was never written
// (equal to Cell{}) or, masked with kPlainMask, whether it is a narrow cell
// below U+0080 without extras in a given style.
constexpr uint64_t cell_word(const Cell& c) {
    return std::bit_cast<uint64_t>(c);
}
constexpr uint64_t kPlainMask = cell_word(Cell{~uint32_t{0x7F}, 0xFFFF, 0xFF, 0xFF});

// Whether cell c is plain in the style whose plain cell word is `plain`.
inline uint64_t not_plain(const Cell& c, uint64_t plain) {
    return (cell_word(c) & kPlainMask) ^ plain;
}

// Writes the codepoints of the 8 cells from c to o, a byte each, and
// returns a mask with two bits per cell (bit 2i and 2i + 1 for cell i),
// both set when the cell is plain in the style of `plain`: kAllPlain when
// all are. The bytes of cells that are not plain are junk, to be written
// over. The caller goes on eight cells further while all are plain, a
// branch that is predicted, so that the next loads need not wait for
// this compare.
constexpr unsigned kAllPlain = 0xFFFF;
inline unsigned plain_cells8(uint8_t* o, const Cell* c, uint64_t plain) {
#if defined(__SSE2__)
    const __m128i mask = _mm_set1_epi64x(int64_t(kPlainMask));
    const __m128i want = _mm_set1_epi64x(int64_t(plain));
    auto load = [c](int i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i)); };
    auto same = [&](__m128i v) { return _mm_cmpeq_epi32(_mm_and_si128(v, mask), want); };
    // The low halves of the cells, their codepoints: those of plain cells
    // are below 0x80 and pack with saturation as they are.
    auto cps = [](__m128i lo, __m128i hi) {
        return _mm_castps_si128(
            _mm_shuffle_ps(_mm_castsi128_ps(lo), _mm_castsi128_ps(hi), _MM_SHUFFLE(2, 0, 2, 0)));
    };
    __m128i a = load(0), b = load(2), d = load(4), e = load(6);
    __m128i halves =
        _mm_packs_epi16(_mm_packs_epi32(same(a), same(b)), _mm_packs_epi32(same(d), same(e)));
    __m128i words = _mm_packs_epi32(cps(a, b), cps(d, e));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(words, words));
    return unsigned(_mm_movemask_epi8(halves));
#else
    unsigned bits = 0;
    for (int i = 0; i < 8; i++) {
        o[i] = uint8_t(c[i].cp);
        if (not_plain(c[i], plain) == 0) bits |= 3u << (2 * i);
    }
    return bits;
#endif
}

// How many cells lead plain, from a mask of plain_cells8 that is not kAllPlain.
inline unsigned plain_lead(unsigned bits) {
    return unsigned(std::countr_zero(~bits)) / 2;
}

inline uint8_t* write_utf8(uint8_t* o, uint32_t cp) {
    if (cp < 0x80) {
        *o++ = uint8_t(cp);
    } else if (cp < 0x800) {
        *o++ = uint8_t(0xC0 | (cp >> 6));
        *o++ = uint8_t(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *o++ = uint8_t(0xE0 | (cp >> 12));
        *o++ = uint8_t(0x80 | ((cp >> 6) & 0x3F));
        *o++ = uint8_t(0x80 | (cp & 0x3F));
    } else {
        *o++ = uint8_t(0xF0 | (cp >> 18));
        *o++ = uint8_t(0x80 | ((cp >> 12) & 0x3F));
        *o++ = uint8_t(0x80 | ((cp >> 6) & 0x3F));
        *o++ = uint8_t(0x80 | (cp & 0x3F));
    }
    return o;
}

// Cells of a row that are stored: trailing never-written default cells are not.
template <typename Row>
size_t stored_cells(const Row& row) {
    static_assert(cell_word(Cell{}) == 0);
    const Cell* c = row.cells();
    size_t n = row.extent();
    while (n >= 4 && (cell_word(c[n - 1]) | cell_word(c[n - 2]) | cell_word(c[n - 3]) |
                      cell_word(c[n - 4])) == 0)
        n -= 4;
    while (n > 0 && cell_word(c[n - 1]) == 0) n--;
    return n;
}

// Room for a row of n cells without extra codepoints: flags, then per cell a
// style switch (marker and up to 3 varint bytes), wide marker and 4 UTF-8 bytes.
constexpr size_t row_room(size_t n) {
    return 1 + n * 10 + 16;
}

void decode_row(const uint8_t* p, const uint8_t* end, RowCells& out, const StyleTable& styles,
                StyleTable* into, uint16_t cols) {
    out.clear();
    out.cells.reserve(cols);
    if (p >= end) return;
    out.wrapped = *p++ & kRowWrapped;
    uint16_t style = 0;
    auto emit = [&](Cell c, std::vector<uint32_t>* extra) {
        if (out.cells.size() >= cols) return;
        if (extra) {
            out.extras.resize(out.cells.size() + 1);
            out.extras.back() = std::move(*extra);
            c.flags |= kHasExtra;
        }
        out.cells.push_back(c);
    };
    std::vector<uint32_t> extra;
    while (p < end) {
        uint8_t b = *p;
        if (b == kMarkStyle) {
            p++;
            uint32_t id = get_varint(p, end);
            if (into) {
                int32_t v = into->intern(styles.get(uint16_t(id)));
                style = uint16_t(v < 0 ? 0 : v);
            } else {
                style = uint16_t(id);
            }
            continue;
        }
        if (b == kMarkSpacerHead) {
            p++;
            emit(Cell{0, style, kSpacerHead, 0}, nullptr);
            continue;
        }
        bool wide = false;
        size_t nextra = 0;
        if (b == kMarkWide) {
            wide = true;
            p++;
        }
        if (p < end && *p == kMarkExtra) {
            p++;
            nextra = p < end ? *p++ : 0;
        }
        if (p >= end) break;
        uint32_t cp = get_utf8(p, end);
        extra.clear();
        for (size_t i = 0; i < nextra && p < end; i++) extra.push_back(get_utf8(p, end));
        emit(Cell{cp, style, uint8_t(wide ? kWide : kNarrow), 0}, nextra ? &extra : nullptr);
        if (wide) emit(Cell{0, style, kSpacerTail, 0}, nullptr);
    }
    if (!out.extras.empty()) out.extras.resize(out.cells.size());
    // A wide glyph cut by a narrower width must not leave half a glyph.
    if (!out.cells.empty() && out.cells.back().wide == kWide) {
        out.cells.back() = Cell{0, out.cells.back().style, kNarrow, 0};
        if (out.extras.size() == out.cells.size()) out.extras.back().clear();
    }
}
}  // namespace

void History::push(const RowCells& row, const StyleTable& from) {
    if (max_bytes_ == 0) return;
    encode_push(ValueRow{row}, from);
}

void History::push(const Grid& grid, int y, const StyleTable& from) {
    if (max_bytes_ == 0) return;
    if (!push_plain(grid, y)) encode_push(GridRow{grid, y}, from);
}

// A row of narrow ASCII in the default style without extras, the most
// common row by far, is its flags byte and a byte per cell: each of its
// cells is one word below 0x80 (its codepoint), and no style is switched.
bool History::push_plain(const Grid& grid, int y) {
    static_assert(cell_word(Cell{0x7F, 0, kNarrow, 0}) == 0x7F);
    size_t n = grid.extent(y);
    if (pages_.empty()) return false;
    HistoryPage& p = *pages_.back();
    size_t at = p.data.size();
    if (p.sealed || p.compressed() || p.ends.size() >= kPageRows || at >= kPageBytes ||
        p.data.capacity() - at < n + 1)
        return false;
    const Cell* c = grid.row(y);
    // Most rows that are not plain say so at once (a colour from the first
    // cell); the others are written as they are checked, and the page is
    // left as it was when a cell is not plain after all.
    if (n > 0 && cell_word(c[0]) >= 0x80) return false;
    while (n > 0 && cell_word(c[n - 1]) == 0) n--;
    p.data.resize(at + 1 + n);
    uint8_t* o = p.data.data() + at;
    *o++ = grid.wrapped(y) ? kRowWrapped : 0;
    size_t x = 0;
    for (; x + 8 <= n; x += 8) {
        unsigned bits = plain_cells8(o + x, c + x, 0);
        if (bits != kAllPlain) {
            x += plain_lead(bits);
            break;
        }
    }
    while (x < n && cell_word(c[x]) < 0x80) {
        o[x] = uint8_t(c[x].cp);
        x++;
    }
    if (x < n) {
        p.data.resize(at);
        return false;
    }
    p.ends.push_back(uint32_t(p.data.size()));
    rows_++;
    bytes_ += row_cost(p, p.ends.size() - 1);
    trim();
    return true;
}

// Encodes the first n cells of `row` into `out` from offset `at`, growing it
// when needed; returns where the row ends. Style ids of `from` become ids of
// page p.
template <typename Row>
size_t History::encode_row(PageBytes& out, size_t at, size_t n, const Row& row, HistoryPage& p,
                           const StyleTable& from) {
    // Written through a pointer into spare room, topped up before each cell
    // with extra codepoints.
    if (out.size() < at + row_room(n)) out.resize(at + row_room(n));
    uint8_t* o = out.data() + at;
    *o++ = row.wrapped() ? kRowWrapped : 0;
    uint16_t from_id = 0;  // id in `from` of the current style
    uint64_t plain = 0;    // cell_word of a plain cell in that style, cp masked out
    const Cell* cells = row.cells();
    for (size_t x = 0; x < n; x++) {
        // Most cells are ASCII in the style of the cell before: a byte each,
        // eight at a time while eight are left. (A row of other cells does
        // not pay for the steps of eight: the first cell is looked at alone.)
        if (not_plain(cells[x], plain) == 0) {
            bool whole = true;  // no step of eight ended the run
            for (; x + 8 <= n; x += 8, o += 8) {
                unsigned bits = plain_cells8(o, cells + x, plain);
                if (bits != kAllPlain) {
                    unsigned k = plain_lead(bits);
                    x += k;
                    o += k;
                    whole = false;
                    break;
                }
            }
            if (whole)
                while (x < n && not_plain(cells[x], plain) == 0) *o++ = uint8_t(cells[x++].cp);
            if (x == n) break;
        }
        const Cell& c = cells[x];
        if (c.wide == kSpacerTail) continue;
        std::span<const uint32_t> extra;
        if (c.flags & kHasExtra) {
            extra = row.extra(x);
            size_t done = size_t(o - out.data());
            size_t need = done + 2 + extra.size() * 4 + row_room(n - x);
            if (out.size() < need) out.resize(need);
            o = out.data() + done;
        }
        if (c.style != from_id) {
            uint32_t id = c.style < remap_.size() && remap_[c.style].stamp == remap_stamp_
                              ? remap_[c.style].id
                              : page_style(p, from, c.style);
            *o++ = kMarkStyle;
            for (uint32_t v = id;; v >>= 7) {
                if (v < 0x80) {
                    *o++ = uint8_t(v);
                    break;
                }
                *o++ = uint8_t(v | 0x80);
            }
            from_id = c.style;
            plain = cell_word(Cell{0, from_id, kNarrow, 0});
        }
        if (c.wide == kSpacerHead) {
            *o++ = kMarkSpacerHead;
            continue;
        }
        if (c.wide == kWide) *o++ = kMarkWide;
        if (!extra.empty()) {
            *o++ = kMarkExtra;
            *o++ = uint8_t(extra.size());
        }
        o = write_utf8(o, c.cp);
        for (uint32_t cp : extra) o = write_utf8(o, cp);
    }
    return size_t(o - out.data());
}

uint32_t History::page_style(HistoryPage& p, const StyleTable& from, uint16_t id) {
    if (id >= from.size()) return 0;
    if (id >= remap_.size()) remap_.resize(size_t(id) + 1);
    RemapEntry& e = remap_[id];
    if (e.stamp != remap_stamp_) {
        const Style& s = from.get(id);
        int32_t v = 0;
        if (!s.is_default()) v = remap_complete_ ? p.styles.add_new(s) : p.styles.intern(s);
        e = RemapEntry{remap_stamp_, uint32_t(std::max<int32_t>(0, v))};
    }
    return e.id;
}

void History::forget_remap(const HistoryPage& p, const StyleTable& from) {
    if (++remap_stamp_ == 0) {
        // Stamps wrapped: entries from long ago could look current.
        remap_.clear();
        remap_stamp_ = 1;
    }
    remap_page_ = &p;
    remap_generation_ = from.generation();
    remap_complete_ = p.styles.size() == 1;
}

HistoryPage& History::page_for_push() {
    // Most rows go to the page the row before went to.
    if (!pages_.empty()) {
        HistoryPage& last = *pages_.back();
        if (!last.sealed && !last.compressed() && last.ends.size() < kPageRows &&
            last.data.size() < kPageBytes)
            return last;
    }
    return start_page_for_push();
}

HistoryPage& History::start_page_for_push() {
    if (!pages_.empty() && !pages_.back()->sealed && pages_.back()->compressed())
        expand_in_place(*pages_.back());
    if (pages_.empty() || pages_.back()->sealed || pages_.back()->ends.size() >= kPageRows ||
        pages_.back()->data.size() >= kPageBytes) {
        // A new page is sized like the one before it and a little more, so
        // that it seldom grows and is sealed without a shrinking copy.
        size_t data_room = kPageBytes;
        size_t style_room = 0;
        if (!pages_.empty()) {
            HistoryPage& last = *pages_.back();
            if (!last.compressed()) {
                data_room = std::min(kPageBytes, last.data.size() + last.data.size() / 16 + 256);
                style_room = last.styles.size() + last.styles.size() / 16;
            }
            last.styles.seal();
            last.sealed = true;
            if (last.data.capacity() - last.data.size() > last.data.size() / 8) {
                // (shrink_to_fit would copy byte by byte through the allocator)
                PageBytes tight;
                tight.reserve(last.data.size());
                tight.resize(last.data.size());
                std::memcpy(tight.data(), last.data.data(), last.data.size());
                last.data.swap(tight);
            }
            last.ends.shrink_to_fit();
        }
        auto page = std::make_unique<HistoryPage>();
        page->data.reserve(data_room);
        page->ends.reserve(kPageRows);
        // Styles are added to a new page without an index (see remap_complete_).
        if (style_room > 0) page->styles.reserve(style_room, false);
        pages_.push_back(std::move(page));
        remap_page_ = nullptr;
    }
    return *pages_.back();
}

template <typename Row>
void History::encode_push(const Row& row, const StyleTable& from) {
    HistoryPage& p = page_for_push();
    if (remap_page_ != &p || remap_generation_ != from.generation()) forget_remap(p, from);
    size_t n = stored_cells(row);
    size_t at = p.data.size();
    if (p.data.capacity() - at >= row_room(n)) {
        // Straight into the page's spare room.
        p.data.resize(encode_row(p.data, at, n, row, p, from));
    } else {
        // Near the end of the page's room: the row may fit although the most
        // it could take does not, and growing the page for that would double it.
        size_t len = encode_row(scratch_, 0, n, row, p, from);
        p.data.insert(p.data.end(), scratch_.begin(), scratch_.begin() + ptrdiff_t(len));
    }
    p.ends.push_back(uint32_t(p.data.size()));
    rows_++;
    bytes_ += row_cost(p, p.ends.size() - 1);
    trim();
}

void History::trim() {
    while (bytes_ > max_bytes_ && !pages_.empty()) {
        HistoryPage& p = *pages_.front();
        if (p.compressed()) expand_in_place(p);
        bytes_ -= row_cost(p, p.first);
        p.first++;
        rows_--;
        if (p.first >= p.ends.size()) {
            drop_cache();
            pages_.pop_front();
        }
    }
}

void History::set_max_bytes(uint64_t max) {
    max_bytes_ = max;
    trim();
}

void History::clear() {
    drop_cache();
    remap_page_ = nullptr;
    pages_.clear();
    rows_ = 0;
    bytes_ = 0;
}

const HistoryPage* History::page_of(size_t i, size_t* index_in_page) const {
    for (auto& p : pages_) {
        size_t live = p->live_rows();
        if (i < live) {
            *index_in_page = p->first + i;
            return p.get();
        }
        i -= live;
    }
    return nullptr;
}

bool History::index_of(const HistoryPage* page, size_t index_in_page, size_t* out) const {
    size_t base = 0;
    for (auto& p : pages_) {
        if (p.get() == page) {
            if (index_in_page < p->first || index_in_page >= p->row_count()) return false;
            *out = base + index_in_page - p->first;
            return true;
        }
        base += p->live_rows();
    }
    return false;
}

void History::read(size_t i, RowCells& out, StyleTable* into, uint16_t cols) const {
    size_t k = 0;
    const HistoryPage* p = page_of(i, &k);
    if (!p) {
        out.clear();
        return;
    }
    const HistoryPage& e = expanded(*p);
    const uint8_t* b = e.data.data() + e.row_begin(k);
    decode_row(b, e.data.data() + e.ends[k], out, e.styles, into, cols);
}

bool History::pop_back(RowCells& out, StyleTable& into, uint16_t cols) {
    if (pages_.empty()) return false;
    HistoryPage& p = *pages_.back();
    if (p.compressed()) expand_in_place(p);
    p.drop_packed_copy();
    size_t k = p.ends.size() - 1;
    const uint8_t* b = p.data.data() + p.row_begin(k);
    decode_row(b, p.data.data() + p.ends[k], out, p.styles, &into, cols);
    bytes_ -= row_cost(p, k);
    rows_--;
    p.data.resize(p.row_begin(k));
    p.ends.pop_back();
    if (p.ends.size() <= p.first) {
        drop_cache();
        pages_.pop_back();
    }
    return true;
}

size_t History::memory() const {
    size_t m = sizeof(*this);
    for (auto& p : pages_) m += p->memory();
    if (cache_) m += cache_->memory();
    return m;
}

}  // namespace dera::vt
