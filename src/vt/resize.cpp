// Resizing: the primary screen reflows soft-wrapped rows to a new width and
// keeps the cursor on its content; the alternate screen is cut or padded.
#include <algorithm>

#include "vt/emulator.h"

namespace dera::vt {

namespace {

// A cell counts as blank only when it has no codepoint, style 0, narrow width and no extra data;
// extras may be shorter than cells, so indexes past its end count as empty.
bool cell_blank(const RowCells& r, size_t x) {
    const Cell& c = r.cells[x];
    return c.cp == 0 && c.style == 0 && c.wide == kNarrow &&
           (x >= r.extras.size() || r.extras[x].empty());
}

// A logical line: soft-wrapped rows joined.
struct Line {
    RowCells cells;
    bool has_cursor = false;
    // Index into the joined cells where the cursor sat, meaningful only when has_cursor is set.
    size_t cursor_off = 0;
};

// Spacer heads are dropped because rewrapping creates new ones where needed. Extras is grown only
// when a cell has extra data, keeping it indexed like cells but possibly shorter.
void append_cells(Line& line, const RowCells& row, size_t n, bool skip_spacer_head) {
    for (size_t x = 0; x < n; x++) {
        if (skip_spacer_head && row.cells[x].wide == kSpacerHead) continue;
        line.cells.cells.push_back(row.cells[x]);
        if (x < row.extras.size() && !row.extras[x].empty()) {
            line.cells.extras.resize(line.cells.cells.size());
            line.cells.extras.back() = row.extras[x];
        }
    }
}

}  // namespace

void Emulator::resize(uint16_t cols, uint16_t rows, uint32_t cell_w, uint32_t cell_h) {
    // The cell size is stored even when the grid size is unchanged.
    cell_w_ = cell_w;
    cell_h_ = cell_h;
    if (cols == cols_ && rows == rows_) return;
    change_counter_++;
    // Both screen resizes run before cols_ and rows_ are updated, because they read the old
    // dimensions.
    resize_primary(cols, rows);
    resize_alternate(cols, rows);
    uint16_t old_cols = cols_;
    cols_ = cols;
    rows_ = rows;
    top_ = 0;
    bottom_ = rows - 1;
    left_ = 0;
    right_ = cols - 1;
    tabs_.resize(cols, false);
    // Only newly added columns get default stops, every 8 columns and never at column 0; existing
    // stops keep their settings.
    for (size_t x = old_cols; x < cols; x++) tabs_[x] = x % 8 == 0 && x > 0;
    for (Screen* s : {&primary_, &alternate_}) {
        for (Cursor* c : {&s->cursor, &s->saved.cursor}) {
            // Clamping covers the saved cursors and also the alternate screen's x, which
            // resize_alternate leaves alone.
            c->x = std::min(c->x, cols - 1);
            c->y = std::min(c->y, rows - 1);
        }
        s->pen_dirty = true;
    }
    prev_x_ = -1;
}

void Emulator::resize_alternate(uint16_t cols, uint16_t rows) {
    Screen& s = alternate_;
    Cursor& c = s.cursor;
    // Rows are cut from the top just enough to keep the cursor visible. With 24 old rows, the
    // cursor at y=20 and 10 new rows, shift is 11, so rows 11-20 are kept and the cursor moves to
    // row 9.
    int shift = c.y >= rows ? c.y - rows + 1 : 0;
    std::vector<RowCells> keep;
    for (int y = shift; y < rows_ && y - shift < rows; y++) {
        keep.emplace_back();
        s.grid.read_row(y, keep.back());
        // The alternate screen is not reflowed, so wrap marks are cleared and long rows are cut.
        keep.back().wrapped = false;
        if (keep.back().cells.size() > cols) keep.back().cells.resize(cols);
    }
    s.grid.reset(cols, rows);
    for (size_t y = 0; y < keep.size(); y++) {
        RowCells& r = keep[y];
        // A wide cell left in the last column lost its spacer tail to the cut, so it is blanked.
        if (!r.cells.empty() && r.cells.back().wide == kWide) r.cells.back() = Cell{};
        s.grid.write_row(int(y), r);
    }
    c.y -= shift;
    c.pending_wrap = false;
}

void Emulator::resize_primary(uint16_t cols, uint16_t rows) {
    Screen& s = primary_;
    Cursor& c = s.cursor;
    const int old_rows = rows_;

    // Rows below the cursor that hold nothing are not content.
    int last = old_rows - 1;
    while (last > c.y && s.grid.row_blank(last) && !s.grid.wrapped(last)) last--;

    if (cols == cols_) {
        std::vector<RowCells> active;
        active.resize(size_t(old_rows));
        for (int y = 0; y < old_rows; y++) s.grid.read_row(y, active[size_t(y)]);
        int top = 0;  // first kept active row
        int count = old_rows;
        if (rows < old_rows) {
            // Shrinking first removes blank rows from the bottom, then pushes the rest of the
            // overflow into history. With 24 old rows, last=22 and 20 new rows, one row is dropped
            // and rows 0-2 go to history.
            int drop_bottom = std::min(old_rows - rows, old_rows - 1 - last);
            count -= drop_bottom;
            top = std::max(0, count - rows);
            for (int y = 0; y < top; y++) s.history.push(active[size_t(y)], s.styles);
        }
        std::vector<RowCells> pulled;
        if (rows > old_rows) {
            // Growing pulls the newest history rows back above the screen. They come out newest
            // first and are reversed into screen order.
            size_t want = std::min<size_t>(size_t(rows - old_rows), s.history.rows());
            for (size_t i = 0; i < want; i++) {
                pulled.emplace_back();
                s.history.pop_back(pulled.back(), s.styles, cols);
            }
            std::reverse(pulled.begin(), pulled.end());
        }
        s.grid.reset(cols, rows);
        int y = 0;
        for (auto& r : pulled) s.grid.write_row(y++, r);
        for (int i = top; i < top + std::min(count - top, int(rows)); i++)
            s.grid.write_row(y++, active[size_t(i)]);
        // The cursor moves with its content: up by the rows sent to history, down by the rows
        // pulled back.
        c.y = c.y - top + int(pulled.size());
        c.y = std::clamp(c.y, 0, rows - 1);
        return;
    }

    // Width change: reflow history and screen together.
    std::vector<Line> lines;
    {
        RowCells row;
        Line cur;
        bool open = false;
        size_t hist = s.history.rows();
        size_t total = hist + size_t(last) + 1;
        for (size_t i = 0; i < total; i++) {
            if (i < hist)
                s.history.read(i, row, &s.styles, cols_);
            else
                s.grid.read_row(int(i - hist), row);
            // Rows are padded to the old width so wrapped rows join at exact column offsets.
            if (row.cells.size() < cols_) row.cells.resize(cols_);
            bool is_cursor_row = i >= hist && int(i - hist) == c.y;
            if (is_cursor_row) {
                cur.has_cursor = true;
                cur.cursor_off = cur.cells.cells.size() + size_t(c.x);
            }
            open = true;
            // A wrapped row is joined whole, trailing blanks included, because those blanks are
            // part of the line. The final row always ends a line even when it is marked wrapped.
            if (row.wrapped && i + 1 < total) {
                append_cells(cur, row, row.cells.size(), true);
                continue;
            }
            size_t n = row.cells.size();
            while (n > 0 && cell_blank(row, n - 1)) n--;
            append_cells(cur, row, n, true);
            lines.push_back(std::move(cur));
            cur = Line{};
            open = false;
        }
        if (open) lines.push_back(std::move(cur));
    }
    // History is rebuilt from the reflowed rows below, after every old row has been read.
    s.history.clear();

    std::vector<RowCells> out;
    size_t cursor_row = 0, cursor_col = 0;
    for (Line& line : lines) {
        RowCells cur;
        size_t col = 0;
        bool placed = false;
        const auto& cells = line.cells.cells;
        for (size_t i = 0; i < cells.size(); i++) {
            Cell cell = cells[i];
            // Spacer tails are regenerated after each wide cell. A cursor that sat on a tail goes
            // to the current column, clamped to the screen.
            if (cell.wide == kSpacerTail) {
                if (line.has_cursor && line.cursor_off == i) {
                    cursor_row = out.size();
                    cursor_col = std::min<size_t>(col, cols - 1);
                    placed = true;
                }
                continue;
            }
            size_t w = cell.wide == kWide ? 2 : 1;
            // A wide character cannot fit on a one-column screen, so it becomes a blank narrow
            // cell that keeps its style.
            if (w == 2 && cols < 2) {
                cell = Cell{0, cell.style, kNarrow, 0};
                w = 1;
            }
            if (col + w > cols) {
                // When a wide cell does not fit but one column remains, a spacer head fills that
                // column before the row breaks.
                if (w == 2 && col < cols) cur.cells.push_back(Cell{0, cell.style, kSpacerHead, 0});
                cur.wrapped = true;
                out.push_back(std::move(cur));
                cur = RowCells{};
                col = 0;
            }
            if (line.has_cursor && line.cursor_off == i) {
                cursor_row = out.size();
                cursor_col = col;
                placed = true;
            }
            cur.cells.push_back(cell);
            if (i < line.cells.extras.size() && !line.cells.extras[i].empty()) {
                cur.extras.resize(cur.cells.size());
                cur.extras.back() = line.cells.extras[i];
                // The flag is set here as well, since the copied cell may not carry it.
                cur.cells.back().flags |= kHasExtra;
            }
            if (w == 2) cur.cells.push_back(Cell{0, cell.style, kSpacerTail, 0});
            col += w;
        }
        if (line.has_cursor && !placed) {
            // The cursor lay past the trimmed text. It keeps its distance from the end: text
            // ending at column 5 with cursor_off 8 puts it at column 8, clamped to the last
            // column.
            size_t beyond = line.cursor_off - std::min(line.cursor_off, cells.size());
            size_t want = col + beyond;
            cursor_row = out.size();
            cursor_col = std::min<size_t>(want, cols - 1);
            if (want >= cols && cols > 0) {
                // the cursor sat in blank space past the text: keep it on the
                // row where the text ends
                cursor_col = cols - 1;
            }
        }
        out.push_back(std::move(cur));
    }
    // At least one row is always produced, so the grid is never left without content.
    if (out.empty()) out.emplace_back();

    size_t total = out.size();
    size_t start = total > rows ? total - rows : 0;
    // Normally the last rows fill the screen and earlier rows go to history. If the cursor would
    // fall above the screen, the cut moves up to the cursor's row, and the loop below writes only
    // as many rows as fit.
    if (cursor_row < start) start = cursor_row;
    for (size_t i = 0; i < start; i++) s.history.push(out[i], s.styles);
    s.grid.reset(cols, rows);
    for (size_t i = start; i < total && i - start < rows; i++)
        s.grid.write_row(int(i - start), out[i]);
    c.y = int(cursor_row - start);
    c.x = int(cursor_col);
    c.pending_wrap = false;
    // Runs after history and grid are rebuilt, so the style table is compacted against the final
    // contents.
    s.compact_styles();
}

}  // namespace dera::vt
