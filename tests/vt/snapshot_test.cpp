// Snapshots and compressed history through the C interface: encode then
// decode gives a terminal that looks and behaves like the original, on small
// fixtures and on every recorded program cut at many places; damaged and
// hostile snapshots are refused; compressed pages read back unchanged.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "vt/ghostty_vt.h"
#include "vt/snapshot.h"

namespace dera::vt::test {
namespace {

using Bytes = std::vector<uint8_t>;

void collect_reply(GhosttyTerminal, void* userdata, const uint8_t* data, size_t len) {
    static_cast<std::string*>(userdata)->append(reinterpret_cast<const char*>(data), len);
}

// A terminal handle that frees itself; replies to the program are collected.
class Term {
  public:
    Term(uint16_t cols, uint16_t rows) {
        EXPECT_EQ(ghostty_terminal_new(nullptr, &t_, cols, rows), GHOSTTY_SUCCESS);
        listen();
    }
    explicit Term(GhosttyTerminal adopted) : t_(adopted) { listen(); }
    ~Term() { ghostty_terminal_free(t_); }
    Term(const Term&) = delete;
    Term& operator=(const Term&) = delete;

    GhosttyTerminal get() const { return t_; }
    void write(std::string_view s) {
        ghostty_terminal_vt_write(t_, reinterpret_cast<const uint8_t*>(s.data()), s.size());
    }
    void set_scrollback(uint64_t bytes) {
        ASSERT_EQ(ghostty_terminal_set(t_, GHOSTTY_TERMINAL_OPT_SCROLLBACK_MAX_BYTES, &bytes),
                  GHOSTTY_SUCCESS);
    }
    std::string replies;

