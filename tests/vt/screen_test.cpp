// Screen behaviour through the C interface: a byte stream in, the screen text
// and cursor out. The expected screens of the first table were checked
// against a reference emulator on a 20x6 terminal.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vt/emulator.h"
#include "vt_test_util.h"

namespace dera::vt::test {
namespace {

struct ScreenCase {
    const char* name;
    std::string input;
    std::vector<std::string> screen;  // rows, trailing empty rows omitted
    // Expected cursor position, zero-based. cup_clamp asks for 99;99 and expects 5,19 on the 20x6
    // screen.
    int cursor_row;
    int cursor_col;
};

class ScreenCases : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(ScreenCases, ScreenAndCursor) {
    const ScreenCase& c = GetParam();
    Term t(20, 6);
    t.write(c.input);
    EXPECT_EQ(t.screen(), c.screen);
    EXPECT_EQ(t.cursor_y(), c.cursor_row);
    EXPECT_EQ(t.cursor_x(), c.cursor_col);
}

// clang-format off
const ScreenCase kScreenCases[] = {
    {"alt", "primary\x1b[?1049halt\x1b[?1049l", {"primary"}, 0, 7},
    {"alt47", "primary\x1b[?47halt\x1b[?47l", {"primary"}, 0, 10},
    {"alt_stay", "primary\x1b[?1049halt", {"       alt"}, 0, 10},
    {"ambig", "·─éx", {"·─éx"}, 0, 4},
    {"apc", "\x1b_Gf=24;AAAA\x1b\\Z", {"Z"}, 0, 1},
    {"bad_utf8", "\x61\xff\xc3\x28\x62\xe2\x82\x63\xf0\x9f\x98\x64", {"a��(b�c�d"}, 0, 9},
    {"bs_start", "\bX", {"X"}, 0, 1},
    {"c0_in_csi", "\x1b[2\r;5HX", {"", "    X"}, 1, 5},
    {"can", "\x1b[2\x18X", {"X"}, 0, 1},
    {"cbt", "abcdefghijkl\x1b[Z!", {"abcdefgh!jkl"}, 0, 9},
    {"cjk", "中文字符中文字符中文字符中文字符中文字符中文字符", {"中文字符中文字符中文", "字符中文字符中文字符", "中文字符"}, 2, 8},
    {"combining_start", "́abc", {"abc"}, 0, 3},
    {"cr_lf_nel", "abc\x1b" "Edef\x1b" "Dghi", {"abc", "def", "   ghi"}, 2, 6},
    {"csi_s_u", "ab\x1b[s\x1b[3;3Hcd\x1b[uX", {"abX", "", "  cd"}, 0, 3},
    {"cup_clamp", "\x1b[99;99HX", {"", "", "", "", "", "                   X"}, 5, 19},
    {"cursor_moves", "\x1b[5;5H\x1b[2AX\x1b[3BY\x1b[4DZ\x1b[10CW\x1b[2EV\x1b[1FU\x1b[7GT\x1b[2dS", {"", "       S", "    X", "", "U     T", "V Z  Y       W"}, 1, 8},
    {"dch", "abcdef\x1b[1;3H\x1b[2P", {"abef"}, 0, 2},
    {"dch_wide", "a中文\x1b[1;1H\x1b[P", {"中文"}, 0, 0},
    {"dcs", "\x1bP1$qm\x1b\\Z", {"Z"}, 0, 1},
    {"dec_special", "\x1b(0lqqk\r\nx  x\r\nmqqj\x1b(B", {"┌──┐", "│  │", "└──┘"}, 2, 4},
    {"deccolm", "abc\r\ndef\x1b[?40h\x1b[?3h", {}, 0, 0},
    {"deccolm_not_allowed", "abc\r\ndef\x1b[?3h", {"abc", "def"}, 1, 3},
    {"decsed", "\x1b[1\"qprot\x1b[0\"qfree\x1b[?2J", {"prot"}, 0, 8},
    {"decstr", "\x1b[?7l\x1b[!paaaaaaaaaaaaaaaaaaaaaaaaa", {"aaaaaaaaaaaaaaaaaaaa"}, 0, 19},
    {"decset_save_cursor", "\x1b[2;5H\x1b[?1048h\x1b[H\x1b[?1048lX", {"", "    X"}, 1, 5},
    {"devanagari", "क्षx", {"क्षx"}, 0, 3},
    {"dl", "1\r\n2\r\n3\r\n4\x1b[2;1H\x1b[M", {"1", "3", "4"}, 1, 0},
    {"dl_region_outside", "\x1b[2;3r\x1b[4;1H1\x1b[M2", {"", "", "", "12"}, 3, 2},
    {"ech", "abcdef\x1b[1;3H\x1b[2X", {"ab  ef"}, 0, 2},
    {"ed", "abc\r\ndef\r\nghi\x1b[2;2H\x1b[J", {"abc", "d"}, 1, 1},
    {"ed1", "abc\r\ndef\r\nghi\x1b[2;2H\x1b[1J", {"", "  f", "ghi"}, 1, 1},
    {"ed2", "abc\r\ndef\r\nghi\x1b[2J", {}, 2, 3},
    {"ed3", "0\r\n1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\r\n9\r\n10\r\n11\x1b[3J", {"6", "7", "8", "9", "10", "11"}, 5, 2},
    {"el", "abcdef\x1b[1;3H\x1b[K", {"ab"}, 0, 2},
    {"el1", "abcdef\x1b[1;3H\x1b[1K", {"   def"}, 0, 2},
    {"emoji_plain", "😀😀x", {"😀😀x"}, 0, 5},
    {"emoji_vs16", "a❤️b", {"a❤️b"}, 0, 3},
    {"emoji_zwj", "a👨\xe2\x80\x8d👩\xe2\x80\x8d👧b", {"a👨\xe2\x80\x8d👩\xe2\x80\x8d👧b"}, 0, 8},
    {"flags", "🇺🇸x", {"🇺🇸x"}, 0, 5},
    {"g_combining", "\x1b[?2027hé̂x", {"é̂x"}, 0, 2},
    {"g_deva", "\x1b[?2027hक्षx", {"क्षx"}, 0, 3},
    {"g_flags", "\x1b[?2027h🇺🇸x", {"🇺🇸x"}, 0, 3},
    {"g_hangul", "\x1b[?2027h각x", {"각x"}, 0, 3},
    {"g_keycap", "\x1b[?2027h1️⃣x", {"1️⃣x"}, 0, 3},
    {"g_skin", "\x1b[?2027h👍🏽x", {"👍🏽x"}, 0, 3},
    {"g_vs16", "\x1b[?2027ha❤️b", {"a❤️b"}, 0, 4},
    {"g_vs16_margin", "\x1b[?2027haaaaaaaaaaaaaaaaaaa❤️b", {"aaaaaaaaaaaaaaaaaaa", "❤️b"}, 1, 3},
    {"g_zwj", "\x1b[?2027ha👨\xe2\x80\x8d👩\xe2\x80\x8d👧b", {"a👨\xe2\x80\x8d👩\xe2\x80\x8d👧b"}, 0, 4},
    {"hangul", "각x", {"각x"}, 0, 3},
    {"ht_margin", "aaaaaaaaaaaaaaaaaa\tX", {"aaaaaaaaaaaaaaaaaa X"}, 0, 19},
    {"ich", "abcdef\x1b[1;3H\x1b[2@", {"ab  cdef"}, 0, 2},
    {"ich_wide", "中文\x1b[1;2H\x1b[@", {"   文"}, 0, 1},
    {"il", "1\r\n2\r\n3\r\n4\x1b[2;1H\x1b[L", {"1", "", "2", "3", "4"}, 1, 0},
    {"insert_mode", "abcdef\x1b[1;2H\x1b[4hXY\x1b[4l", {"aXYbcdef"}, 0, 3},
    {"lnm", "\x1b[20habc\ndef", {"abc", "def"}, 1, 3},
    {"long_params", "\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20mX", {"X"}, 0, 1},
    {"lrmargin", "\x1b[?69h\x1b[5;10s\x1b[1;5Habcdefghijklmn", {"    abcdef", "    ghijkl", "    mn"}, 2, 6},
    {"lrmargin_scroll", "0123456789abcdef\r\n0123456789abcdef\r\n0123456789abcdef\r\n0123456789abcdef\r\n0123456789abcdef\r\n\x1b[?69h\x1b[3;8s\x1b[1;5r\x1b[5;3H\n\n", {"0123456789abcdef", "0123456789abcdef", "0123456789abcdef", "01      89abcdef", "01      89abcdef"}, 4, 2},
    {"newline_bottom_region", "\x1b[1;2r\x1b[5;1Hx\ny\nz", {"", "", "", "", "x", " yz"}, 5, 3},
    {"nog_skin", "👍🏽x", {"👍🏽x"}, 0, 5},
    {"nog_vs16", "a❤️b", {"a❤️b"}, 0, 3},
    {"nog_zwj", "a👨\xe2\x80\x8d👩b", {"a👨\xe2\x80\x8d👩b"}, 0, 6},
    {"nowrap", "\x1b[?7laaaaaaaaaaaaaaaaaaaaaaaaaZ", {"aaaaaaaaaaaaaaaaaaaZ"}, 0, 19},
    {"origin", "\x1b[3;5r\x1b[?6h\x1b[1;1HO\x1b[10;1HP", {"", "", "O", "", "P"}, 4, 1},
    {"osc_title", "\x1b]0;title\x07X\x1b]2;t2\x1b\\Y", {"XY"}, 0, 2},
    {"pending_bs", "aaaaaaaaaaaaaaaaaaaa\bX", {"aaaaaaaaaaaaaaaaaaXa"}, 0, 19},
    {"pending_cr", "aaaaaaaaaaaaaaaaaaaa\rX", {"Xaaaaaaaaaaaaaaaaaaa"}, 0, 1},
    {"pua", "\xee\x80\x80x", {"\xee\x80\x80x"}, 0, 2},
    {"region", "\x1b[2;4r\x1b[4;1H1\n2\n3\n4\n5", {"", "  3", "   4", "    5"}, 3, 5},
    {"region_top0", "\x1b[1;3r\x1b[3;1H1\n2\n3\n4\n5", {"  3", "   4", "    5"}, 2, 5},
    {"rep", "x\x1b[5b", {"xxxxxx"}, 0, 6},
    {"ri", "\x1b[1;1H\x1bMtop", {"top"}, 0, 3},
    {"ri_region", "\x1b[2;4r\x1b[2;1Ha\x1bM\x1bMb", {"", " b", "", "a"}, 1, 2},
    {"ris", "abc\x1b" "cd", {"d"}, 0, 1},
    {"save_restore", "ab\x1b" "7\x1b[3;3Hcd\x1b" "8X", {"abX", "", "  cd"}, 0, 3},
    {"scroll", "0\r\n1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\r\n9\r\n10\r\n11", {"6", "7", "8", "9", "10", "11"}, 5, 2},
    {"scroll_clear_region", "0\r\n1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\x1b[H\x1b[2Jtop", {"top"}, 0, 3},
    {"sd", "1\r\n2\r\n3\r\n4\x1b[2T", {"", "", "1", "2", "3", "4"}, 3, 1},
    {"sgr_colon", "\x1b[38:2::10:20:30ma\x1b[4:3mb\x1b[0m", {"ab"}, 0, 2},
    {"so_si", "\x1b)0\x0eq\x0fq", {"─q"}, 0, 2},
    {"soft_hyphen", "a\xc2\xad" "b", {"a\xc2\xad" "b"}, 0, 3},
    {"spacer_head_rewrap", "aaaaaaaaaaaaaaaaaaa中b", {"aaaaaaaaaaaaaaaaaaa", "中b"}, 1, 3},
    {"su", "1\r\n2\r\n3\r\n4\x1b[2S", {"3", "4"}, 3, 1},
    {"tab_after_wrap", "aaaaaaaaaaaaaaaaaaaa\tb", {"aaaaaaaaaaaaaaaaaaaa", "b"}, 1, 1},
    {"tabs", "a\tb\tc", {"a       b       c"}, 0, 17},
    {"tabs_clear", "\x1b[3g\ta\x1b[1;5H\x1bH\r\tb", {"    b              a"}, 0, 5},
    {"unassigned", "\xf3\xa0\x80\x81x\xcd\xb8y", {"x\xcd\xb8y"}, 0, 3},
    {"vpr_hpr", "\x1b[2;2H\x1b[2ea\x1b[3ab", {"", "", "", " a   b"}, 3, 6},
    {"vt_ff", "ab\x0b" "cd\x0c" "ef", {"ab", "  cd", "    ef"}, 2, 6},
    {"wide_in_1col_left", "\x1b[1;20H中", {"", "中"}, 1, 2},
    {"wide_margin", "aaaaaaaaaaaaaaaaaaa中文", {"aaaaaaaaaaaaaaaaaaa", "中文"}, 1, 4},
    {"wide_over", "中文\x1b[1;2Hx", {" x文"}, 0, 2},
    {"wide_over2", "中文\x1b[1;1Hx", {"x 文"}, 0, 1},
    {"wide_wrap_pending", "aaaaaaaaaaaaaaaaaa中x", {"aaaaaaaaaaaaaaaaaa中", "x"}, 1, 1},
    {"wrap", "aaaaaaaaaaaaaaaaaaaaaaaaabbb", {"aaaaaaaaaaaaaaaaaaaa", "aaaaabbb"}, 1, 8},
    {"wrap_exact", "aaaaaaaaaaaaaaaaaaaa\r\nx", {"aaaaaaaaaaaaaaaaaaaa", "x"}, 1, 1},
    {"zero_width_space", "a\xe2\x80\x8b" "b", {"a\xe2\x80\x8b" "b"}, 0, 2},
    {"insert_mode_before_wide_glyph_moves_it", "字\x1b[H\x1b[4hh", {"h字"}, 0, 1},
    {"ich_at_wide_glyph_moves_it", "字\x1b[H\x1b[@", {" 字"}, 0, 0},
    {"scosc_with_parameters_is_ignored", "i\x1b[7s\x1b" "8", {"i"}, 0, 0},
    {"alt_1049_while_on_47_clears", "\x1b[?47hX\x1b[?1049h", {}, 0, 1},
    {"c1_byte_aborts_escape", "\x1b\x97Y", {"Y"}, 0, 1},
    // Where the reference disagrees with xterm, xterm's behaviour is kept: a
    // combining mark after the last column joins the glyph it follows.
    {"combining_mark_with_pending_wrap", std::string(20, 'a') + "\u0301",
     {std::string(19, 'a') + "a\u0301"}, 0, 19},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Fixtures, ScreenCases, ::testing::ValuesIn(kScreenCases),
                         [](const auto& p) { return std::string(p.param.name); });

// The input mixes SGR, a wide UTF-8 glyph, CRLF, an OSC title, DEC line drawing and a 4-byte
// emoji. Cutting at every byte forces each partial escape and UTF-8 sequence to be carried across
// two writes.
TEST(Screen, SplitWritesGiveTheSameScreen) {
    const std::string input =
        "\x1b[31mab\xe4\xb8\xad\x1b[1;31mX\r\n\x1b]0;t\x07\x1b(0qq\x1b(B\xf0\x9f\x98\x80\x1b[2;5Hz";
    Term whole(20, 6);
    whole.write(input);
    // cut runs from 1 to size - 1, so both halves are non-empty.
    for (size_t cut = 1; cut < input.size(); cut++) {
        Term t(20, 6);
        t.write(input.substr(0, cut));
        t.write(input.substr(cut));
        EXPECT_EQ(t.screen(), whole.screen()) << "cut at " << cut;
        EXPECT_EQ(t.cursor_x(), whole.cursor_x()) << "cut at " << cut;
    }
}

TEST(Screen, AlternateScreenHasNoHistory) {
    Term t(10, 3);
    t.write("\x1b[?1049h");
    EXPECT_TRUE(t.on_alternate());
    // Ten lines on a three-row alternate screen scroll off, yet none of them is kept.
    for (int i = 0; i < 10; i++) t.write("line\r\n");
    EXPECT_EQ(t.history_rows(), 0u);
    t.write("\x1b[?1049l");
    EXPECT_FALSE(t.on_alternate());
}

TEST(Screen, ModeDefaultAppliesNowAndAfterReset) {
    Term t(20, 3);
    // Makes mode 7 (autowrap) default to off. With wrap off, 25 a's stay on one row, and each a
    // past column 20 overwrites the last cell.
    GhosttyTerminalModeConfig m{7, false};
    ASSERT_EQ(ghostty_terminal_set(t.handle(), GHOSTTY_TERMINAL_OPT_MODE_DEFAULT, &m),
              GHOSTTY_SUCCESS);
    t.write(std::string(25, 'a'));
    EXPECT_EQ(t.screen(), std::vector<std::string>{std::string(20, 'a')});
    t.write(
        "\x1b[?7h\x1b"
        "c");  // RIS goes back to the configured default: no wrap
    // ESC[?7h turned wrap back on, but RIS restored the configured default, so the b's do not wrap
    // either.
    t.write(std::string(25, 'b'));
    EXPECT_EQ(t.screen(), std::vector<std::string>{std::string(20, 'b')});
}

TEST(Screen, GraphemeClusteringFollowsMode2027) {
    // A man, woman and girl joined by ZWJ. With mode 2027 this forms one wide cluster of 2 cells,
    // so the bar sits at column 2 and the cursor at 3.
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    Term off(20, 2);
    off.write(family + "|");
    Term on(20, 2);
    on.write("\x1b[?2027h" + family + "|");
    EXPECT_EQ(on.cursor_x(), 3);  // one wide cluster and the bar
    EXPECT_GT(off.cursor_x(), on.cursor_x());
    EXPECT_EQ(on.row(0), family + "|");
}

TEST(Screen, ManyDistinctColoursKeepWorking) {
    // Every character in a new truecolor style: the style table must recycle.
    Term t(80, 24);
    std::string s;
    for (int i = 0; i < 200000; i++) {
        // The index is spread over the channels: i & 255 for red, (i >> 8) & 255 for green, (i >>
        // 16) & 255 for blue. For example, i = 300 gives 44;1;0, so nearly every character gets a
        // colour not used before.
        s += "\x1b[38;2;" + std::to_string(i & 255) + ";" + std::to_string((i >> 8) & 255) + ";" +
             std::to_string((i >> 16) & 255) + "mx";
        // After each 80th character the cursor has a wrap pending. The CR cancels it, so no blank
        // row is added between lines.
        if (i % 80 == 79) s += "\r\n";
    }
    t.write(s);
    // After 2500 lines have scrolled, the visible first row must still hold 80 plain x characters.
    EXPECT_EQ(t.row(0), std::string(80, 'x'));
}

// A glyph pushed off the right edge by an insertion takes its cluster with
// it: a later mark on that cell must not bring the old cluster back.
TEST(Screen, ClusterPushedOffTheEdgeLeavesNothingBehind) {
    // A thumbs-up followed by a skin-tone modifier.
    const std::string thumbs_up = "\U0001F44D\U0001F3FD";  // one cluster with mode 2027
    struct Case {
        const char* name;
        std::string push;
        std::string row;
    };
    // Both cases push the row one cell right: ICH at column 1, or typing X in insert mode. The 18
    // a's and the 2-cell cluster fill all 20 columns. The shift would leave the cluster's head
    // alone in column 20, so it is dropped, and the later b with its mark must carry only the new
    // mark.
    const Case cases[] = {
        {"insert_chars", "\x1b[1;1H\x1b[@", " " + std::string(18, 'a')},
        {"insert_mode", "\x1b[1;1H\x1b[4hX\x1b[4l", "X" + std::string(18, 'a')},
    };
    for (const Case& c : cases) {
        // SCOPED_TRACE adds the case name to any failure inside this iteration.
        SCOPED_TRACE(c.name);
        Term t(20, 3);
        t.write("\x1b[?2027h" + std::string(18, 'a') + thumbs_up + c.push + "\x1b[1;20Hb\u0301");
        EXPECT_EQ(t.row(0), c.row + "b\u0301");
    }
}

// A palette colour prints as "p" plus its index, which is kept in r; for example, palette 200
// gives "p200". An RGB colour prints as #rrggbb. Any other kind prints as "-".
std::string describe(const Color& c) {
    char buf[16];
    if (c.kind == Color::kPalette) return "p" + std::to_string(c.r);
    if (c.kind != Color::kRgb) return "-";
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.r, c.g, c.b);
    return buf;
}

// Flag bit i maps to names[i], for bits 0 to 8. A non-none underline adds "u" plus its enum value,
// and a non-zero link id adds "link" plus that id. SGR 1 alone therefore reads "fg- bg- ul- bold".
std::string describe(const Style& s) {
    std::string out = "fg" + describe(s.fg) + " bg" + describe(s.bg) + " ul" + describe(s.ul);
    const char* names[] = {"bold",      "faint",  "italic",   "blink",    "inverse",
                           "invisible", "strike", "overline", "protected"};
    for (int i = 0; i < 9; i++)
        if (s.flags & (1 << i)) out += std::string(" ") + names[i];
    if (s.underline != Underline::kNone) out += " u" + std::to_string(int(s.underline));
    if (s.link) out += " link" + std::to_string(s.link);
    return out;
}

// The pen after SGR sequences, both forms of the colours, sub-parameters,
// what is malformed, and what SGR 0 resets and keeps; text written next
// carries that pen.
TEST(Screen, SgrSetsThePen) {
    struct Case {
        const char* input;
        const char* pen;
    };
    const Case cases[] = {
        {"\x1b[m", "fg- bg- ul-"},
        {"\x1b[1;2;3;5;7;8;9;53m",
         "fg- bg- ul- bold faint italic blink inverse invisible strike overline"},
        {"\x1b[6m", "fg- bg- ul- blink"},
        {"\x1b[1;2;3;4;5;7;8;9;53;22;23;24;25;27;28;29;55m", "fg- bg- ul-"},
        {"\x1b[4m", "fg- bg- ul- u1"},
        {"\x1b[21m", "fg- bg- ul- u2"},
        {"\x1b[4:3m", "fg- bg- ul- u3"},
        {"\x1b[4:5m", "fg- bg- ul- u5"},
        {"\x1b[4:6m", "fg- bg- ul- u1"},
        {"\x1b[4;4:0m", "fg- bg- ul-"},
        {"\x1b[4:3;24m", "fg- bg- ul-"},
        {"\x1b[31;42m", "fgp1 bgp2 ul-"},
        {"\x1b[37;47;30;40m", "fgp0 bgp0 ul-"},
        {"\x1b[90;107m", "fgp8 bgp15 ul-"},
        {"\x1b[97;100m", "fgp15 bgp8 ul-"},
        {"\x1b[31;42;39;49m", "fg- bg- ul-"},
        {"\x1b[38;5;200;48;5;7;58;5;9m", "fgp200 bgp7 ulp9"},
        {"\x1b[38;2;1;2;3;48;2;4;5;6;58;2;7;8;9m", "fg#010203 bg#040506 ul#070809"},
        {"\x1b[38:2::1:2:3;48:2:4:5:6;58:2:9:7:8:9m", "fg#010203 bg#040506 ul#070809"},
        {"\x1b[38:5:200;48:5:7m", "fgp200 bgp7 ul-"},
        {"\x1b[58:2::1:2:3;59m", "fg- bg- ul-"},
        {"\x1b[38;5;200;1m", "fgp200 bg- ul- bold"},
        {"\x1b[38;2;1;2;3;1m", "fg#010203 bg- ul- bold"},
        {"\x1b[38;2;300;2;3m", "fg#2c0203 bg- ul-"},
        // out of range, too short or unknown colour forms
        {"\x1b[38;5;256;1m", "fg- bg- ul- bold"},
        {"\x1b[38:5:256;1m", "fg- bg- ul- bold"},
        {"\x1b[38;7;1;31m", "fg- bg- ul-"},
        {"\x1b[38;5m", "fg- bg- ul-"},
        {"\x1b[1;38;2;1;2m", "fg- bg- ul- bold"},
        {"\x1b[38m", "fg- bg- ul-"},
        {"\x1b[38:2:1:2;1m", "fg- bg- ul- bold"},
        {"\x1b[38:5;1m", "fg- bg- ul- bold"},
        // sub-parameters of anything else are skipped
        {"\x1b[1:2;3m", "fg- bg- ul- bold italic"},
        {"\x1b[31:4;4m", "fgp1 bg- ul- u1"},
        {"\x1b[10;26;60;108;38;5;1m", "fgp1 bg- ul-"},
        {"\x1b[;1m", "fg- bg- ul- bold"},
        {"\x1b[1;31;0m", "fg- bg- ul-"},
        {"\x1b[1;31m\x1b[m", "fg- bg- ul-"},
        {"\x1b[1;31m\x1b[0;32m", "fgp2 bg- ul-"},
        // SGR 0, alone or empty, resets every attribute, underline style and colour
        {"\x1b[4m\x1b[0m", "fg- bg- ul-"},
        {"\x1b[4:3m\x1b[m", "fg- bg- ul-"},
        {"\x1b[21m\x1b[0m", "fg- bg- ul-"},
        {"\x1b[1;2;3;4:5;5;7;8;9;53;31;42;58;5;9m\x1b[0m", "fg- bg- ul-"},
        {"\x1b[1;2;3;4;5;7;8;9;53;38;2;1;2;3;48;2;4;5;6;58:2::7:8:9m\x1b[m", "fg- bg- ul-"},
        {"\x1b[1;2;3;4:3;5;7;8;9;53;38;5;1;48;5;2;58;5;3;0m", "fg- bg- ul-"},
        // SGR 0 keeps the protection and the hyperlink
        {"\x1b[1\"q\x1b[1;31;0m", "fg- bg- ul- protected"},
        {"\x1b]8;;http://a\x1b\\\x1b[1;31;0m", "fg- bg- ul- link1"},
        {"\x1b]8;;http://a\x1b\\\x1b[1\"q\x1b[1;31m\x1b[m", "fg- bg- ul- protected link1"},
    };
    // Uses the Emulator class directly on a new 10x2 screen, so no case inherits another case's
    // pen. Among the cases, 38;2;300;2;3 keeps only the low byte of 300, which is 44 = 0x2c, hence
    // fg#2c0203.
    for (const Case& c : cases) {
        Emulator t(10, 2);
        t.write(reinterpret_cast<const uint8_t*>(c.input), std::strlen(c.input));
        EXPECT_EQ(describe(t.screen().cursor.pen), c.pen) << c.input;
        t.write(reinterpret_cast<const uint8_t*>("x"), 1);
        const Screen& sc = t.screen();
        // The style is looked up through the screen's style table by the id stored in cell (0,0),
        // which shows that the written 'x' took the cursor's pen.
        EXPECT_EQ(describe(sc.styles.get(sc.grid.row(0)[0].style)), c.pen) << c.input;
    }
}

// Every cell of the active screen (text, width, flags, clusters, the style's
// bytes), the rows' wrap flags and the cursor with its pending wrap.
std::string cells(const Emulator& t) {
    // Each row starts with "w|" when soft-wrapped. Each cell gives its codepoint in hex, its wide
    // value and its flags, then any extra cluster codepoints in decimal, then the Style's raw
    // bytes in hex, so a difference in any stored field shows up.
    const Screen& sc = t.screen();
    std::string out;
    char buf[64];
    for (int y = 0; y < t.rows(); y++) {
        out += sc.grid.wrapped(y) ? "w|" : " |";
        for (int x = 0; x < t.cols(); x++) {
            const Cell& c = sc.grid.row(y)[x];
            std::snprintf(buf, sizeof buf, "%X/%u/%u", c.cp, unsigned(c.wide), unsigned(c.flags));
            out += buf;
            for (uint32_t e : sc.grid.extra(y, x)) out += "+" + std::to_string(e);
            const Style& st = sc.styles.get(c.style);
            const auto* b = reinterpret_cast<const uint8_t*>(&st);
            out += "/";
            for (size_t i = 0; i < sizeof st; i++) {
                std::snprintf(buf, sizeof buf, "%02x", b[i]);
                out += buf;
            }
            out += " ";
        }
        out += "\n";
    }
    // Ends with the zero-based cursor as y,x, plus a marker when a wrap is pending.
    std::snprintf(buf, sizeof buf, "cursor %d,%d%s", sc.cursor.y, sc.cursor.x,
                  sc.cursor.pending_wrap ? " pending wrap" : "");
    return out + buf;
}

// A run of ASCII text is written in one go when it fits on the row with
// nothing to take care of at its ends, else piece by piece. Both must leave
// what the per-character path leaves (taken here through a G0 charset that
// maps none of the run's characters), whole or fed byte by byte, and the
// REP or combining mark after it must apply to its last character.
TEST(Screen, AsciiRunsGiveWhatTheCharacterPathGives) {
    // before sets up modes, margins or existing glyphs. run is the ASCII text. after applies REP,
    // a combining mark or erasing to what the run left.
    struct Case {
        const char* name;
        std::string before;
        std::string run;
        std::string after;
    };
    const std::string mark = "\u0301";
    const Case cases[] = {
        {"fits", "", "hello", "\x1b[2b"},
        {"fills_the_row", "", "0123456789", mark},
        {"one_past_the_row", "", "abcdefghijk", ""},
        {"wraps_twice", "", "abcdefghijklmnopqrstuvwxy", mark},
        {"after_pending_wrap", "0123456789", "ab", ""},
        {"without_autowrap", "\x1b[?7l", "abcdefghijklmno", mark},
        {"without_autowrap_exact", "\x1b[?7l\x1b[1;6H", "abcde", "\x1b[b"},
        {"insert_mode", "abcdefghij\x1b[1;3H\x1b[4h", "XY", ""},
        {"starts_on_spacer_tail", "\u4E2Dab\x1b[1;2H", "XY", ""},
        {"ends_on_wide_head", "a\u4E2D\u6587\x1b[1;1H", "XY", ""},
        {"on_both_halves", "\u4E2D\u6587\u5B57\x1b[1;2H", "XY", ""},
        {"one_char_on_spacer_tail", "\u4E2D\x1b[1;2H", "a", ""},
        {"covers_wide_glyphs", "a\u4E2D\u6587\x1b[1;1H", "abcde", ""},
        {"over_a_cluster", "e\u0301xyz\x1b[1;1H", "ab", "\x1b[1;2H" + mark},
        {"beside_a_cluster", "abcde\u0301\x1b[1;1H", "XY", ""},
        {"in_margins", "\x1b[?69h\x1b[3;6s\x1b[1;3H", "abcdefgh", mark},
        {"one_past_the_margin", "\x1b[?69h\x1b[3;6s\x1b[1;3H", "abcde", ""},
        {"right_of_margins", "\x1b[?69h\x1b[3;6s\x1b[1;8H", "abcdef", ""},
        {"in_a_style", "\x1b[1;4:3;38;2;1;2;3;48;5;9;58:2::4:5:6m", "abcdefghi", "\x1b[0mde"},
        {"protected_then_selective_erase", "\x1b[1\"q", "abc", "\x1b[0\"qd\x1b[?2K"},
        {"at_the_bottom_right", "\x1b[3;8H", "abcdef", "\x1b[1b"},
        {"with_clustering", "\x1b[?2027h", "ab", mark + "\uFE0F"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each run gets a new 10x3 Emulator with a 1 MiB scrollback budget. When bytewise is true,
        // every byte goes in its own write call.
        auto run = [](const std::string& input, bool bytewise) {
            Emulator t(10, 3);
            t.set_scrollback_max(1 << 20);
            if (bytewise) {
                for (char ch : input) t.write(reinterpret_cast<const uint8_t*>(&ch), 1);
            } else {
                t.write(reinterpret_cast<const uint8_t*>(input.data()), input.size());
            }
            return cells(t);
        };
        std::string input = c.before + c.run + c.after;
        // This is the reference output. The same input without the charset prefix must give
        // identical cells, wrap flags, style bytes and cursor, whether written whole or byte by
        // byte.
        std::string want = run("\x1b(A" + input, false);  // UK in G0: one character at a time
        EXPECT_EQ(run(input, false), want);
        EXPECT_EQ(run(input, true), want);
    }
}

// Text reaches the screen in runs when whole UTF-8 sequences are at hand and
// one codepoint at a time when fed byte by byte: the screens must agree,
// whatever the modes, charsets and margins.
TEST(Screen, TextGivesTheSameScreenWholeAndByteByByte) {
    // Text of each width, lone marks and joiners, selectors, a truncated UTF-8 sequence and a
    // stray byte, and mode, charset, margin and editing sequences. These are mixed at random
    // below.
    const char* pieces[] = {
        "abc ",
        "\u4E2D\u6587",
        "\uAC01",
        "\U0001F600",
        "\u0301",
        "\u200D",
        "\uFE0F",
        "\uFE0E",
        "\U0001F44D\U0001F3FD",
        "\U0001F1FA\U0001F1F8",
        "\u1100\u1161\u11A8",
        "\u0915\u094D\u0937",
        "\u0600a",
        "\xe4\xb8",
        "\xff",
        "\r\n",
        "\x1b[?2027h",
        "\x1b[?2027l",
        "\x1b[?7l",
        "\x1b[?7h",
        "\x1b[4h",
        "\x1b[4l",
        "\x1b(0lqk",
        "\x1b(B",
        "\x1b*0\x1bNq",
        "\x1bN",
        "\x1b[?69h\x1b[3;9s",
        "\x1b[?69l",
        "\x1b[5G",
        "\x1b[2;3H",
        "\x1b[@",
        "\x1b[2P",
        "\x1b[K",
        "\x1b[3b",
        "\u00A9",
        "\U00020000",
        "\u0085",
    };
    // A very narrow width, an odd one and a wider one, so wide glyphs and clusters meet the right
    // edge at different offsets.
    for (uint16_t cols : {5, 11, 20}) {
        // The seed comes from the width, so each width gets its own input, and every run of the
        // test uses the same inputs.
        uint32_t seed = cols;
        std::string input;
        for (int i = 0; i < 600; i++) {
            // A linear congruential step with wraparound mod 2^32. The high bits (seed >> 16) pick
            // the piece, because the low bits of this generator repeat with short periods.
            seed = seed * 1103515245 + 12345;
            input += pieces[(seed >> 16) % std::size(pieces)];
        }
        Term whole(cols, 4);
        whole.write(input);
        Term bytes(cols, 4);
        // One byte per write splits every UTF-8 sequence and every escape across calls.
        for (char ch : input) bytes.write(std::string_view(&ch, 1));
        // Output is formatted without joining or trimming, so even blank cells and wrap positions
        // must agree.
        EXPECT_EQ(whole.format(false, false), bytes.format(false, false)) << cols << " columns";
        EXPECT_EQ(whole.cursor_x(), bytes.cursor_x()) << cols << " columns";
        EXPECT_EQ(whole.cursor_y(), bytes.cursor_y()) << cols << " columns";
    }
}

}  // namespace
}  // namespace dera::vt::test
