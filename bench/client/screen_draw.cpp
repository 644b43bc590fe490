/*
 * Builds the redraw bytes for a snapshot's active screen in one string: rows first, then the
 * cursor sequence.
 */
#include "screen_draw.h"

#include <cstdio>

namespace dera::bench {

std::string draw_screen(const ActiveScreen& screen) {
    std::string out;
    out.reserve(screen.text.size() + screen.rows * 2 + 32);
    out += "\x1b[H\x1b[2J";
    for (const char c : screen.text) {
        // Each newline gets a carriage return before it, so the next row starts at column one as
        // well as one line down.
        if (c == '\n') out += '\r';
        out += c;
    }
    char cursor[32];
    // The snapshot's cursor is 0-based and the sequence is 1-based, hence the +1 on both
    // coordinates.
    std::snprintf(cursor, sizeof cursor, "\x1b[%u;%uH\x1b[?25%c", screen.cursor_y + 1u,
                  screen.cursor_x + 1u, screen.cursor_visible ? 'h' : 'l');
    out += cursor;
    return out;
}

}  // namespace dera::bench
