// The byte parser on its own: what it hands to its handler for small inputs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vt/parser.h"

namespace dera::vt {
namespace {

// Logs each handler call as a short text.
class Recorder : public ParserHandler {
  public:
    // Events in the order received. Printed text is held in text_ and written in as one quoted run
    // when the next event or done() arrives.
    std::string log;

    // ASCII runs and single codepoints go into the same buffer. A run of text therefore logs the
    // same whether the parser hands it over in one call or many, which lets the
    // whole-versus-byte-by-byte tests compare logs.
    void print_ascii(const uint8_t* s, size_t n) override {
        text_.append(reinterpret_cast<const char*>(s), n);
    }
    void print(uint32_t cp) override {
        // A non-ASCII codepoint is logged as uppercase hex without padding, e.g. U+E9 as <E9> and
        // U+1F600 as <1F600>.
        char buf[16];
        std::snprintf(buf, sizeof buf, "<%X>", cp);
        text_ += buf;
    }
    void execute(uint8_t c) override {
        // Flushing first places text printed before a control ahead of it in the log; every
        // dispatch does the same.
        flush();
        log += "exec(" + std::to_string(c) + ")";
    }
    void esc_dispatch(const Sequence& s) override {
        flush();
        log += "esc(" + header(s) + ")";
    }
    void csi_dispatch(const Sequence& s) override {
        flush();
        log += "csi(" + header(s) + ")";
    }
    void osc_dispatch(std::string_view d) override {
        flush();
        log += "osc(" + std::string(d) + ")";
    }
    void dcs_dispatch(const Sequence& s, std::string_view d) override {
        flush();
        log += "dcs(" + header(s) + "|" + std::string(d) + ")";
    }
    void apc_dispatch(std::string_view d) override {
        flush();
        log += "apc(" + std::string(d) + ")";
    }
    // Writes out any trailing text; without this call the last run of text would be missing from
    // the result.
    std::string done() {
        flush();
        return log;
    }

