// The active area of a screen: a rows x cols grid of full cells. Rows are
// reached through a logical-to-physical map so that scrolling moves row
// numbers, never cells, and never allocates.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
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
    kRowExtras = 1 << 1,   // some cell of the row has extra codepoints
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

class Grid {
  public:
    Grid(uint16_t cols, uint16_t rows) { reset(cols, rows); }

    void reset(uint16_t cols, uint16_t rows);
    uint16_t cols() const { return cols_; }
    uint16_t rows() const { return rows_; }

    Cell* row(int y) { return &cells_[size_t(map_[y]) * cols_]; }
    const Cell* row(int y) const { return &cells_[size_t(map_[y]) * cols_]; }
    uint8_t& row_flags(int y) { return flags_[map_[y]]; }
    uint8_t row_flags(int y) const { return flags_[map_[y]]; }
    bool wrapped(int y) const { return flags_[map_[y]] & kRowWrapped; }
    void set_wrapped(int y, bool on) {
        if (on)
            flags_[map_[y]] |= kRowWrapped;
        else
            flags_[map_[y]] &= uint8_t(~kRowWrapped);
    }

    // Extra codepoints of a cell (empty span when none).
    std::span<const uint32_t> extra(int y, int x) const;
    void append_extra(int y, int x, uint32_t cp);
    void drop_extra(int y, int x);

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
    uint32_t key(int y, int x) const { return map_[y] * uint32_t(cols_) + uint32_t(x); }

    uint16_t cols_ = 0;
    uint16_t rows_ = 0;
    std::vector<Cell> cells_;
    std::vector<uint32_t> map_;
    std::vector<uint8_t> flags_;
    std::unordered_map<uint32_t, std::vector<uint32_t>> extras_;
};

}  // namespace dera::vt