  private:
    void listen() {
        ghostty_terminal_set(t_, GHOSTTY_TERMINAL_OPT_USERDATA, &replies);
        ghostty_terminal_set(t_, GHOSTTY_TERMINAL_OPT_WRITE_PTY,
                             reinterpret_cast<const void*>(&collect_reply));
    }
    GhosttyTerminal t_ = nullptr;
};

Bytes encode(GhosttyTerminal t) {
    uint8_t* buf = nullptr;
    size_t len = 0;
    EXPECT_EQ(ghostty_snapshot_encode_alloc(t, nullptr, &buf, &len), GHOSTTY_SUCCESS);
    Bytes out(buf, buf + len);
    ghostty_free(nullptr, buf, len);
    return out;
}

// Decodes `b`; the result of each step in *new_rc / *decode_rc.
GhosttyTerminal decode(const Bytes& b, GhosttyResult* new_rc, GhosttyResult* decode_rc) {
    GhosttySnapshotDecoder d = nullptr;
    *new_rc = ghostty_snapshot_decoder_new_buf(nullptr, &d, b.data(), b.size());
    *decode_rc = GHOSTTY_INVALID_VALUE;
    if (*new_rc != GHOSTTY_SUCCESS) {
        EXPECT_EQ(d, nullptr);
        return nullptr;
    }
    GhosttyTerminal t = nullptr;
    *decode_rc = ghostty_snapshot_decoder_decode(d, &t);
    ghostty_snapshot_decoder_free(d);
    if (*decode_rc != GHOSTTY_SUCCESS) {
        EXPECT_EQ(t, nullptr);
    }
    return t;
}

GhosttyTerminal decode_ok(const Bytes& b) {
    GhosttyResult a, c;
    GhosttyTerminal t = decode(b, &a, &c);
    EXPECT_EQ(a, GHOSTTY_SUCCESS);
    EXPECT_EQ(c, GHOSTTY_SUCCESS);
    return t;
}

// The whole terminal as text (history included, nothing trimmed).
std::string text(GhosttyTerminal t) {
    GhosttyFormatter f = nullptr;
    EXPECT_EQ(ghostty_formatter_terminal_new(nullptr, &f, t), GHOSTTY_SUCCESS);
    bool no = false;
    ghostty_formatter_set(f, GHOSTTY_FORMATTER_OPT_TRIM, &no);
    uint8_t* buf = nullptr;
    size_t len = 0;
    EXPECT_EQ(ghostty_formatter_format_alloc(f, nullptr, &buf, &len), GHOSTTY_SUCCESS);
    std::string out(reinterpret_cast<const char*>(buf), len);
    ghostty_free(nullptr, buf, len);
    ghostty_formatter_free(f);
    return out;
}

template <typename T>
T get(GhosttyTerminal t, GhosttyTerminalData key) {
    T v{};
    EXPECT_EQ(ghostty_terminal_get(t, key, &v), GHOSTTY_SUCCESS);
    return v;
}

std::string get_string(GhosttyTerminal t, GhosttyTerminalData key) {
    auto s = get<GhosttyString>(t, key);
    return std::string(reinterpret_cast<const char*>(s.ptr), s.len);
}

// What a client can see of a terminal, as one comparable text.
std::string observe(GhosttyTerminal t) {
    std::ostringstream o;
    o << "cursor " << get<uint16_t>(t, GHOSTTY_TERMINAL_DATA_CURSOR_X) << ","
      << get<uint16_t>(t, GHOSTTY_TERMINAL_DATA_CURSOR_Y)
      << " wrap=" << get<bool>(t, GHOSTTY_TERMINAL_DATA_CURSOR_PENDING_WRAP)
      << " visible=" << get<bool>(t, GHOSTTY_TERMINAL_DATA_CURSOR_VISIBLE)
      << " screen=" << int(get<GhosttyTerminalScreen>(t, GHOSTTY_TERMINAL_DATA_ACTIVE_SCREEN))
      << " size=" << get<uint16_t>(t, GHOSTTY_TERMINAL_DATA_COLS) << "x"
      << get<uint16_t>(t, GHOSTTY_TERMINAL_DATA_ROWS)
      << " history=" << get<size_t>(t, GHOSTTY_TERMINAL_DATA_SCROLLBACK_ROWS) << "\n"
      << "title=" << get_string(t, GHOSTTY_TERMINAL_DATA_TITLE) << "\n"
      << "pwd=" << get_string(t, GHOSTTY_TERMINAL_DATA_PWD) << "\n"
      << text(t);
    return o.str();
}

// Compares two long texts and reports only where they first differ.
::testing::AssertionResult same_text(const std::string& a, const std::string& b) {
    if (a == b) return ::testing::AssertionSuccess();
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) i++;
    size_t from = i > 60 ? i - 60 : 0;
    return ::testing::AssertionFailure()
           << "texts differ at byte " << i << " (sizes " << a.size() << ", " << b.size() << "):\n  "
           << ::testing::PrintToString(a.substr(from, 120)) << "\n  "
           << ::testing::PrintToString(b.substr(from, 120));
}

// Queries whose answers show modes, margins, pen, colours, palette and the
// kitty keyboard flags.
constexpr std::string_view kQueries =
    "\x1b[?1$p\x1b[?6$p\x1b[?7$p\x1b[?25$p\x1b[?47$p\x1b[?66$p\x1b[?69$p\x1b[?1000$p"
    "\x1b[?1002$p\x1b[?1003$p\x1b[?1004$p\x1b[?1006$p\x1b[?2004$p\x1b[?2026$p"
    "\x1b[?2027$p\x1b[4$p\x1b[20$p\x1b[6n\x1b[?6n\x1b[?u"
    "\x1bP$qm\x1b\\\x1bP$qr\x1b\\\x1bP$qs\x1b\\\x1bP$q q\x1b\\\x1bP$q\"q\x1b\\"
    "\x1b]4;1;?\x07\x1b]4;200;?\x1b\\\x1b]10;?\x07\x1b]11;?\x07\x1b]12;?\x07";

// Bytes after the cut that exercise what the snapshot must have kept:
// printing with the pen and charsets, tabs, margins, wrapping, combining,
// REP, saved cursors, screens, the title stack and hyperlinks.
constexpr std::string_view kProbe =
    "Aq\xcc\x81\t|\tb\x1b[3b\x1b[5;1Hline\r\nnext\x1b"
    "8R\x1b[?1049lP\x1b[23tT"
    "\x1b[10;300Hwrap-me-around-the-edge\x1b]8;;\x1b\\Z\x1b[?1049h\x1b[2J\x1b"
    "8S";

// Encode, decode and compare; then feed `more` into both and compare again.
void expect_round_trip(Term& a, std::string_view more, const std::string& what) {
    Bytes snap = encode(a.get());
    Term b(decode_ok(snap));
    ASSERT_NE(b.get(), nullptr) << what;
    EXPECT_TRUE(same_text(observe(a.get()), observe(b.get()))) << what;
    EXPECT_TRUE(encode(b.get()) == snap) << what << ": re-encoded snapshot differs";
    a.replies.clear();
    for (std::string_view s : {more, kQueries, kProbe, kQueries}) {
        a.write(s);
        b.write(s);
    }
    EXPECT_EQ(a.replies, b.replies) << what;
    EXPECT_TRUE(same_text(observe(a.get()), observe(b.get()))) << what;
    EXPECT_TRUE(encode(a.get()) == encode(b.get())) << what << ": states differ after more bytes";
}

struct Fixture {
    const char* name;
    std::string before;  // fed before the snapshot
    std::string after;   // fed after it, into both terminals
};

// clang-format off
const Fixture kFixtures[] = {
    {"empty", "", ""},
    {"text", "hello\r\nworld", "!"},
    {"pending_wrap", std::string(20, 'x'), "y"},
    {"title_pwd", "\x1b]2;my title\x07\x1b]7;file://host/tmp\x1b\\", "\x1b]2;other\x07"},
    {"title_stack", "\x1b]2;one\x07\x1b[22t\x1b]2;two\x07\x1b[22t\x1b]2;three\x07", "\x1b[23t"},
    {"pen", "\x1b[1;3;4:3;38;2;10;20;30;48;5;200;58;5;9mstyled", "more\x1b[0mplain"},
    {"pen_palette", "\x1b[31;42;7;9;53mxy", "z"},
    {"modes", "\x1b[?1h\x1b=\x1b[?1002h\x1b[?1006h\x1b[?2004h\x1b[?25l\x1b[4h\x1b[20h", "ab"},
    {"mode_sync", "\x1b[?2026h\x1b[?1004h\x1b[?7l", std::string(30, 'w')},
    {"charsets", "\x1b(0lqk\x1b)0\x0e" "x\x0f", "lqk\x0eq"},
    {"single_shift", "\x1b*0\x1bN", "q"},
    {"tabs", "\x1b[3g\x1bH\x1b[5G\x1bH\x1b[12G\x1bH\r", "\ta\tb\tc"},
    {"margins", "\x1b[2;5r\x1b[?69h\x1b[3;10s\x1b[?6h", "abc\r\n\r\n\r\n\r\n\r\nd"},
    {"saved_cursor", "\x1b[3;4H\x1b[1m\x1b" "7\x1b[H\x1b[0m", "\x1b" "8x"},
    {"alternate", "main\x1b[?1049h\x1b[5;5Halt screen", "\x1b[?1049l!"},
    {"alternate_47", "main\x1b[?47hALT", "\x1b[?47lmain"},
    {"kitty_keyboard", "\x1b[>5u\x1b[>3u\x1b[=9;2u", "\x1b[<u\x1b[?u"},
    {"kitty_alternate", "\x1b[>1u\x1b[?1049h\x1b[>2u", "\x1b[?1049l\x1b[?u"},
    {"hyperlink", "\x1b]8;;https://a.example\x1b\\link\x1b]8;;\x1b\\ \x1b]8;id=2;https://b\x1b\\open",
     "still"},
    {"colours", "\x1b]4;1;rgb:12/34/56\x07\x1b]10;#abcdef\x07\x1b]11;rgb:1/2/3\x07\x1b]12;#123\x07",
     "\x1b]104;1\x07\x1b]110\x07"},
    {"wide_combining", "\xe4\xb8\xad\xe6\x96\x87" "e\xcc\x81\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd",
     "\xcc\x88x"},
    {"grapheme_mode", "\x1b[?2027h\xf0\x9f\x91\xa8\xe2\x80\x8d", "\xf0\x9f\x91\xa9!"},
    {"emoji_vs16", "\x1b[?2027h\xe2\x9d\xa4", "\xef\xb8\x8f."},
    {"rep", "ab\x1b[3b", "\x1b[2b"},
    {"scrollback", [] { std::string s; for (int i = 0; i < 100; i++) s += "row " + std::to_string(i) + "\r\n"; return s; }(),
     "\x1b[3S\x1b[2T"},
    {"erased_scrollback", "a\r\nb\r\nc\r\nd\r\ne\r\nf\r\ng\r\n\x1b[3J", "h\r\n"},
    {"ris_defaults", "\x1b[?7l\x1b[?25l\x1b" "c", "x"},
    // unfinished sequences carried across the cut
    {"cut_escape", "ab\x1b", "[31mred"},
    {"cut_csi", "ab\x1b[3", "1;4mred"},
    {"cut_csi_private", "\x1b[?10", "49hALT"},
    {"cut_osc", "\x1b]2;half ti", "tle\x07"},
    {"cut_osc_esc", "\x1b]2;title\x1b", "\\after"},
    {"cut_dcs", "\x1bP$q", "m\x1b\\"},
    {"cut_apc", "\x1b_Gf=24;AAAA", "\x1b\\Z"},
    {"cut_utf8", "a\xe4\xb8", "\xad!"},
    {"cut_utf8_bad", "a\xf0\x9f", "z"},
    {"cut_intermediate", "\x1b(", "0q"},
    // 32 parameters and one more: the last digits must still be dropped
    {"cut_param_overflow", [] { std::string s = "\x1b["; for (int i = 0; i < 31; i++) s += "0;"; return s + "3;"; }(),
     "1mX"},
};
// clang-format on

class SnapshotFixtures : public ::testing::TestWithParam<Fixture> {};

TEST_P(SnapshotFixtures, RoundTripLooksAndBehavesTheSame) {
    const Fixture& f = GetParam();
    Term a(20, 6);
    a.write(f.before);
    expect_round_trip(a, f.after, f.name);
}

INSTANTIATE_TEST_SUITE_P(Cases, SnapshotFixtures, ::testing::ValuesIn(kFixtures),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The screens alone (what a client draws first): everything but the history as the
// whole decode gives it, for every fixture and with compressed pages in the history.
void expect_screens_as_whole(Term& a, const std::string& what) {
    Bytes snap = encode(a.get());
    Term whole(decode_ok(snap));
    Term screens(decode_snapshot_screens(snap));
    ASSERT_NE(screens.get(), nullptr) << what;
    EXPECT_EQ(get<size_t>(screens.get(), GHOSTTY_TERMINAL_DATA_SCROLLBACK_ROWS), 0u) << what;
    // the whole text ends with the active rows, which are all the screens hold
    const std::string all = text(whole.get());
    const std::string active = text(screens.get());
    ASSERT_GE(all.size(), active.size()) << what;
    EXPECT_TRUE(same_text(all.substr(all.size() - active.size()), active)) << what;
    std::string seen = observe(screens.get());
    std::string want = observe(whole.get());
    seen = seen.substr(0, seen.find("history="));
    want = want.substr(0, want.find("history="));
    EXPECT_EQ(seen, want) << what;
    for (Term* t : {&whole, &screens}) t->write(kQueries);
    EXPECT_EQ(screens.replies, whole.replies) << what;
}

TEST(SnapshotScreens, EverythingButTheHistoryAsTheWholeDecodeGivesIt) {
    for (const Fixture& f : kFixtures) {
        Term a(20, 6);
        a.write(f.before);
        expect_screens_as_whole(a, f.name);
    }
    Term long_log(80, 24);
    std::string log;
    for (int i = 0; i < 3000; i++)
        log += "\x1b[3" + std::to_string(i % 8) + "mline " + std::to_string(i) + "\r\n";
    long_log.write(log + "\x1b[?1049hon the alternate screen");
    GhosttyTerminalCompressionResult r = GHOSTTY_TERMINAL_COMPRESSION_PENDING;
    while (r == GHOSTTY_TERMINAL_COMPRESSION_PENDING)
        ASSERT_EQ(ghostty_terminal_compress_step(long_log.get(),
                                                 GHOSTTY_TERMINAL_COMPRESSION_INCREMENTAL, &r),
                  GHOSTTY_SUCCESS);
    expect_screens_as_whole(long_log, "compressed history, alternate screen");
    long_log.write("\x1b[?1049l");
    expect_screens_as_whole(long_log, "compressed history, primary screen");
}

TEST(Snapshot, ModeDefaultsAndColoursSetThroughOptionsSurviveReset) {
    Term a(30, 5);
    GhosttyTerminalModeConfig m{2004, true};
    ASSERT_EQ(ghostty_terminal_set(a.get(), GHOSTTY_TERMINAL_OPT_MODE_DEFAULT, &m),
              GHOSTTY_SUCCESS);
    GhosttyColorRgb fg{1, 2, 3}, cursor{4, 5, 6};
    ghostty_terminal_set(a.get(), GHOSTTY_TERMINAL_OPT_COLOR_FOREGROUND, &fg);
    ghostty_terminal_set(a.get(), GHOSTTY_TERMINAL_OPT_COLOR_CURSOR, &cursor);
    GhosttyColorRgb palette[256];
    ghostty_color_palette_default(palette);
    palette[3] = GhosttyColorRgb{7, 8, 9};
    ghostty_terminal_set(a.get(), GHOSTTY_TERMINAL_OPT_COLOR_PALETTE, palette);
    a.write("\x1b[?2004l\x1b]10;#ffffff\x07");
    // RIS after the cut brings back the defaults, which the snapshot kept
    expect_round_trip(a,
                      "\x1b"
                      "c",
                      "defaults");
}

TEST(Snapshot, RoundTripAfterShrinkingPastTheLastPrintedCell) {
    Term a(20, 6);
    a.write("\x1b[6;15Hlast\x1b[?1049h\x1b[5;18Halt");
    ghostty_terminal_resize(a.get(), 7, 3, 0, 0);
    expect_round_trip(a, "\xcc\x81x", "shrunk");
}

// A reflow rebuilds the style table and leaves the pen's cached style ids
// stale until the next print; the snapshot must carry that state as it is.
TEST(Snapshot, RoundTripRightAfterAReflowDroppedStyles) {
    Term a(20, 6);
    for (int i = 0; i < 40; i++)
        a.write("\x1b[38;2;" + std::to_string(i) + ";1;1mline " + std::to_string(i) + "\r\n");
    ghostty_terminal_resize(a.get(), 13, 6, 0, 0);
    expect_round_trip(a, "after", "reflowed");
}

TEST(Snapshot, ResizeAfterRestoreReflowsLikeTheOriginal) {
    Term a(12, 4);
    for (int i = 0; i < 40; i++) a.write("a long line that wraps " + std::to_string(i) + "\r\n");
    Term b(decode_ok(encode(a.get())));
    for (auto [cols, rows] : {std::pair{7, 3}, {30, 8}, {12, 4}}) {
        ghostty_terminal_resize(a.get(), uint16_t(cols), uint16_t(rows), 8, 16);
        ghostty_terminal_resize(b.get(), uint16_t(cols), uint16_t(rows), 8, 16);
        EXPECT_TRUE(same_text(observe(a.get()), observe(b.get()))) << cols << "x" << rows;
    }
}

TEST(Snapshot, KeepsScrollbackBeyondTheDefaultBudgetUntilTheCallerSetsOne) {
    Term a(80, 5);
    a.set_scrollback(uint64_t(1) << 30);
    std::string line(79, 'x');
    for (int i = 0; i < 200000; i++) a.write(line + "\r\n");
    size_t rows = get<size_t>(a.get(), GHOSTTY_TERMINAL_DATA_SCROLLBACK_ROWS);
    ASSERT_EQ(rows, 200000u - 4);
    Term b(decode_ok(encode(a.get())));
    EXPECT_EQ(get<size_t>(b.get(), GHOSTTY_TERMINAL_DATA_SCROLLBACK_ROWS), rows);
    b.set_scrollback(uint64_t(1) << 30);
    EXPECT_EQ(get<size_t>(b.get(), GHOSTTY_TERMINAL_DATA_SCROLLBACK_ROWS), rows);
    EXPECT_TRUE(same_text(text(a.get()), text(b.get())));
}

// ---- recordings of real programs, cut at many places ------------------------------

struct Recording {
    std::string name;
    uint16_t cols = 0;
    uint16_t rows = 0;
    std::string bytes;
};

std::vector<Recording> load_corpus() {
    std::vector<Recording> out;
    std::filesystem::path dir = DERA_VT_CORPUS_DIR;
    std::ifstream index(dir / "index.tsv");
    std::string line;
    std::getline(index, line);  // header
    while (std::getline(index, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        Recording r;
        int cols = 0, rows = 0;
        if (!std::getline(fields, r.name, '\t') || !(fields >> cols >> rows)) continue;
        r.cols = uint16_t(cols);
        r.rows = uint16_t(rows);
        std::ifstream in(dir / "cases" / (r.name + ".vt"), std::ios::binary);
        if (!in) continue;
        r.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        out.push_back(std::move(r));
    }
    return out;
}

// Cut points: the start, the end, random offsets, and offsets just inside
// escape sequences (after ESC, after "ESC [" and a few bytes further).
std::vector<size_t> cut_points(const std::string& bytes, std::mt19937& rng) {
    std::vector<size_t> cuts = {0, bytes.size()};
    if (bytes.empty()) return cuts;
    std::uniform_int_distribution<size_t> any(0, bytes.size());
    for (int i = 0; i < 6; i++) cuts.push_back(any(rng));
    std::vector<size_t> escapes;
    for (size_t i = 0; i < bytes.size(); i++)
        if (bytes[i] == '\x1b') escapes.push_back(i);
    std::uniform_int_distribution<size_t> pick(0, escapes.empty() ? 0 : escapes.size() - 1);
    for (int i = 0; i < 6 && !escapes.empty(); i++)
        cuts.push_back(std::min(bytes.size(), escapes[pick(rng)] + 1 + size_t(i % 3) * 2));
    return cuts;
}

TEST(SnapshotCorpus, EveryRecordingCutAnywhereRoundTrips) {
    std::vector<Recording> corpus = load_corpus();
    ASSERT_FALSE(corpus.empty()) << "no recordings in " << DERA_VT_CORPUS_DIR;
    std::mt19937 rng(20261214);
    for (const Recording& rec : corpus) {
        for (size_t cut : cut_points(rec.bytes, rng)) {
            std::string what = rec.name + " cut at " + std::to_string(cut);
            Term a(rec.cols, rec.rows);
            a.write(std::string_view(rec.bytes).substr(0, cut));
            expect_round_trip(a, std::string_view(rec.bytes).substr(cut), what);
            if (HasFailure()) return;
        }
    }
}

// ---- damaged and hostile input -------------------------------------------------------

Bytes sample_snapshot() {
    Term a(20, 6);
    a.write("\x1b]2;sample\x07\x1b[1;31mred\x1b[0m\r\n\xe4\xb8\xad\x1b[?1049hALT\x1b]8;;u\x1b\\l");
    for (int i = 0; i < 30; i++) a.write("\x1b[?1049lline " + std::to_string(i) + "\r\n");
    a.write("\x1b]2;unfinished");
    return encode(a.get());
}

void reseal(Bytes& b) {
    uint64_t sum = checksum64(std::span<const uint8_t>(b).subspan(kSnapshotHeaderBytes));
    for (int i = 0; i < 8; i++) b[24 + size_t(i)] = uint8_t(sum >> (8 * i));
}

TEST(SnapshotDecoder, RefusesEveryTruncation) {
    Bytes snap = sample_snapshot();
    for (size_t n = 0; n < snap.size(); n++) {
        Bytes cut(snap.begin(), snap.begin() + long(n));
        GhosttyResult a, c;
        GhosttyTerminal t = decode(cut, &a, &c);
        EXPECT_EQ(t, nullptr) << n;
        EXPECT_NE(a, GHOSTTY_SUCCESS) << n;
        // even with a length and checksum that fit the shorter body
        if (n > kSnapshotHeaderBytes) {
            uint64_t len = n - kSnapshotHeaderBytes;
            for (int i = 0; i < 8; i++) cut[16 + size_t(i)] = uint8_t(len >> (8 * i));
            reseal(cut);
            t = decode(cut, &a, &c);
            EXPECT_EQ(t, nullptr) << n;
            EXPECT_FALSE(a == GHOSTTY_SUCCESS && c == GHOSTTY_SUCCESS) << n;
        }
    }
}

TEST(SnapshotDecoder, RefusesDamagedBytes) {
    Bytes snap = sample_snapshot();
    for (size_t i = 0; i < snap.size(); i += 7) {
        Bytes bad = snap;
        bad[i] ^= 0x20;
        GhosttyResult a, c;
        EXPECT_EQ(decode(bad, &a, &c), nullptr) << i;
        EXPECT_NE(a, GHOSTTY_SUCCESS) << i;
    }
}

// The screens alone: hostile bytes are refused as by the whole decode.
TEST(SnapshotScreens, RefusesTruncatedAndDamagedBytes) {
    Bytes snap = sample_snapshot();
    for (size_t n = 0; n < snap.size(); n++) {
        Bytes cut(snap.begin(), snap.begin() + long(n));
        EXPECT_EQ(decode_snapshot_screens(cut), nullptr) << n;
        if (n > kSnapshotHeaderBytes) {
            uint64_t len = n - kSnapshotHeaderBytes;
            for (int i = 0; i < 8; i++) cut[16 + size_t(i)] = uint8_t(len >> (8 * i));
            reseal(cut);
            EXPECT_EQ(decode_snapshot_screens(cut), nullptr) << n;
        }
    }
    for (size_t i = 0; i < snap.size(); i += 7) {
        Bytes bad = snap;
        bad[i] ^= 0x20;
        EXPECT_EQ(decode_snapshot_screens(bad), nullptr) << i;
    }
}

// Mutations behind a valid checksum: every decode either fails cleanly or
// gives a terminal that can be used (the sanitizers watch the rest).
TEST(SnapshotDecoder, SurvivesMutationsBehindAValidChecksum) {
    Bytes snap = sample_snapshot();
    std::mt19937 rng(7);
    std::uniform_int_distribution<size_t> pos(kSnapshotHeaderBytes, snap.size() - 1);
    std::uniform_int_distribution<int> byte(0, 255);
    int accepted = 0;
    for (int round = 0; round < 3000; round++) {
        Bytes bad = snap;
        int edits = 1 + round % 4;
        for (int e = 0; e < edits; e++) {
            size_t at = pos(rng);
            switch (round % 3) {
                case 0:
                    bad[at] = uint8_t(byte(rng));
                    break;
                case 1:
                    bad[at] ^= uint8_t(1u << (byte(rng) % 8));
                    break;
                default:
                    bad[at] = (byte(rng) & 1) ? 0xFF : 0x00;
                    break;
            }
        }
        reseal(bad);
        GhosttyResult a, c;
        GhosttyTerminal t = decode(bad, &a, &c);
        if (!t) continue;
        accepted++;
        Term use(t);
        use.write(kQueries);
        use.write(kProbe);
        ghostty_terminal_resize(t, 9, 3, 0, 0);
        (void)text(t);
        (void)encode(t);
    }
    EXPECT_GT(accepted, 0);  // some edits only change cell text
}

// A cursor (or saved cursor) one column or one row past the edge is refused
// behind a valid checksum. The coordinate's byte is found by encoding the
// terminal twice, the cursor on the last column (row) and on the one before:
// that byte is all that differs.
TEST(SnapshotDecoder, RefusesACursorPastTheEdge) {
    struct Case {
        const char* name;
        std::string last;
        std::string before_last;
        uint8_t past_edge;
    };
    const uint8_t cols = 20, rows = 6;
    const Case cases[] = {
        {"cursor_column", "\x1b[3;20H", "\x1b[3;19H", cols},
        {"cursor_row", "\x1b[6;4H", "\x1b[5;4H", rows},
        {"saved_cursor_column",
         "\x1b[3;20H\x1b"
         "7\x1b[H",
         "\x1b[3;19H\x1b"
         "7\x1b[H",
         cols},
        {"saved_cursor_row",
         "\x1b[6;4H\x1b"
         "7\x1b[H",
         "\x1b[5;4H\x1b"
         "7\x1b[H",
         rows},
        {"alternate_cursor_column", "\x1b[?1049h\x1b[3;20H", "\x1b[?1049h\x1b[3;19H", cols},
        {"alternate_cursor_row", "\x1b[?1049h\x1b[6;4H", "\x1b[?1049h\x1b[5;4H", rows},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto snapshot = [&](const std::string& input) {
            Term t(cols, rows);
            // (the SGR leaves the same parameters in the parser's last sequence)
            t.write("text\r\n" + input + "\x1b[0;0m");
            return encode(t.get());
        };
        Bytes last = snapshot(c.last), before_last = snapshot(c.before_last);
        ASSERT_EQ(last.size(), before_last.size());
        std::vector<size_t> differ;
        for (size_t i = kSnapshotHeaderBytes; i < last.size(); i++)
            if (last[i] != before_last[i]) differ.push_back(i);
        ASSERT_EQ(differ.size(), 1u);
        ASSERT_EQ(last[differ[0]], c.past_edge - 1);
        Term on_edge(decode_ok(last));  // the last column (row) itself is fine

        Bytes bad = last;
        bad[differ[0]] = c.past_edge;
        reseal(bad);
        GhosttyResult a, d;
        EXPECT_EQ(decode(bad, &a, &d), nullptr);
        EXPECT_FALSE(a == GHOSTTY_SUCCESS && d == GHOSTTY_SUCCESS);
    }
}

TEST(SnapshotDecoder, RefusesWrongMagicVersionAndSizes) {
    Bytes snap = sample_snapshot();
    struct Edit {
        const char* what;
        size_t at;
        uint8_t value;
        bool reseal;
    };
    const Edit edits[] = {
        {"magic", 0, 'X', false},
        {"version", 8, 2, false},
        {"reserved", 12, 1, false},
        {"length", 16, 0, false},
        {"zero columns", kSnapshotHeaderBytes, 0, true},
    };
    for (const Edit& e : edits) {
        Bytes bad = snap;
        bad[e.at] = e.value;
        if (e.at == kSnapshotHeaderBytes) bad[e.at + 1] = 0;
        if (e.reseal) reseal(bad);
        GhosttyResult a, c;
        EXPECT_EQ(decode(bad, &a, &c), nullptr) << e.what;
        EXPECT_EQ(a, GHOSTTY_INVALID_VALUE) << e.what;
    }
    // a screen far larger than any real one
    Bytes huge = snap;
    huge[kSnapshotHeaderBytes] = huge[kSnapshotHeaderBytes + 1] = 0xFF;
    huge[kSnapshotHeaderBytes + 2] = huge[kSnapshotHeaderBytes + 3] = 0xFF;
    reseal(huge);
    GhosttyResult a, c;
    EXPECT_EQ(decode(huge, &a, &c), nullptr);
}

TEST(SnapshotDecoder, NullArguments) {
    GhosttySnapshotDecoder d = nullptr;
    EXPECT_EQ(ghostty_snapshot_decoder_new_buf(nullptr, nullptr, nullptr, 0),
              GHOSTTY_INVALID_VALUE);
    EXPECT_EQ(ghostty_snapshot_decoder_new_buf(nullptr, &d, nullptr, 5), GHOSTTY_INVALID_VALUE);
    EXPECT_EQ(ghostty_snapshot_decoder_new_buf(nullptr, &d, nullptr, 0), GHOSTTY_INVALID_VALUE);
    GhosttyTerminal t = nullptr;
    EXPECT_EQ(ghostty_snapshot_decoder_decode(nullptr, &t), GHOSTTY_INVALID_VALUE);
    uint8_t* buf = nullptr;
    size_t len = 0;
    EXPECT_EQ(ghostty_snapshot_encode_alloc(nullptr, nullptr, &buf, &len), GHOSTTY_INVALID_VALUE);
    ghostty_snapshot_decoder_free(nullptr);
}

// ---- compressed history ------------------------------------------------------------------

GhosttyTerminalMemoryUsage memory(GhosttyTerminal t) {
    GhosttyTerminalMemoryUsage m{};
    m.size = sizeof m;
    EXPECT_EQ(ghostty_terminal_get(t, GHOSTTY_TERMINAL_DATA_MEMORY_USAGE, &m), GHOSTTY_SUCCESS);
    return m;
}

uint64_t counter(GhosttyTerminal t) {
    return get<uint64_t>(t, GHOSTTY_TERMINAL_DATA_PAGE_LIST_COUNTER);
}

// Runs compression steps until COMPLETE; gives the number of steps.
int compress_all(GhosttyTerminal t) {
    for (int steps = 1; steps < 100000; steps++) {
        GhosttyTerminalCompressionResult r{};
        EXPECT_EQ(ghostty_terminal_compress_step(t, GHOSTTY_TERMINAL_COMPRESSION_INCREMENTAL, &r),
                  GHOSTTY_SUCCESS);
        if (r == GHOSTTY_TERMINAL_COMPRESSION_COMPLETE) return steps;
        EXPECT_EQ(r, GHOSTTY_TERMINAL_COMPRESSION_PENDING);
    }
    ADD_FAILURE() << "compression never completed";
    return 0;
}

// A coloured log: timestamps, levels, palette, 256-colour and RGB colours.
std::string coloured_log(int lines, int seed) {
    std::mt19937 rng{uint32_t(seed)};
    std::string out;
    const char* words[] = {"session", "client", "render", "socket", "worker", "frame", "queue"};
    for (int i = 0; i < lines; i++) {
        char head[160];
        std::snprintf(head, sizeof head,
                      "\x1b[2m12:%02d:%02d.%03u\x1b[0m \x1b[%um%-5s\x1b[0m \x1b[38;5;%umworker-%u"
                      "\x1b[0m: ",
                      (i / 60) % 60, i % 60, unsigned(rng() % 1000), 31 + unsigned(rng() % 6),
                      rng() % 4 ? "INFO" : "WARN", 16 + unsigned(rng() % 24), unsigned(rng() % 8));
        out += head;
        for (unsigned k = 0, n = 3 + rng() % 9; k < n; k++) {
            if (k == 2) out += "\x1b[38;2;250;128;64m";
            out += words[rng() % 7];
            if (k == 2) out += "\x1b[39m";
            out += ' ';
        }
        out += "\r\n";
    }
    return out;
}

TEST(Compression, PagesReadBackUnchangedAndMemoryFalls) {
    Term a(80, 24), twin(80, 24);
    std::string log = coloured_log(10000, 1);
    a.write(log);
    twin.write(log);
    std::string before = text(a.get());
    GhosttyTerminalMemoryUsage m0 = memory(a.get());
    EXPECT_TRUE(m0.compression_supported);
    EXPECT_EQ(m0.primary_compressed_pages, 0u);

    uint64_t c0 = counter(a.get());
    int steps = compress_all(a.get());
    GhosttyTerminalMemoryUsage m1 = memory(a.get());
    EXPECT_GT(steps, 10);
    EXPECT_EQ(m1.primary_compressed_pages, m1.primary_pages - 1)  // all but the grid
        << "pages " << m1.primary_pages;
    EXPECT_GT(m1.primary_compressed_bytes, 0u);
    EXPECT_GT(counter(a.get()), c0);
    // (the benchmark reports the ratio; here it must at least halve)
    EXPECT_LT(m1.primary_resident_bytes * 2, m0.primary_resident_bytes)
        << m0.primary_resident_bytes << " -> " << m1.primary_resident_bytes;
    EXPECT_GE(m1.primary_virtual_bytes, m1.primary_resident_bytes);
    EXPECT_TRUE(same_text(text(a.get()), before));

    // nothing left: COMPLETE at once and the counter stays
    uint64_t c1 = counter(a.get());
    EXPECT_EQ(compress_all(a.get()), 1);
    EXPECT_EQ(counter(a.get()), c1);

    // snapshots of the compressed terminal and of its uncompressed twin hold the same
    Term b(decode_ok(encode(a.get())));
    Term tb(decode_ok(encode(twin.get())));
    EXPECT_TRUE(same_text(observe(b.get()), observe(twin.get())));
    EXPECT_TRUE(same_text(observe(tb.get()), observe(twin.get())));
    // pages that came in a snapshot packed with lz4 are packed again with zstd
    uint64_t tb_before = memory(tb.get()).primary_resident_bytes;
    EXPECT_GT(compress_all(tb.get()), 10);
    EXPECT_LT(memory(tb.get()).primary_resident_bytes, tb_before);
    EXPECT_TRUE(same_text(observe(tb.get()), observe(twin.get())));

    // editing, growing and reflowing over compressed pages
    for (Term* t : {&a, &twin}) {
        t->write(log.substr(0, 5000));
        ghostty_terminal_resize(t->get(), 80, 40, 0, 0);  // pulls rows back from history
        ghostty_terminal_resize(t->get(), 57, 30, 0, 0);  // reflows everything
    }
    EXPECT_TRUE(same_text(observe(a.get()), observe(twin.get())));
}

TEST(Compression, CompressedTerminalRoundTripsAndGrows) {
    Term a(30, 5);
    a.write(coloured_log(600, 4));
    compress_all(a.get());
    // the snapshot carries the packed pages; the open one grows again after it
    expect_round_trip(a, coloured_log(300, 5), "compressed");
    GhosttyTerminalMemoryUsage m = memory(a.get());
    EXPECT_GT(m.primary_compressed_pages, 0u);
    EXPECT_LT(m.primary_compressed_pages + 1, m.primary_pages);  // the newer ones are not
}

// A complete pass also frees what only output needs (the screen's style index,
// the history's style map); output after it, with styles the screen and the open
// page already hold and new ones, must pack exactly like a twin that never paused.
TEST(Compression, OutputAfterAPassPacksLikeATwinThatNeverPaused) {
    Term a(40, 7), twin(40, 7);
    const std::string first = coloured_log(700, 11);
    const std::string second = first.substr(first.size() / 2) + coloured_log(500, 12);
    a.write(first);
    compress_all(a.get());
    a.write(second);
    twin.write(first + second);
    EXPECT_TRUE(same_text(observe(a.get()), observe(twin.get()))) << "after output, before a pass";
    compress_all(a.get());
    compress_all(twin.get());
    // (the snapshots differ only in the change counter: the first pass counts)
    const Bytes snap = encode(a.get());
    EXPECT_EQ(snap.size(), encode(twin.get()).size());
    EXPECT_EQ(memory(a.get()).primary_compressed_bytes,
              memory(twin.get()).primary_compressed_bytes);
    Term back(decode_ok(snap));
    ASSERT_NE(back.get(), nullptr);
    EXPECT_TRUE(same_text(observe(back.get()), observe(twin.get())));
}

TEST(Compression, TrimmingReachesIntoCompressedPages) {
    Term a(40, 5), twin(40, 5);
    for (Term* t : {&a, &twin}) {
        t->set_scrollback(200000);
        t->write(coloured_log(3000, 2));
    }
    compress_all(a.get());
    EXPECT_GT(memory(a.get()).primary_compressed_pages, 0u);
    std::string more = coloured_log(700, 3);
    for (Term* t : {&a, &twin}) t->write(more);
    EXPECT_TRUE(same_text(observe(a.get()), observe(twin.get())));
    for (Term* t : {&a, &twin}) t->set_scrollback(1000);
    EXPECT_TRUE(same_text(observe(a.get()), observe(twin.get())));
}

TEST(Compression, SelectionInACompressedPage) {
    Term a(30, 4);
    for (int i = 0; i < 1000; i++) a.write("line " + std::to_string(i) + "\r\n");
    compress_all(a.get());
    GhosttyPoint p{};
    p.tag = GHOSTTY_POINT_TAG_HISTORY;
    p.value.coordinate = {0, 10};
    GhosttySelection sel{};
    sel.size = sizeof sel;
    sel.start.size = sel.end.size = sizeof(GhosttyGridRef);
    ASSERT_EQ(ghostty_terminal_grid_ref(a.get(), p, &sel.start), GHOSTTY_SUCCESS);
    p.value.coordinate = {29, 11};
    ASSERT_EQ(ghostty_terminal_grid_ref(a.get(), p, &sel.end), GHOSTTY_SUCCESS);
    GhosttyFormatter f = nullptr;
    ASSERT_EQ(ghostty_formatter_terminal_new(nullptr, &f, a.get()), GHOSTTY_SUCCESS);
    ASSERT_EQ(ghostty_formatter_set(f, GHOSTTY_FORMATTER_OPT_SELECTION, &sel), GHOSTTY_SUCCESS);
    uint8_t* buf = nullptr;
    size_t len = 0;
    ASSERT_EQ(ghostty_formatter_format_alloc(f, nullptr, &buf, &len), GHOSTTY_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), len), "line 10\nline 11");
    ghostty_free(nullptr, buf, len);
    ghostty_formatter_free(f);
}

// A snapshot keeps the packed form it made of a sealed page for the next
// one. After each change below, a terminal that was snapshotted before the
// change must snapshot exactly like a twin that never was, and both must
// compress to the same pages and memory.
TEST(Compression, PackedFormsKeptBySnapshotsFollowChangesOfTheirPages) {
    struct Change {
        const char* what;
        std::function<void(Term&)> apply;
    };
    const std::string more = coloured_log(900, 8);
    const Change changes[] = {
        {"nothing", [](Term&) {}},
        {"reflow to a narrower width",
         [](Term& t) { ghostty_terminal_resize(t.get(), 23, 7, 0, 0); }},
        {"reflow to a wider width", [](Term& t) { ghostty_terminal_resize(t.get(), 61, 7, 0, 0); }},
        // pulls back more rows than the open page holds, into a sealed one
        {"taller screen", [](Term& t) { ghostty_terminal_resize(t.get(), 40, 300, 0, 0); }},
        {"taller, then output again",
         [&](Term& t) {
             ghostty_terminal_resize(t.get(), 40, 300, 0, 0);
             ghostty_terminal_resize(t.get(), 40, 7, 0, 0);
             t.write(more);
         }},
        {"output dropping old rows at the budget", [&](Term& t) { t.write(more + more); }},
        {"smaller budget", [](Term& t) { t.set_scrollback(9000); }},
        {"erase scrollback", [](Term& t) { t.write("\x1b[3J"); }},
        {"erase scrollback, then output", [&](Term& t) { t.write("\x1b[3J" + more); }},
        {"compression pass", [](Term& t) { compress_all(t.get()); }},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        Term a(40, 7), twin(40, 7);
        for (Term* t : {&a, &twin}) {
            t->set_scrollback(60000);
            t->write(coloured_log(1200, 7));
        }
        uint64_t before = counter(a.get());
        Bytes first = encode(a.get());
        EXPECT_EQ(encode(a.get()), first) << "snapshot again with its kept forms";
        EXPECT_EQ(counter(a.get()), before) << "a snapshot is no change of the pages";

        for (Term* t : {&a, &twin}) c.apply(*t);
        EXPECT_EQ(counter(a.get()), counter(twin.get()));
        Bytes snap = encode(a.get());
        EXPECT_TRUE(snap == encode(twin.get())) << "the snapshot kept a stale packed form";
        EXPECT_TRUE(encode(a.get()) == snap);
        Term back(decode_ok(snap));
        ASSERT_NE(back.get(), nullptr);
        EXPECT_TRUE(same_text(observe(back.get()), observe(twin.get())));

        // after a pass, the same pages, text and memory as the twin's
        std::string text_before = text(a.get());
        compress_all(a.get());
        compress_all(twin.get());
        GhosttyTerminalMemoryUsage ma = memory(a.get()), mt = memory(twin.get());
        EXPECT_EQ(ma.primary_compressed_pages, mt.primary_compressed_pages);
        EXPECT_EQ(ma.primary_compressed_bytes, mt.primary_compressed_bytes);
        EXPECT_EQ(ma.primary_resident_bytes, mt.primary_resident_bytes);
        EXPECT_TRUE(same_text(text(a.get()), text_before));
        EXPECT_TRUE(encode(a.get()) == encode(twin.get()));
        Term packed(decode_ok(encode(a.get())));
        EXPECT_TRUE(same_text(observe(packed.get()), observe(twin.get())));
    }
}

// The packed forms a snapshot keeps count in the resident bytes until the
// compression pass replaces them.
TEST(Compression, PackedFormsKeptBySnapshotsCountUntilThePass) {
    Term a(80, 24);
    a.write(coloured_log(3000, 9));
    uint64_t plain = memory(a.get()).primary_resident_bytes;
    encode(a.get());
    uint64_t kept = memory(a.get()).primary_resident_bytes;
    EXPECT_GT(kept, plain);
    EXPECT_LT(kept - plain, plain / 2);  // lz4 at least halves coloured text
    encode(a.get());
    EXPECT_EQ(memory(a.get()).primary_resident_bytes, kept) << "kept once, not per snapshot";
    compress_all(a.get());
    Term twin(80, 24);
    twin.write(coloured_log(3000, 9));
    compress_all(twin.get());
    EXPECT_EQ(memory(a.get()).primary_resident_bytes, memory(twin.get()).primary_resident_bytes);
}

TEST(MemoryUsage, RecordSizeIsChecked) {
    static_assert(sizeof(GhosttyTerminalMemoryUsage) == 112);
    Term a(10, 3);
    GhosttyTerminalMemoryUsage m{};
    m.size = sizeof m - 1;
    EXPECT_EQ(ghostty_terminal_get(a.get(), GHOSTTY_TERMINAL_DATA_MEMORY_USAGE, &m),
              GHOSTTY_INVALID_VALUE);
    m = memory(a.get());
    EXPECT_EQ(m.primary_pages, 1u);
    EXPECT_EQ(m.alternate_pages, 1u);
    EXPECT_GE(m.primary_resident_bytes, 10u * 3 * 8);
    EXPECT_GE(m.alternate_resident_bytes, 10u * 3 * 8);
    EXPECT_EQ(m.primary_image_bytes + m.alternate_image_bytes, 0u);
}

}  // namespace
}  // namespace dera::vt::test
