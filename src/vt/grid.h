// The active area of a screen: a rows x cols grid of full cells. Rows are
// reached through a logical-to-physical map so that scrolling moves row
// numbers, never cells, and never allocates.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace dera::vt {

enum CellWide : uint8_t {
    kNarrow = 0,
    kWide = 1,        // first half of a double-width glyph
    kSpacerTail = 2,  // second half of a double-width glyph
    kSpacerHead = 3,  // blank left at the right margin when a wide glyph wrapped
};

enum CellFlag : uint8_t {
    kHasExtra = 1 << 0,  // more codepoints follow the base (grapheme cluster)
};

struct Cell {
    uint32_t cp = 0;  // 0: never written (prints as a blank)
    uint16_t style = 0;
    uint8_t wide = kNarrow;
    uint8_t flags = 0;

    bool operator==(const Cell&) const = default;
};
static_assert(sizeof(Cell) == 8);

enum RowFlag : uint8_t {
    kRowWrapped = 1 << 0,  // the row continues on the next one (soft wrap)
    kRowExtras = 1 << 1,   // the row's RowExtras has entries (some cell may have extras)
};

// A row as plain values, used where rows leave the grid (history, reflow,
// formatting).
struct RowCells {
    std::vector<Cell> cells;
    std::vector<std::vector<uint32_t>> extras;  // parallel to cells; empty when none
    bool wrapped = false;

    void clear() {
        cells.clear();
        extras.clear();
        wrapped = false;
    }
};

// The extra codepoints of the cells of one row, kept beside the row so that
// clearing or overwriting cells that have none costs nothing and, once the
// row has held some, needs no allocation.
struct RowExtras {
    struct Entry {
        uint16_t x = 0;
        uint16_t n = 0;    // codepoints
        uint32_t off = 0;  // where they start in `pool`
    };
    std::vector<Entry> entries;  // ordered by x, one per cell with extras
    std::vector<uint32_t> pool;
    uint32_t unused = 0;  // pool slots no entry refers to any more

    // The entry of column x, or where it would go.
    Entry* find(uint16_t x);
    const Entry* find(uint16_t x) const { return const_cast<RowExtras*>(this)->find(x); }
    const Entry* end() const { return entries.data() + entries.size(); }
    void clear() {
        entries.clear();
        pool.clear();
        unused = 0;
    }
};

class Grid {
  public:
    // Most codepoints one cell keeps after its base; a longer cluster is
    // garbage and is cut there.
    static constexpr size_t kMaxExtras = 32;

    Grid(uint16_t cols, uint16_t rows) { reset(cols, rows); }

    void reset(uint16_t cols, uint16_t rows);
    uint16_t cols() const { return cols_; }
    uint16_t rows() const { return rows_; }

    // Each row keeps its extent: the cells from there to the end of the row
    // are all Cell{} (never written), so that clearing, scanning and moving
    // the row into history cost what was written, not the row's width. Row
    // access for writing says how far it writes: row_upto(y, x_end) for
    // cells below x_end (an x_end at or below the extent leaves it as it
    // is), row(y) for any cell.
    Cell* row(int y) {
        uint32_t p = map_[y];
        extent_[p] = cols_;
        return &cells_[size_t(p) * cols_];
    }
    Cell* row_upto(int y, int x_end) {
        uint32_t p = map_[y];
        uint16_t& e = extent_[p];
        if (x_end > e) e = uint16_t(x_end < cols_ ? x_end : cols_);
        return &cells_[size_t(p) * cols_];
    }
    const Cell* row(int y) const { return &cells_[size_t(map_[y]) * cols_]; }
    // Row y for reading, on a grid that is not const.
    const Cell* view(int y) const { return row(y); }
    uint16_t extent(int y) const { return extent_[map_[y]]; }
    uint8_t& row_flags(int y) { return flags_[map_[y]]; }
    uint8_t row_flags(int y) const { return flags_[map_[y]]; }
    bool wrapped(int y) const { return flags_[map_[y]] & kRowWrapped; }
    void set_wrapped(int y, bool on) {
        if (on)
            flags_[map_[y]] |= kRowWrapped;
        else
            flags_[map_[y]] &= uint8_t(~kRowWrapped);
    }

    // Extra codepoints of a cell (empty span when none). A cell's kHasExtra
    // flag says whether it has any: a cell written over directly loses them.
    std::span<const uint32_t> extra(int y, int x) const {
        if (!(row(y)[x].flags & kHasExtra)) return {};
        return extra_slow(y, x);
    }
    void append_extra(int y, int x, uint32_t cp);
    void drop_extra(int y, int x) {
        if (view(y)[x].flags & kHasExtra) drop_extra_slow(y, x);
    }

    // Fills [x0, x1) of row y with `fill`, dropping extras there.
    void fill(int y, int x0, int x1, Cell fill);
    // Clears the row and its flags.
    void clear_row(int y, Cell fill);
    // Moves cells [x0, x1) of row y by `by` (positive: right) within [x0, x1);
    // cells shifted in are `fill`.
    void shift(int y, int x0, int x1, int by, Cell fill);
    // Rotates rows [top, bottom] up by n (n < 0: down); rows that come in are
    // cleared with fill. Only the listed rows move; columns are untouched.
    void rotate_rows(int top, int bottom, int n, Cell fill);
    // Copies cells [x0, x1) of row `src` into row `dst` (rectangular scroll).
    void copy_span(int dst, int src, int x0, int x1);

    void read_row(int y, RowCells& out) const;
    void write_row(int y, const RowCells& in);

    size_t memory() const;
    bool row_blank(int y) const;

  private:
    Cell* cells_of(int y) { return &cells_[size_t(map_[y]) * cols_]; }
    std::span<const uint32_t> extra_slow(int y, int x) const;
    void drop_extra_slow(int y, int x);
    RowExtras& row_extras(int y) { return extras_[map_[y]]; }
    const RowExtras& row_extras(int y) const { return extras_[map_[y]]; }
    // Forgets the extras of columns [x0, x1) of row y.
    void drop_extras(int y, int x0, int x1);
    // Clears kRowExtras once no entry is left.
    void note_if_empty(int y);

    uint16_t cols_ = 0;
    uint16_t rows_ = 0;
    std::vector<Cell> cells_;
    std::vector<uint32_t> map_;
    std::vector<uint8_t> flags_;
    std::vector<RowExtras> extras_;  // by physical row, like flags_
    std::vector<uint16_t> extent_;   // by physical row, like flags_
};

}  // namespace dera::vt
