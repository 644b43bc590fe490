// The attach figure waits for the screen the measuring client draws from a snapshot,
// so what it draws is checked here: program output goes into a terminal, the
// terminal through a snapshot, and the decoded terminal's active screen is drawn.
#include "screen_draw.h"

#include <gtest/gtest.h>

#include <string>

#include "term/terminal.h"

namespace dera::bench {
namespace {

std::string drawn_after(const std::string& output) {
    auto terminal = new_terminal(10, 3, 1 << 20);
    if (!terminal) return "no terminal";
    terminal->write(output);
    auto snapshot = encode_snapshot(*terminal);
    if (!snapshot) return "no snapshot";
    auto decoded = decode_snapshot(snapshot->bytes());
    if (!decoded) return "not decoded";
    return draw_screen(active_screen(*decoded));
}

TEST(ScreenDrawTest, DrawsTheActiveRowsAndPlacesTheCursor) {
    struct Case {
        const char* what;
        std::string output;
        std::string drawn;
    };
    const Case cases[] = {
        {"history stays out; the cursor where the program put it",
         "one\r\ntwo\r\nthree\r\nfour\x1b[2;3H",
         "\x1b[H\x1b[2Jtwo\r\nthree\r\nfour\x1b[2;3H\x1b[?25h"},
        {"blank rows kept, trailing blanks trimmed, a hidden cursor stays hidden",
         "\x1b[?25la   \r\n\r\n  b", "\x1b[H\x1b[2Ja\r\n\r\n  b\x1b[3;4H\x1b[?25l"},
        {"a full row and a pending wrap", "0123456789",
         "\x1b[H\x1b[2J0123456789\r\n\r\n\x1b[1;10H\x1b[?25h"},
        {"the alternate screen when it is active", "main\x1b[?1049h\x1b[2;2Halt",
         "\x1b[H\x1b[2J\r\n alt\r\n\x1b[2;5H\x1b[?25h"},
        {"wide glyphs", "\xe4\xb8\xad\xe6\x96\x87",
         "\x1b[H\x1b[2J\xe4\xb8\xad\xe6\x96\x87\r\n\r\n\x1b[1;5H\x1b[?25h"},
    };
    for (const Case& c : cases) EXPECT_EQ(drawn_after(c.output), c.drawn) << c.what;
}

}  // namespace
}  // namespace dera::bench