  private:
    void flush() {
        if (!text_.empty()) log += "'" + text_ + "'";
        text_.clear();
    }
    // Rebuilds a sequence from its fields: the marker, then the params separated by ':' where
    // is_sub(i) holds and ';' otherwise, then at most two intermediates, then the final. A value
    // is printed only when its bit in given_mask is set, so ESC[;5H logs as ";5H".
    static std::string header(const Sequence& s) {
        std::string h;
        if (s.marker) h += char(s.marker);
        for (int i = 0; i < s.nparams; i++) {
            if (i) h += s.is_sub(i) ? ":" : ";";
            if (s.given_mask & (1u << i)) h += std::to_string(s.params[i]);
        }
        for (int i = 0; i < s.ninter && i < 2; i++) h += char(s.inter[i]);
        h += char(s.final);
        return h;
    }
    std::string text_;
};

// All chunks go to one parser, so state carries across chunk boundaries. The default limit of 1 <<
// 20 is far above any fixture's string length.
std::string parse(const std::vector<std::string>& chunks, size_t max_string = 1 << 20) {
    Recorder r;
    Parser p(r);
    p.set_max_string(max_string);
    for (const auto& c : chunks) p.feed(reinterpret_cast<const uint8_t*>(c.data()), c.size());
    return r.done();
}

struct Case {
    const char* name;
    std::vector<std::string> chunks;
    const char* want;
};

class ParserCases : public ::testing::TestWithParam<Case> {};

TEST_P(ParserCases, Events) {
    EXPECT_EQ(parse(GetParam().chunks), GetParam().want);
}

// Expected values in the fixtures: parameters are clamped to 65535, and at most 32 are kept. A
// sequence cut by CAN or SUB yields no event, while ESC inside a sequence starts a new one. A
// valid UTF-8 prefix cut short by another byte gives one U+FFFD.
const Case kCases[] = {
    {"ascii_run", {"hello world"}, "'hello world'"},
    {"controls_in_text", {"a\r\nb\x07"}, "'a'exec(13)exec(10)'b'exec(7)"},
    {"del_ignored",
     {"a\x7f"
      "b"},
     "'ab'"},
    {"utf8_valid", {"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"}, "'<E9><4E2D><1F600>'"},
    {"utf8_split_between_writes", {"\xe4", "\xb8", "\xad!"}, "'<4E2D>!'"},
    {"utf8_bad_lead",
     {"a\xff"
      "b"},
     "'a<FFFD>b'"},
    {"utf8_truncated_then_ascii",
     {"\xe4\xb8"
      "a"},
     "'<FFFD>a'"},
    {"utf8_overlong", {"\xc0\xaf"}, "'<FFFD><FFFD>'"},
    {"utf8_surrogate", {"\xed\xa0\x80"}, "'<FFFD><FFFD><FFFD>'"},
    {"utf8_above_max", {"\xf4\x90\x80\x80"}, "'<FFFD><FFFD><FFFD><FFFD>'"},
    {"utf8_cut_by_control", {"\xe4\xb8\r"}, "'<FFFD>'exec(13)"},
    {"utf8_cut_by_escape", {"\xe4\x1b[m"}, "'<FFFD>'csi(m)"},
    // the edges of each sequence length, in a run of text
    {"utf8_edges_in_text",
     {"a\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xf0\x90\x80\x80"
      "\xf4\x8f\xbf\xbf"
      "b"},
     "'a<80><7FF><800><D7FF><E000><FFFF><10000><10FFFF>b'"},
    {"utf8_bad_in_the_middle_of_text",
     {"\xe4\xb8\xad\xe0\x9f\x80\xe4\xb8\xad\xf0\x8f\x80\x80x\xf5\xe4\xb8\xad"},
     "'<4E2D><FFFD><FFFD><FFFD><4E2D><FFFD><FFFD><FFFD><FFFD>x<FFFD><4E2D>'"},
    {"utf8_run_ends_on_a_cut_sequence", {"\xe4\xb8\xad\xf0\x9f\x98", "\x80!"}, "'<4E2D><1F600>!'"},
    {"utf8_run_ends_on_a_control", {"\xe4\xb8\xad \xe4\xb8\xad\r"}, "'<4E2D> <4E2D>'exec(13)"},
    {"csi_params", {"\x1b[1;22;333H"}, "csi(1;22;333H)"},
    {"csi_empty_params", {"\x1b[;5H"}, "csi(;5H)"},
    {"csi_subparams", {"\x1b[38:2::1:2:3m"}, "csi(38:2::1:2:3m)"},
    {"csi_private_marker", {"\x1b[?1049h"}, "csi(?1049h)"},
    {"csi_intermediate", {"\x1b[2 q\x1b[?25$p"}, "csi(2 q)csi(?25$p)"},
    {"csi_split_between_writes", {"\x1b", "[", "3", "1m"}, "csi(31m)"},
    {"csi_c0_executes_inside", {"\x1b[2\r;5H"}, "exec(13)csi(2;5H)"},
    {"csi_can_aborts", {"\x1b[2\x18X"}, "'X'"},
    {"csi_sub_aborts", {"\x1b[2\x1aX"}, "'X'"},
    {"csi_esc_restarts", {"\x1b[2\x1b[3A"}, "csi(3A)"},
    {"csi_marker_late_ignored", {"\x1b[1?hX"}, "'X'"},
    {"csi_param_clamped", {"\x1b[999999A"}, "csi(65535A)"},
    {"csi_param_clamped_across_writes", {"\x1b[12;6553", "6", "0;7H"}, "csi(12;65535;7H)"},
    {"csi_param_digits_after_c0", {"\x1b[1\n2;0", "03H"}, "exec(10)csi(12;3H)"},
    {"csi_too_many_params",
     {"\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20;21;22;23;24;"
      "25;26;27;28;29;30;31;32;33;34m"},
     "csi(1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20;21;22;23;24;25;26;27;28;29;30;31;"
     "32m)"},
    {"csi_too_many_params_across_writes",
     {"\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20;21;22;23;24;25;26;27;28;29;30;31;3",
      "2;3", "3:34;", ";35m"},
     "csi(1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20;21;22;23;24;25;26;27;28;29;30;31;"
     "32m)"},
    {"csi_subparams_across_writes",
     {"\x1b[4:", "3;58:2::", "1", "0:2:3m"},
     "csi(4:3;58:2::10:2:3m)"},
    {"csi_empty_first_subparam", {"\x1b[:2m"}, "csi(:2m)"},
    {"csi_no_params", {"\x1b[m"}, "csi(m)"},
    {"csi_separators_only", {"\x1b[;:m"}, "csi(;:m)"},
    {"csi_marker_with_subparams", {"\x1b[>1:2;3u"}, "csi(>1:2;3u)"},
    {"csi_second_marker_ignored", {"\x1b[??1hX"}, "'X'"},
    {"csi_del_inside_ignored",
     {"\x1b[3\x7f"
      "1m"},
     "csi(31m)"},
    {"csi_intermediate_after_params", {"\x1b[1$pX"}, "csi(1$p)'X'"},
    {"csi_can_after_marker", {"\x1b[?\x18X"}, "'X'"},
    {"csi_clamp_edges", {"\x1b[65535;65536;0065535;000000000001m"}, "csi(65535;65535;65535;1m)"},
    {"csi_intro_at_end_of_write", {"\x1b[", "1m"}, "csi(1m)"},
    {"csi_32_params",
     {"\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20;21;22;23;24;25;26;27;28;29;30;"
      "31:32m"},
     "csi(1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20;21;22;23;24;25;26;27;28;29;30;31:"
     "32m)"},
    {"csi_32_params_last_empty",
     {"\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20;21;22;23;24;25;26;27;28;29;30;"
      "31;m"},
     "csi(1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20;21;22;23;24;25;26;27;28;29;30;31;"
     "m)"},
    {"csi_33_params",
     {"\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20;21;22;23;24;25;26;27;28;29;30;"
      "31;32;33m"},
     "csi(1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20;21;22;23;24;25;26;27;28;29;30;31;"
     "32m)"},
    {"esc_simple",
     {"\x1b"
      "7\x1b"
      "8"},
     "esc(7)esc(8)"},
    {"esc_intermediate", {"\x1b(0\x1b#8"}, "esc((0)esc(#8)"},
    {"osc_bel", {"\x1b]0;title\x07"}, "osc(0;title)"},
    {"osc_st", {"\x1b]2;t\x1b\\"}, "osc(2;t)esc(\\)"},
    {"osc_utf8_kept_raw", {"\x1b]2;\xc3\xa9\x07"}, "osc(2;\xc3\xa9)"},
    {"osc_split", {"\x1b]2;ab", "cd\x07"}, "osc(2;abcd)"},
    {"osc_controls_dropped", {"\x1b]2;a\rb\x07"}, "osc(2;ab)"},
    {"osc_can_aborts",
     {"\x1b]2;a\x18"
      "b"},
     "'b'"},
    {"dcs", {"\x1bP1$qm\x1b\\"}, "dcs(1$q|m)esc(\\)"},
    {"apc", {"\x1b_Gf=1;AAAA\x1b\\"}, "apc(Gf=1;AAAA)esc(\\)"},
    {"sos_pm_consumed", {"\x1bXhidden\x1b\\\x1b^pm\x1b\\x"}, "esc(\\)esc(\\)'x'"},
    // Inside a sequence an 8-bit C1 control acts like its 7-bit form; other
    // high bytes are skipped there.
    {"c1_csi_restarts_sequence",
     {"\x1b[\x9b"
      "1mY"},
     "csi(1m)'Y'"},
    {"c1_other_aborts_sequence", {"\x1b[31\x97mY"}, "'mY'"},
    {"c1_st_ends_sequence",
     {"\x1b\x9c"
      "2mY"},
     "'2mY'"},
    {"high_byte_skipped_in_sequence", {"\x1b[1\xc3\xa9mY"}, "csi(1m)'Y'"},
    {"high_bytes_then_esc_final", {"a\x1b\xe4\xb8\xadZ"}, "'a'esc(Z)"},
};

// The name generator gives each instance its fixture name, so names must be unique and, as gtest
// requires, made only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Fixtures, ParserCases, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Whole sequences are read in one go and split ones byte by byte: every
// fixture must give the same events both ways.
TEST(Parser, FixturesGiveTheSameEventsByteByByte) {
    // Splits every chunk into one-byte writes, so every sequence arrives split and goes through
    // the byte-at-a-time path.
    for (const Case& c : kCases) {
        std::vector<std::string> bytes;
        for (const auto& chunk : c.chunks)
            for (char ch : chunk) bytes.emplace_back(1, ch);
        EXPECT_EQ(parse(bytes), c.want) << c.name;
    }
}

// Text is decoded in runs when whole sequences are at hand and byte by byte
// otherwise: both must give the same events.
TEST(Parser, TextGivesTheSameEventsWholeAndByteByByte) {
    std::string input;
    const char* pieces[] = {
        "plain ",       "\xc3\xa9",     "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\xcc\x81",
        "\xed\x9f\xbf", "\xed\xa0\x80", "\xe0\x9f\x80", "\xf4\x90\x80\x80", "\xc1\xbf",
        "\x80",         "\xff",         "\r\n",         "\x1b[1m",          "\x7f",
        "\xc2\x85",     "\xef\xbf\xbd", "\xf0\x9f",     "\xe4\xb8",         "x",
    };
    uint32_t seed = 12345;
    for (int i = 0; i < 400; i++) {
        // A fixed linear congruential step makes the same 400 pieces on each run; the shift by 16
        // picks from the state's upper bits.
        seed = seed * 1103515245 + 12345;
        input += pieces[(seed >> 16) % std::size(pieces)];
    }
    std::vector<std::string> bytes;
    for (char ch : input) bytes.emplace_back(1, ch);
    // The pieces include cut-short sequences ("\xf0\x9f", "\xe4\xb8"), overlong, surrogate and
    // out-of-range forms, and stray continuation bytes, so both decoding paths meet every error
    // case.
    EXPECT_EQ(parse({input}), parse(bytes));
    // and every way of cutting the end of the input short
    for (size_t cut = input.size() - 12; cut < input.size(); cut++)
        EXPECT_EQ(parse({input.substr(0, cut), input.substr(cut)}), parse(bytes)) << cut;
}

TEST(Parser, LongStringBeyondLimitIsDroppedWhole) {
    // The OSC data, "2;" plus 100 bytes, lies between the two limits. With 50 the whole OSC is
    // dropped with no event and parsing resumes at "after"; with 200 it is delivered.
    std::string big = "\x1b]2;" + std::string(100, 'x') + "\x07" + "after";
    EXPECT_EQ(parse({big}, 50), "'after'");
    EXPECT_EQ(parse({big}, 200), "osc(2;" + std::string(100, 'x') + ")'after'");
}

TEST(Parser, EveryByteSplitGivesTheSameEvents) {
    // The input mixes ASCII, a wide character, CSI, OSC ended by BEL, DCS ended by ST, a four-byte
    // emoji and an escape with an intermediate, so most cut positions fall inside some construct.
    const std::string input =
        "ab\xe4\xb8\xad\x1b[1;31mX\x1b]0;t\x07\x1bP$qr\x1b\\\xf0\x9f\x98\x80\x1b(0q";
    std::string whole = parse({input});
    // Each cut gives a two-write split, and each must log exactly what the single write logged.
    for (size_t cut = 1; cut < input.size(); cut++)
        EXPECT_EQ(parse({input.substr(0, cut), input.substr(cut)}), whole) << "cut at " << cut;
}

}  // namespace
}  // namespace dera::vt
