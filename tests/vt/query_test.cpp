// Queries the program sends and the replies that reach it through write-pty.
#include <gtest/gtest.h>

#include <string>

#include "vt_test_util.h"

namespace dera::vt::test {
namespace {

struct QueryCase {
    const char* name;
    std::string setup;  // written before the query, its replies dropped
    std::string query;
    std::string reply;
};

class QueryCases : public ::testing::TestWithParam<QueryCase> {};

// Replies are captured before the setup runs, and the setup's own replies are then drained, so
// only the query's answer is compared. For example, decrqm_autowrap_reset first turns mode 7 off
// and then expects only "\x1b[?7;2$y".
TEST_P(QueryCases, Reply) {
    const QueryCase& c = GetParam();
    // The width matters to cursor_position_pending_wrap. Its 80 'x' fill the row exactly, so the
    // cursor stays on column 80 with a wrap pending and reports 1;80 instead of 2;1.
    Term t(80, 24);
    t.capture_replies();
    t.write(c.setup);
    // Discards whatever the setup bytes produced. Without this, a setup that itself answers
    // something would put that answer in front of the expected reply.
    t.take_replies();
    t.write(c.query);
    // take_replies returns every reply since the last take, concatenated in order. It is empty
    // when nothing answered, as in the three cases that need an embedder callback.
    EXPECT_EQ(t.take_replies(), c.reply);
}

// clang-format off
const QueryCase kQueries[] = {
    {"status", "", "\x1b[5n", "\x1b[0n"},
    {"cursor_position", "\x1b[5;10H", "\x1b[6n", "\x1b[5;10R"},
    {"cursor_position_pending_wrap", std::string(80, 'x'), "\x1b[6n", "\x1b[1;80R"},
    {"cursor_position_origin_mode", "\x1b[5;10r\x1b[?6h\x1b[2;3H", "\x1b[6n", "\x1b[2;3R"},
    {"extended_cursor_position", "\x1b[3;4H", "\x1b[?6n", "\x1b[?3;4;1R"},
    {"primary_da_default", "", "\x1b[c", "\x1b[?62;22c"},
    {"primary_da_zero", "", "\x1b[0c", "\x1b[?62;22c"},
    {"secondary_da_default", "", "\x1b[>c", "\x1b[>1;10;0c"},
    {"tertiary_da_default", "", "\x1b[=c", "\x1bP!|00000000\x1b\\"},
    {"xtversion", "", "\x1b[>q", "\x1bP>|dera 0.1.0\x1b\\"},
    {"decrqm_autowrap_set", "", "\x1b[?7$p", "\x1b[?7;1$y"},
    {"decrqm_autowrap_reset", "\x1b[?7l", "\x1b[?7$p", "\x1b[?7;2$y"},
    {"decrqm_cursor_keys", "\x1b[?1h", "\x1b[?1$p", "\x1b[?1;1$y"},
    {"decrqm_bracketed_paste", "\x1b[?2004h", "\x1b[?2004$p", "\x1b[?2004;1$y"},
    {"decrqm_sync_output", "", "\x1b[?2026$p", "\x1b[?2026;2$y"},
    {"decrqm_grapheme", "\x1b[?2027h", "\x1b[?2027$p", "\x1b[?2027;1$y"},
    {"decrqm_color_scheme_reports", "\x1b[?2031h", "\x1b[?2031$p", "\x1b[?2031;1$y"},
    {"decrqm_focus", "\x1b[?1004h", "\x1b[?1004$p", "\x1b[?1004;1$y"},
    {"decrqm_mouse_sgr", "\x1b[?1006h", "\x1b[?1006$p", "\x1b[?1006;1$y"},
    {"decrqm_mouse_modes_exclusive", "\x1b[?1000h\x1b[?1003h", "\x1b[?1000$p\x1b[?1003$p",
     "\x1b[?1000;2$y\x1b[?1003;1$y"},
    {"decrqm_mouse_encodings_exclusive", "\x1b[?1006h\x1b[?1015h", "\x1b[?1006$p\x1b[?1015$p",
     "\x1b[?1006;2$y\x1b[?1015;1$y"},
    {"decrqm_save_cursor_is_no_state", "\x1b[?1048h", "\x1b[?1048$p", "\x1b[?1048;2$y"},
    {"decrqm_allow_columns_unreported", "\x1b[?40h", "\x1b[?40$p", "\x1b[?40;0$y"},
    {"decrqm_alt_screen", "\x1b[?1049h", "\x1b[?1049$p", "\x1b[?1049;1$y"},
    {"decrqm_unknown", "", "\x1b[?4242$p", "\x1b[?4242;0$y"},
    {"decrqm_ansi_insert", "\x1b[4h", "\x1b[4$p", "\x1b[4;1$y"},
    {"decrqm_ansi_unknown", "", "\x1b[99$p", "\x1b[99;0$y"},
    {"decrqss_sgr", "\x1b[1;3;31;48;2;1;2;3m", "\x1bP$qm\x1b\\", "\x1bP1$r0;1;3;31;48:2::1:2:3m\x1b\\"},
    {"decrqss_margins", "\x1b[3;10r", "\x1bP$qr\x1b\\", "\x1bP1$r3;10r\x1b\\"},
    {"decrqss_cursor_style", "\x1b[4 q", "\x1bP$q q\x1b\\", "\x1bP1$r4 q\x1b\\"},
    {"decrqss_unknown", "", "\x1bP$qx\x1b\\", "\x1bP0$r\x1b\\"},
    {"osc4_query_bel", "", "\x1b]4;1;?\x07", "\x1b]4;1;rgb:cccc/6666/6666\x07"},
    {"osc4_query_st", "", "\x1b]4;196;?\x1b\\", "\x1b]4;196;rgb:ffff/0000/0000\x1b\\"},
    {"osc4_set_then_query", "\x1b]4;1;rgb:12/34/56\x07", "\x1b]4;1;?\x07", "\x1b]4;1;rgb:1212/3434/5656\x07"},
    {"osc104_resets_entry", "\x1b]4;1;#abcdef\x07\x1b]104;1\x07", "\x1b]4;1;?\x07", "\x1b]4;1;rgb:cccc/6666/6666\x07"},
    {"osc104_resets_all", "\x1b]4;2;#010203\x07\x1b]104\x07", "\x1b]4;2;?\x07", "\x1b]4;2;rgb:b5b5/bdbd/6868\x07"},
    {"osc10_query", "", "\x1b]10;?\x07", "\x1b]10;rgb:ffff/ffff/ffff\x07"},
    {"osc11_query", "", "\x1b]11;?\x1b\\", "\x1b]11;rgb:0000/0000/0000\x1b\\"},
    {"osc11_set_and_reset", "\x1b]11;#102030\x07\x1b]111\x07", "\x1b]11;?\x07", "\x1b]11;rgb:0000/0000/0000\x07"},
    {"osc10_set", "\x1b]10;rgb:ff/80/00\x07", "\x1b]10;?\x07", "\x1b]10;rgb:ffff/8080/0000\x07"},
    {"osc12_defaults_to_foreground", "", "\x1b]12;?\x07", "\x1b]12;rgb:ffff/ffff/ffff\x07"},
    {"osc12_set_and_reset", "\x1b]12;#00ff00\x07\x1b]112\x07", "\x1b]12;?\x07", "\x1b]12;rgb:ffff/ffff/ffff\x07"},
    {"kitty_query_default", "", "\x1b[?u", "\x1b[?0u"},
    {"kitty_push", "\x1b[>5u", "\x1b[?u", "\x1b[?5u"},
    {"kitty_push_pop", "\x1b[>5u\x1b[>1u\x1b[<u", "\x1b[?u", "\x1b[?5u"},
    {"kitty_set_or_not", "\x1b[=3;1u\x1b[=8;2u\x1b[=1;3u", "\x1b[?u", "\x1b[?10u"},
    {"kitty_per_screen", "\x1b[>7u\x1b[?1049h", "\x1b[?u", "\x1b[?0u"},
    // Answers that need the embedder stay unanswered without a callback.
    {"size_report_without_callback", "", "\x1b[18t\x1b[14t\x1b[16t", ""},
    {"color_scheme_without_callback", "", "\x1b[?996n", ""},
    {"clipboard_read_unanswered", "", "\x1b]52;c;?\x07", ""},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Fixtures, QueryCases, ::testing::ValuesIn(kQueries),
                         [](const auto& p) { return std::string(p.param.name); });

// Every DEC private mode DECRQM knows reads back as set, then as reset.
TEST(Queries, DecrqmReportsEveryKnownDecMode) {
    // Every mode here must report 1 after it is set and 2 after it is reset. Modes that answer
    // otherwise, such as 1048 (always 2) and 40 (0), are checked separately in the table above.
    const int modes[] = {1,    3,    5,    6,    7,    9,    12,   25,   45,   47,   66,
                         67,   69,   1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1015,
                         1016, 1035, 1036, 1039, 1047, 1049, 2004, 2026, 2027, 2031, 2048};
    // A new terminal for each mode keeps side effects out of the next mode's check: an entered
    // alternate screen, a column change, or an exclusive mouse mode that would clear another.
    for (int m : modes) {
        Term t(80, 24);
        t.capture_replies();
        std::string n = std::to_string(m);
        // Set, query, reset and query again, all in one write. For m = 7 this sends
        // "\x1b[?7h\x1b[?7$p\x1b[?7l\x1b[?7$p" and expects "\x1b[?7;1$y\x1b[?7;2$y".
        t.write("\x1b[?" + n + "h\x1b[?" + n + "$p\x1b[?" + n + "l\x1b[?" + n + "$p");
        // Streaming m into the failure message names the mode that failed, since all modes share
        // one test.
        EXPECT_EQ(t.take_replies(), "\x1b[?" + n + ";1$y\x1b[?" + n + ";2$y") << m;
    }
}

TEST(Queries, ReplyWithoutWritePtyIsDropped) {
    Term t(10, 3);
    t.write("\x1b[6n\x1b[c");  // no callback registered: nothing to check but no crash
    // screen() omits trailing empty rows, so an empty vector shows that neither the queries nor
    // any reply text were printed as characters.
    EXPECT_EQ(t.screen(), std::vector<std::string>{});
}

// Colours configured through ghostty_terminal_set are what OSC 4 and OSC 11 report. OSC 111 goes
// back to the configured background, not the built-in one.
TEST(Queries, PaletteOptionIsWhatQueriesSee) {
    Term t(10, 3);
    t.capture_replies();
    GhosttyColorRgb pal[256];
    // Starting from the default table means only entry 3 differs. Entry 200 therefore still
    // reports its default colour.
    ghostty_color_palette_default(pal);
    pal[3] = GhosttyColorRgb{1, 2, 3};
    // ASSERT stops the test if the option is refused, because every later expectation depends on
    // it.
    ASSERT_EQ(ghostty_terminal_set(t.handle(), GHOSTTY_TERMINAL_OPT_COLOR_PALETTE, pal),
              GHOSTTY_SUCCESS);
    GhosttyColorRgb bg{0x20, 0x30, 0x40};
    ASSERT_EQ(ghostty_terminal_set(t.handle(), GHOSTTY_TERMINAL_OPT_COLOR_BACKGROUND, &bg),
              GHOSTTY_SUCCESS);
    // Three queries in one write. The replies come back in the same order, each ending with the
    // BEL its query used.
    t.write("\x1b]4;3;?\x07\x1b]4;200;?\x07\x1b]11;?\x07");
    // Each 8-bit channel is reported as 16 bits by repeating the byte: 0x01 becomes 0101 and 0x20
    // becomes 2020.
    EXPECT_EQ(t.take_replies(),
              "\x1b]4;3;rgb:0101/0202/0303\x07"
              "\x1b]4;200;rgb:ffff/0000/d7d7\x07"
              "\x1b]11;rgb:2020/3030/4040\x07");
    // A program's change is undone by the reset to the configured colours.
    t.write("\x1b]11;#ffffff\x07\x1b]111\x07\x1b]11;?\x07");
    // The program set a white background and then reset it with OSC 111. The reply is the
    // configured 0x20/0x30/0x40, not the default black seen in osc11_set_and_reset.
    EXPECT_EQ(t.take_replies(), "\x1b]11;rgb:2020/3030/4040\x07");
}

// Samples the default 256-colour table. Index 16 and 231 are the corners of the 6x6x6 cube and 196
// is its pure red. Indexes 232 to 255 form the grey ramp, from 8 up to 8 + 23*10 = 238.
TEST(Queries, DefaultPaletteCubeAndGreys) {
    GhosttyColorRgb pal[256];
    ghostty_color_palette_default(pal);
    // Compares the three channels one by one.
    auto eq = [](GhosttyColorRgb a, GhosttyColorRgb b) {
        return a.r == b.r && a.g == b.g && a.b == b.b;
    };
    EXPECT_TRUE(eq(pal[16], GhosttyColorRgb{0, 0, 0}));
    EXPECT_TRUE(eq(pal[231], GhosttyColorRgb{255, 255, 255}));
    EXPECT_TRUE(eq(pal[196], GhosttyColorRgb{255, 0, 0}));
    EXPECT_TRUE(eq(pal[232], GhosttyColorRgb{8, 8, 8}));
    EXPECT_TRUE(eq(pal[255], GhosttyColorRgb{238, 238, 238}));
}

}  // namespace
}  // namespace dera::vt::test
