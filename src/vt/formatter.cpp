/*
 * Renders rows of the active screen, history first and then the live grid, as UTF-8 text.
 * screen_read_row maps one combined row index onto either store, and format_plain walks the chosen
 * rows cell by cell. Rows are joined with '\n', and selection, rectangle, unwrap and trim options
 * shape the result.
 */
#include "vt/formatter.h"

#include <algorithm>

namespace dera::vt {

namespace {
void put_utf8(std::string& out, uint32_t cp) {
    // Surrogates and values above U+10FFFF become U+FFFD, so the output is always valid UTF-8.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

// Stops at floor so that text of earlier output lines is never touched.
void trim_right(std::string& s, size_t floor) {
    while (s.size() > floor && s.back() == ' ') s.pop_back();
}
}  // namespace

size_t screen_total_rows(const Emulator& t) {
    return t.screen().history.rows() + t.rows();
}

void screen_read_row(const Emulator& t, size_t row, RowCells& out) {
    const Screen& s = t.screen();
    size_t h = s.history.rows();
    if (row < h) {
        s.history.read(row, out, nullptr, t.cols());
        // History rows may be shorter than the grid; padding keeps the selection columns in range.
        if (out.cells.size() < t.cols()) out.cells.resize(t.cols());
    } else {
        s.grid.read_row(int(row - h), out);
    }
}

std::string format_plain(const Emulator& t, const FormatOptions& opts) {
    std::string out;
    size_t total = screen_total_rows(t);
    ScreenPoint a{0, 0}, b{total - 1, uint16_t(t.cols() - 1)};
    if (opts.start && opts.end) {
        a = *opts.start;
        b = *opts.end;
        // Orders the ends so that a comes first in reading order.
        if (b.row < a.row || (b.row == a.row && b.x < a.x)) std::swap(a, b);
    }
    // A rectangle needs only its columns ordered; rows were ordered above.
    if (opts.rectangle && a.x > b.x) std::swap(a.x, b.x);
    RowCells row;
    size_t line_start = 0;  // where the current output line begins
    for (size_t y = a.row; y <= b.row && y < total; y++) {
        screen_read_row(t, y, row);
        size_t x0 = 0, x1 = row.cells.size();
        if (opts.rectangle) {
            x0 = a.x;
            x1 = size_t(b.x) + 1;
        } else {
            if (y == a.row) x0 = a.x;
            if (y == b.row) x1 = size_t(b.x) + 1;
        }
        x1 = std::min(x1, row.cells.size());
        for (size_t x = x0; x < x1; x++) {
            const Cell& c = row.cells[x];
            // Spacer halves of a wide glyph emit nothing, so a two-cell glyph yields one
            // codepoint.
            if (c.wide == kSpacerTail || c.wide == kSpacerHead) continue;
            if (c.cp == 0) {
                out.push_back(' ');
                continue;
            }
            put_utf8(out, c.cp);
            // Extras are further codepoints stored with the cell, written right after it.
            if (x < row.extras.size())
                for (uint32_t e : row.extras[x]) put_utf8(out, e);
        }
        bool last = y == b.row || y + 1 >= total;
        bool join = opts.unwrap && row.wrapped && !opts.rectangle && !last;
        // A joined row skips trim, newline and the line_start update, so the next row continues
        // the same line.
        if (join) continue;
        if (opts.trim) trim_right(out, line_start);
        if (!last) out.push_back('\n');
        line_start = out.size();
    }
    // With a selection, trailing newlines are kept.
    if (opts.trim && !opts.start) {
        // no blank lines after the last line with text
        while (!out.empty() && out.back() == '\n') out.pop_back();
    }
    return out;
}

}  // namespace dera::vt
