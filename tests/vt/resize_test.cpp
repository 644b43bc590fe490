// Resizing with reflow, the scrollback budget, and the formatter's options.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vt_test_util.h"

namespace dera::vt::test {
namespace {

using Lines = std::vector<std::string>;

// ASSERT inside a void helper only returns from the helper. A failed resize marks the test as
// failed, but the test body goes on running.
void resize(Term& t, uint16_t cols, uint16_t rows) {
    ASSERT_EQ(ghostty_terminal_resize(t.handle(), cols, rows, 8, 16), GHOSTTY_SUCCESS);
}

// "abcdefghij" fills the 10-column row and is ended by CRLF, which is a hard break. At 5 columns
// it splits into "abcde" and "fghij". The prompt row moves down to row 2, and the cursor after "$
// ab" stays at column 4.
TEST(Reflow, NarrowerWrapsAndCursorFollowsItsCharacter) {
    Term t(10, 4);
    t.write("abcdefghij\r\n$ ab");
    resize(t, 5, 4);
    EXPECT_EQ(t.screen(), (Lines{"abcde", "fghij", "$ ab"}));
    EXPECT_EQ(t.cursor_y(), 2);
    EXPECT_EQ(t.cursor_x(), 4);
}

// The 15 characters soft-wrap after '9'. Widening to 20 joins only that pair, while the CRLF
// breaks stay. The cursor therefore ends after "break" on row 2, column 5.
TEST(Reflow, WiderJoinsSoftWrappedRowsOnly) {
    Term t(10, 4);
    t.write("0123456789abcde\r\nhard\r\nbreak");
    EXPECT_EQ(t.screen(), (Lines{"0123456789", "abcde", "hard", "break"}));
    resize(t, 20, 4);
    EXPECT_EQ(t.screen(), (Lines{"0123456789abcde", "hard", "break"}));
    EXPECT_EQ(t.cursor_y(), 2);
    EXPECT_EQ(t.cursor_x(), 5);
}

TEST(Reflow, CursorInsideWrappedLineStaysOnItsCell) {
    Term t(10, 3);
    // The 16 characters soft-wrap, so row 1, column 2 (zero-based) is offset 12 of the logical
    // line.
    t.write("0123456789abcdef\x1b[2;3H");  // on 'c'
    // At 4 columns, offset 12 is row 12/4 = 3, column 0. That is where the cursor must land, and
    // the later 'X' must overwrite the 'c' there.
    resize(t, 4, 6);
    EXPECT_EQ(t.screen(), (Lines{"0123", "4567", "89ab", "cdef"}));
    EXPECT_EQ(t.cursor_y(), 3);
    EXPECT_EQ(t.cursor_x(), 0);
    t.write("X");
    EXPECT_EQ(t.row(3), "Xdef");
}

// At 3 columns, 中 would start in column 2 and straddle the edge, so it moves whole to the next row
// and leaves "ab" alone. 文 then cannot follow 中 on that row, so it takes the third row. Widening
// back joins all three, because the breaks were soft.
TEST(Reflow, WideGlyphMovesWholeToTheNextRow) {
    Term t(6, 3);
    t.write("ab\xe4\xb8\xad\xe6\x96\x87");  // ab中文: 6 cells
    resize(t, 3, 3);
    EXPECT_EQ(t.screen(), (Lines{"ab", "\xe4\xb8\xad", "\xe6\x96\x87"}));
    resize(t, 6, 3);
    EXPECT_EQ(t.screen(), (Lines{"ab\xe4\xb8\xad\xe6\x96\x87"}));
}

// The 20 characters take two soft-wrapped rows, and x and y push both of them into history.
// Widening to 20 columns merges the two halves into one history row, leaving a count of 1.
TEST(Reflow, HistoryIsReflowedWithTheScreen) {
    Term t(10, 2);
    t.write("0123456789abcdefghij\r\nx\r\ny");
    ASSERT_EQ(t.history_rows(), 2u);
    resize(t, 20, 2);
    EXPECT_EQ(t.history_rows(), 1u);
    EXPECT_EQ(t.history_row(0), "0123456789abcdefghij");
    EXPECT_EQ(t.screen(), (Lines{"x", "y"}));
}

// After resizing, the alternate screen is cut to "alter". The primary screen, reflowed at 5
// columns, becomes "prima", "ry 01", "23456", "789". That is four rows on a three-row screen, so
// "prima" moves to history.
TEST(Reflow, AlternateScreenIsCutNotReflowed) {
    Term t(10, 3);
    t.write("primary 0123456789");
    t.write("\x1b[?1049h\x1b[Halternate!");
    resize(t, 5, 3);
    EXPECT_EQ(t.screen(), (Lines{"alter"}));
    t.write("\x1b[?1049l");
    EXPECT_EQ(t.screen(), (Lines{"ry 01", "23456", "789"}));
    EXPECT_EQ(t.history_row(t.history_rows() - 1), "prima");
}

// Going from 6 rows to 3 first removes the blank rows below the cursor, so nothing reaches
// history. Going to 2 rows has no blank rows left to drop, so "one" is pushed into history and the
// cursor moves up to row 1.
TEST(Resize, ShorterDropsBlankRowsBelowTheCursorFirst) {
    Term t(10, 6);
    t.write("one\r\ntwo\r\n$ ");
    resize(t, 10, 3);
    EXPECT_EQ(t.history_rows(), 0u);
    EXPECT_EQ(t.screen(), (Lines{"one", "two", "$"}));
    EXPECT_EQ(t.cursor_y(), 2);
    resize(t, 10, 2);
    EXPECT_EQ(t.history_rows(), 1u);
    EXPECT_EQ(t.history_row(0), "one");
    EXPECT_EQ(t.screen(), (Lines{"two", "$"}));
    EXPECT_EQ(t.cursor_y(), 1);
}

// With two rows, a and b sit in history. Growing to four rows pulls both back on top, and the
// cursor moves down to stay on "d" at row 3.
TEST(Resize, TallerBringsHistoryBack) {
    Term t(10, 2);
    t.write("a\r\nb\r\nc\r\nd");
    ASSERT_EQ(t.history_rows(), 2u);
    resize(t, 10, 4);
    EXPECT_EQ(t.history_rows(), 0u);
    EXPECT_EQ(t.screen(), (Lines{"a", "b", "c", "d"}));
    EXPECT_EQ(t.cursor_y(), 3);
}

// Resizing must clear the 2;5 scroll margins and clamp the cursor from 10;20 into 8x4. The three
// line feeds from the bottom row then scroll the whole screen, and z lands on row 3.
TEST(Resize, MarginsResetAndCursorClamped) {
    Term t(20, 10);
    t.write("\x1b[2;5r\x1b[10;20H");
    resize(t, 8, 4);
    EXPECT_LT(t.cursor_x(), 8);
    EXPECT_LT(t.cursor_y(), 4);
    t.write("\x1b[4;1H\n\n\nz");  // full-screen scrolling again
    EXPECT_EQ(t.row(3), "z");
}

TEST(Scrollback, BudgetDropsOldestRowsFirst) {
    Term t(20, 2);
    uint64_t budget = 2000;
    ASSERT_EQ(ghostty_terminal_set(t.handle(), GHOSTTY_TERMINAL_OPT_SCROLLBACK_MAX_BYTES, &budget),
              GHOSTTY_SUCCESS);
    for (int i = 0; i < 1000; i++) t.write("line " + std::to_string(i) + "\r\n");
    size_t n = t.history_rows();
    // Only bounds are checked, because the budget is counted in bytes rather than rows.
    EXPECT_GT(n, 20u);
    EXPECT_LT(n, 1000u);
    EXPECT_EQ(t.history_row(uint32_t(n - 1)), "line 998");
    EXPECT_EQ(t.history_row(0), "line " + std::to_string(999 - n));
    // Lowering the budget trims what is already there.
    budget = 100;
    ghostty_terminal_set(t.handle(), GHOSTTY_TERMINAL_OPT_SCROLLBACK_MAX_BYTES, &budget);
    EXPECT_LT(t.history_rows(), n);
    EXPECT_EQ(t.history_row(uint32_t(t.history_rows() - 1)), "line 998");
}

// With a zero budget, every row that scrolls off is discarded. Ten lines on two rows would
// otherwise leave nine in history.
TEST(Scrollback, ZeroBudgetKeepsNoHistory) {
    Term t(20, 2);
    uint64_t budget = 0;
    ghostty_terminal_set(t.handle(), GHOSTTY_TERMINAL_OPT_SCROLLBACK_MAX_BYTES, &budget);
    for (int i = 0; i < 10; i++) t.write("x\r\n");
    EXPECT_EQ(t.history_rows(), 0u);
}

TEST(Scrollback, EraseScrollbackAndStylesSurviveHistory) {
    Term t(20, 2);
    // Bold, truecolor, and a blue background on blank cells. The history row still reads as plain
    // text, and ESC[3J clears history while leaving the screen rows.
    t.write("\x1b[1;38;2;1;2;3mbold\x1b[m plain\r\n\x1b[44m  \x1b[m\r\nc\r\nd");
    EXPECT_EQ(t.history_rows(), 2u);
    EXPECT_EQ(t.history_row(0), "bold plain");
    t.write("\x1b[3J");
    EXPECT_EQ(t.history_rows(), 0u);
    EXPECT_EQ(t.screen(), (Lines{"c", "d"}));
}

TEST(Formatter, WholeTerminalWithHistory) {
    Term t(10, 3);
    t.write("first\r\n0123456789abc  \r\nlast\r\nend");
    // The first argument true joins soft-wrapped rows, as in "0123456789abc". The second, when
    // false, keeps each row padded to 10 columns. The typed trailing spaces after "abc" are
    // trimmed only when the second argument is true. History row "first" is always included.
    EXPECT_EQ(t.format(false, true), "first\n0123456789\nabc\nlast\nend");
    EXPECT_EQ(t.format(true, true), "first\n0123456789abc\nlast\nend");
    EXPECT_EQ(t.format(false, false), "first     \n0123456789\nabc       \nlast      \nend       ");
}

// The size field must be filled in before the call. EXPECT rather than ASSERT lets the helper
// still return a reference, zeroed apart from size, when the lookup fails.
GhosttyGridRef ref(Term& t, GhosttyPointTag tag, uint16_t x, uint32_t y) {
    GhosttyPoint p{};
    p.tag = tag;
    p.value.coordinate.x = x;
    p.value.coordinate.y = y;
    GhosttyGridRef r{};
    r.size = sizeof r;
    EXPECT_EQ(ghostty_terminal_grid_ref(t.handle(), p, &r), GHOSTTY_SUCCESS);
    return r;
}

// Builds a selection from two references, applies it and the unwrap flag to a new formatter, and
// formats into a buffer the library allocates. The bytes are copied into a std::string, then the
// buffer is freed with its length and the formatter is freed.
std::string format_selection(Term& t, GhosttyGridRef a, GhosttyGridRef b, bool rect,
                             bool unwrap = false) {
    GhosttySelection sel{};
    sel.size = sizeof sel;
    sel.start = a;
    sel.end = b;
    sel.rectangle = rect;
    GhosttyFormatter f = nullptr;
    EXPECT_EQ(ghostty_formatter_terminal_new(nullptr, &f, t.handle()), GHOSTTY_SUCCESS);
    EXPECT_EQ(ghostty_formatter_set(f, GHOSTTY_FORMATTER_OPT_SELECTION, &sel), GHOSTTY_SUCCESS);
    EXPECT_EQ(ghostty_formatter_set(f, GHOSTTY_FORMATTER_OPT_UNWRAP, &unwrap), GHOSTTY_SUCCESS);
    uint8_t* buf = nullptr;
    size_t len = 0;
    EXPECT_EQ(ghostty_formatter_format_alloc(f, nullptr, &buf, &len), GHOSTTY_SUCCESS);
    std::string s(reinterpret_cast<const char*>(buf), len);
    ghostty_free(nullptr, buf, len);
    ghostty_formatter_free(f);
    return s;
}

// "hist line" scrolls into history. Active (6,0) is the 'b' of "beta" and active (2,2) is the 'l'
// of "delta". Middle rows are taken whole, and swapping the ends gives the same text. The
// rectangle from (1,0) to (3,3) takes columns 1 to 3 of each row.
TEST(Formatter, Selections) {
    Term t(10, 4);
    t.write("hist line\r\nalpha beta\r\ngamma\r\ndelta\r\nomega");
    ASSERT_EQ(t.history_rows(), 1u);
    auto a = ref(t, GHOSTTY_POINT_TAG_ACTIVE, 6, 0);
    auto b = ref(t, GHOSTTY_POINT_TAG_ACTIVE, 2, 2);
    EXPECT_EQ(format_selection(t, a, b, false), "beta\ngamma\ndel");
    EXPECT_EQ(format_selection(t, b, a, false), "beta\ngamma\ndel");  // either order
    auto c = ref(t, GHOSTTY_POINT_TAG_ACTIVE, 1, 0);
    auto d = ref(t, GHOSTTY_POINT_TAG_ACTIVE, 3, 3);
    EXPECT_EQ(format_selection(t, c, d, true), "lph\namm\nelt\nmeg");
    // History (5,0) is the 'l' of "line", and the selection runs to the 'l' of "alpha" on active
    // row 0.
    auto h = ref(t, GHOSTTY_POINT_TAG_HISTORY, 5, 0);
    EXPECT_EQ(format_selection(t, h, c, false), "line\nal");
    // SCREEN coordinates count history rows first. With one history row, y = 1 is active row 0,
    // and a one-cell selection there gives "a".
    auto s = ref(t, GHOSTTY_POINT_TAG_SCREEN, 0, 1);  // the first active row
    EXPECT_EQ(format_selection(t, s, s, false), "a");
}

// "abcdefgh" soft-wraps after 'e'. With unwrap the selection joins the rows, and without it a
// newline separates them.
TEST(Formatter, UnwrapJoinsAcrossASelection) {
    Term t(5, 3);
    t.write("abcdefgh");
    auto a = ref(t, GHOSTTY_POINT_TAG_ACTIVE, 0, 0);
    auto b = ref(t, GHOSTTY_POINT_TAG_ACTIVE, 4, 1);
    EXPECT_EQ(format_selection(t, a, b, false, true), "abcdefgh");
    EXPECT_EQ(format_selection(t, a, b, false, false), "abcde\nfgh");
}

// A wide glyph, then e with a combining acute, then x. The row must print each cluster once, with
// nothing emitted for the wide glyph's second cell or for the mark as a separate character.
TEST(Formatter, WideAndCombiningTextOnce) {
    Term t(10, 2);
    t.write(
        "\xe4\xb8\xad"
        "e\xcc\x81"
        "x");
    EXPECT_EQ(t.row(0),
              "\xe4\xb8\xad"
              "e\xcc\x81"
              "x");
}

// x = 10 on 10 columns, y = 2 on 2 rows, and history row 0 when history is empty are each out of
// range. All three are rejected with GHOSTTY_INVALID_VALUE.
TEST(Formatter, BadReferencesAndOptions) {
    Term t(10, 2);
    GhosttyPoint p{};
    p.tag = GHOSTTY_POINT_TAG_ACTIVE;
    p.value.coordinate.x = 10;
    GhosttyGridRef r{};
    r.size = sizeof r;
    EXPECT_EQ(ghostty_terminal_grid_ref(t.handle(), p, &r), GHOSTTY_INVALID_VALUE);
    p.value.coordinate.x = 0;
    p.value.coordinate.y = 2;
    EXPECT_EQ(ghostty_terminal_grid_ref(t.handle(), p, &r), GHOSTTY_INVALID_VALUE);
    p.tag = GHOSTTY_POINT_TAG_HISTORY;
    p.value.coordinate.y = 0;
    EXPECT_EQ(ghostty_terminal_grid_ref(t.handle(), p, &r), GHOSTTY_INVALID_VALUE);

    GhosttyFormatter f = nullptr;
    ASSERT_EQ(ghostty_formatter_terminal_new(nullptr, &f, t.handle()), GHOSTTY_SUCCESS);
    auto html = GhosttyFormatterFormat(7);
    // An out-of-range value cast into the format enum is rejected, and so is an unknown option
    // number.
    EXPECT_EQ(ghostty_formatter_set(f, GHOSTTY_FORMATTER_OPT_EMIT, &html), GHOSTTY_INVALID_VALUE);
    EXPECT_EQ(ghostty_formatter_set(f, GhosttyFormatterOption(99), &html), GHOSTTY_INVALID_VALUE);
    GhosttySelection sel{};
    sel.size = sizeof sel;  // references that point nowhere
    ASSERT_EQ(ghostty_formatter_set(f, GHOSTTY_FORMATTER_OPT_SELECTION, &sel), GHOSTTY_SUCCESS);
    uint8_t* buf = nullptr;
    size_t len = 0;
    // A zeroed selection is accepted when set but fails when formatting, and the output pointer is
    // left null.
    EXPECT_EQ(ghostty_formatter_format_alloc(f, nullptr, &buf, &len), GHOSTTY_INVALID_VALUE);
    EXPECT_EQ(buf, nullptr);
    ghostty_formatter_free(f);
}

}  // namespace
}  // namespace dera::vt::test
