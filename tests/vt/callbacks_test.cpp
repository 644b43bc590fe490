// The callbacks an embedder registers, the options, and the data getter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vt_test_util.h"

namespace dera::vt::test {
namespace {

// Everything the callbacks saw, reachable through USERDATA.
struct Events {
    // Bytes the terminal asked to send back to the pty, in order; replies() drains it.
    std::string replies;
    int bells = 0;
    int titles = 0;
    int pwds = 0;
    std::vector<std::pair<std::string, std::string>> notifications;
    std::vector<std::pair<int, int>> progress;  // state, percentage
    std::vector<std::string> clipboard;         // letter + ':' + data
    // When this is false, the clipboard reply reports denial instead of success.
    bool allow_clipboard = true;
    int clipboard_replies = 0;
    // These switches make the matching callback return false, so tests can check that the terminal
    // then sends no reply.
    bool answer_da = true;
    bool answer_size = true;
    GhosttyColorScheme scheme = GHOSTTY_COLOR_SCHEME_DARK;
    // The handle write_pty was last called with; the handle is compared against it.
    GhosttyTerminal seen_terminal = nullptr;
};

// Every callback gets USERDATA as void*. SetUp sets it to the fixture's Events, so this cast only
// holds for terminals set up that way.
Events* ev(void* u) {
    return static_cast<Events*>(u);
}

// Copies exactly len bytes, so invalid UTF-8 reaches the checks unchanged.
std::string str(GhosttyString s) {
    return std::string(reinterpret_cast<const char*>(s.ptr), s.len);
}

void on_write_pty(GhosttyTerminal t, void* u, const uint8_t* d, size_t n) {
    ev(u)->seen_terminal = t;
    ev(u)->replies.append(reinterpret_cast<const char*>(d), n);
}
void on_bell(GhosttyTerminal, void* u) {
    ev(u)->bells++;
}
void on_title(GhosttyTerminal, void* u) {
    ev(u)->titles++;
}
void on_pwd(GhosttyTerminal, void* u) {
    ev(u)->pwds++;
}
// These values come back in the replies: 62;22;52 for the primary query, 1;10;0 for the secondary,
// and the unit id 0xABC as eight hex digits, 00000ABC.
bool on_da(GhosttyTerminal, void* u, GhosttyDeviceAttributes* out) {
    if (!ev(u)->answer_da) return false;
    out->primary.conformance_level = 62;
    out->primary.features[0] = 22;
    out->primary.features[1] = 52;
    out->primary.num_features = 2;
    out->secondary.device_type = 1;
    out->secondary.firmware_version = 10;
    out->secondary.rom_cartridge = 0;
    out->tertiary.unit_id = 0xABC;
    return true;
}
bool on_size(GhosttyTerminal, void* u, GhosttySizeReportSize* out) {
    if (!ev(u)->answer_size) return false;
    *out = GhosttySizeReportSize{24, 80, 9, 18};
    return true;
}
bool on_scheme(GhosttyTerminal, void* u, GhosttyColorScheme* out) {
    *out = ev(u)->scheme;
    return true;
}
void on_clipboard_reply(void* u, const GhosttyClipboardWriteReply* r) {
    // Counts only replies whose size field matches the struct this test knows.
    if (r && r->size == sizeof(GhosttyClipboardWriteReply)) ev(u)->clipboard_replies++;
}
// Records the clipboard letter and decoded data. When the request offers a reply, the reply is
// sent through req->reply with success or denial, as allow_clipboard says, and then counted.
void on_clipboard(GhosttyTerminal, void* u, const GhosttyClipboardWrite* req) {
    ev(u)->clipboard.push_back(std::string(1, char(req->clipboard)) + ":" + str(req->data));
    if (req->reply) {
        GhosttyClipboardWriteReply r{sizeof r,
                                     ev(u)->allow_clipboard ? GHOSTTY_CLIPBOARD_WRITE_SUCCESS
                                                            : GHOSTTY_CLIPBOARD_WRITE_DENIED,
                                     false};
        req->reply(req->reply_userdata, &r);
        on_clipboard_reply(u, &r);
    }
}
void on_progress(GhosttyTerminal, void* u, GhosttyTerminalProgressReport r) {
    ev(u)->progress.emplace_back(int(r.state), int(r.progress));
}
void on_notify(GhosttyTerminal, void* u, GhosttyStrings s) {
    ev(u)->notifications.emplace_back(str(s.title), str(s.body));
}

// Option values travel as const void*, so function pointers are cast. Casting between function and
// object pointers is conditionally supported in C++, and POSIX platforms allow it.
template <typename F>
const void* fn(F f) {
    return reinterpret_cast<const void*>(f);
}

class Callbacks : public ::testing::Test {
  protected:
    void SetUp() override {
        GhosttyTerminal h = t.handle();
        // USERDATA is set to &e before any callback, so every callback that fires reaches this
        // fixture's Events.
        ASSERT_EQ(ghostty_terminal_set(h, GHOSTTY_TERMINAL_OPT_USERDATA, &e), GHOSTTY_SUCCESS);
        const std::pair<GhosttyTerminalOption, const void*> opts[] = {
            {GHOSTTY_TERMINAL_OPT_WRITE_PTY, fn(&on_write_pty)},
            {GHOSTTY_TERMINAL_OPT_BELL, fn(&on_bell)},
            {GHOSTTY_TERMINAL_OPT_TITLE_CHANGED, fn(&on_title)},
            {GHOSTTY_TERMINAL_OPT_PWD_CHANGED, fn(&on_pwd)},
            {GHOSTTY_TERMINAL_OPT_DEVICE_ATTRIBUTES, fn(&on_da)},
            {GHOSTTY_TERMINAL_OPT_SIZE, fn(&on_size)},
            {GHOSTTY_TERMINAL_OPT_COLOR_SCHEME, fn(&on_scheme)},
            {GHOSTTY_TERMINAL_OPT_CLIPBOARD_WRITE, fn(&on_clipboard)},
            {GHOSTTY_TERMINAL_OPT_PROGRESS_REPORT, fn(&on_progress)},
            {GHOSTTY_TERMINAL_OPT_DESKTOP_NOTIFICATION, fn(&on_notify)},
        };
        for (auto [opt, value] : opts)
            ASSERT_EQ(ghostty_terminal_set(h, opt, value), GHOSTTY_SUCCESS);
    }
    // Swapping the collected replies out means each check sees only the bytes written since the
    // last call.
    std::string replies() {
        std::string r;
        r.swap(e.replies);
        return r;
    }
    // Reads the title through the get API; the title callback only counts changes.
    std::string title() {
        GhosttyString s{};
        EXPECT_EQ(ghostty_terminal_get(t.handle(), GHOSTTY_TERMINAL_DATA_TITLE, &s),
                  GHOSTTY_SUCCESS);
        return str(s);
    }

    Term t{80, 24};
    Events e;
};

TEST_F(Callbacks, WritePtyGetsTheTerminalHandle) {
    t.write("\x1b[5n");
    EXPECT_EQ(replies(), "\x1b[0n");
    // write_pty must receive the handle of the terminal that produced the reply.
    EXPECT_EQ(e.seen_terminal, t.handle());
}

TEST_F(Callbacks, DeviceAttributesComeFromTheCallback) {
    t.write("\x1b[c\x1b[>c\x1b[=c");
    EXPECT_EQ(replies(), "\x1b[?62;22;52c\x1b[>1;10;0c\x1bP!|00000ABC\x1b\\");
    e.answer_da = false;
    // With answer_da false, neither query produces a single byte.
    t.write("\x1b[c\x1b[>c");
    EXPECT_EQ(replies(), "");
}

TEST_F(Callbacks, SizeReports) {
    t.write("\x1b[18t\x1b[14t\x1b[16t");
    EXPECT_EQ(replies(), "\x1b[8;24;80t\x1b[4;432;720t\x1b[6;18;9t");
    e.answer_size = false;
    t.write("\x1b[18t");
    EXPECT_EQ(replies(), "");
}

TEST_F(Callbacks, ColorSchemeQuery) {
    t.write("\x1b[?996n");
    // The dark scheme is reported as 1 and the light as 2.
    EXPECT_EQ(replies(), "\x1b[?997;1n");
    e.scheme = GHOSTTY_COLOR_SCHEME_LIGHT;
    t.write("\x1b[?996n");
    EXPECT_EQ(replies(), "\x1b[?997;2n");
}

TEST_F(Callbacks, BellTitleAndPwd) {
    // The literal is split after \x07 so the b is not read as part of the hex escape. Of the three
    // BEL bytes, only the first rings; the other two end OSC strings. So bells is 1, while OSC 0
    // and OSC 2 each count a title change.
    t.write(
        "a\x07"
        "b\x1b]0;first\x07\x1b]2;second\x1b\\\x1b]7;file://host/tmp\x07");
    EXPECT_EQ(e.bells, 1);
    EXPECT_EQ(e.titles, 2);
    EXPECT_EQ(title(), "second");
    EXPECT_EQ(e.pwds, 1);
    GhosttyString pwd{};
    ASSERT_EQ(ghostty_terminal_get(t.handle(), GHOSTTY_TERMINAL_DATA_PWD, &pwd), GHOSTTY_SUCCESS);
    EXPECT_EQ(str(pwd), "file://host/tmp");
    // Only a and b reach the screen; the OSC payloads do not print.
    EXPECT_EQ(t.row(0), "ab");  // none of it printed
}

TEST_F(Callbacks, TitleKeepsInvalidUtf8Bytes) {
    t.write(
        "\x1b]2;a\xff"
        "b\x07");
    EXPECT_EQ(title(),
              "a\xff"
              "b");  // the embedder decides how to repair it
    // 22t pushes the title and 23t pops it, so "other" is set and then replaced by the saved
    // title.
    t.write("\x1b[22t\x1b]2;other\x07\x1b[23t");
    EXPECT_EQ(title(),
              "a\xff"
              "b");  // title stack push and pop
}

TEST_F(Callbacks, Notifications) {
    // OSC 9 gives a body with an empty title. OSC 777 notify splits off the title at the next
    // semicolon and keeps the remaining semicolons in the body.
    t.write("\x1b]9;hello there\x07\x1b]777;notify;Title;Body;with;semicolons\x1b\\");
    ASSERT_EQ(e.notifications.size(), 2u);
    EXPECT_EQ(e.notifications[0], (std::pair<std::string, std::string>{"", "hello there"}));
    EXPECT_EQ(e.notifications[1],
              (std::pair<std::string, std::string>{"Title", "Body;with;semicolons"}));
}

TEST_F(Callbacks, ProgressReports) {
    t.write(
        "\x1b]9;4;1;40\x07\x1b]9;4;3\x07\x1b]9;4;4;10\x07\x1b]9;4;2;100\x07\x1b]9;4;0\x07"
        "\x1b]9;4;9\x07");
    // States sent without a percentage are reported with -1.
    std::vector<std::pair<int, int>> want = {{1, 40}, {3, -1}, {4, 10}, {2, 100}, {0, -1}};
    EXPECT_EQ(e.progress, want);  // state 9 is not a progress state
    // The unknown progress state must not fall through to a plain OSC 9 notification.
    EXPECT_TRUE(e.notifications.empty());
}

TEST_F(Callbacks, ClipboardWriteDecodesAndOffersAReply) {
    // An empty clipboard letter comes out as c, and the request with invalid data is dropped. So
    // two requests arrive, and each offers a reply.
    t.write("\x1b]52;c;aGVsbG8=\x07\x1b]52;;d29ybGQ=\x1b\\\x1b]52;p;!!bad\x07");
    std::vector<std::string> want = {"c:hello", "c:world"};
    EXPECT_EQ(e.clipboard, want);
    EXPECT_EQ(e.clipboard_replies, 2);
}

TEST_F(Callbacks, UnregisteringStopsCalls) {
    // Setting a callback option to nullptr unregisters it.
    ASSERT_EQ(ghostty_terminal_set(t.handle(), GHOSTTY_TERMINAL_OPT_BELL, nullptr),
              GHOSTTY_SUCCESS);
    t.write("\x07");
    EXPECT_EQ(e.bells, 0);
}

TEST(Options, RefusedValues) {
    Term t(10, 3);
    GhosttyTerminal h = t.handle();
    // Each option that needs a value refuses null, and a mode default with 0 is refused even when
    // given by pointer. A zero image storage limit is accepted.
    EXPECT_EQ(ghostty_terminal_set(h, GhosttyTerminalOption(4), nullptr), GHOSTTY_INVALID_VALUE);
    EXPECT_EQ(ghostty_terminal_set(h, GhosttyTerminalOption(999), nullptr), GHOSTTY_INVALID_VALUE);
    EXPECT_EQ(ghostty_terminal_set(h, GHOSTTY_TERMINAL_OPT_SCROLLBACK_MAX_BYTES, nullptr),
              GHOSTTY_INVALID_VALUE);
    EXPECT_EQ(ghostty_terminal_set(h, GHOSTTY_TERMINAL_OPT_CONTINUATION_MAX_BYTES, nullptr),
              GHOSTTY_INVALID_VALUE);
    EXPECT_EQ(ghostty_terminal_set(h, GHOSTTY_TERMINAL_OPT_MODE_DEFAULT, nullptr),
              GHOSTTY_INVALID_VALUE);
    GhosttyTerminalModeConfig zero{0, true};
    EXPECT_EQ(ghostty_terminal_set(h, GHOSTTY_TERMINAL_OPT_MODE_DEFAULT, &zero),
              GHOSTTY_INVALID_VALUE);
    uint64_t limit = 0;
    EXPECT_EQ(ghostty_terminal_set(h, GHOSTTY_TERMINAL_OPT_KITTY_IMAGE_STORAGE_LIMIT, &limit),
              GHOSTTY_SUCCESS);
    EXPECT_EQ(ghostty_terminal_set(nullptr, GHOSTTY_TERMINAL_OPT_BELL, nullptr),
              GHOSTTY_INVALID_VALUE);
    GhosttyTerminal none = nullptr;
    // A failed new leaves the out handle null; resizing to zero columns is refused.
    EXPECT_EQ(ghostty_terminal_new(nullptr, &none, 0, 5), GHOSTTY_INVALID_VALUE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(ghostty_terminal_resize(h, 0, 5, 0, 0), GHOSTTY_INVALID_VALUE);
}

TEST(Options, ContinuationLimitBoundsStrings) {
    Term t(10, 3);
    int titles = 0;
    ghostty_terminal_set(t.handle(), GHOSTTY_TERMINAL_OPT_USERDATA, &titles);
    // The unary + turns the captureless lambda into a function pointer; titles is reached through
    // USERDATA.
    ghostty_terminal_set(t.handle(), GHOSTTY_TERMINAL_OPT_TITLE_CHANGED,
                         fn(+[](GhosttyTerminal, void* u) { (*static_cast<int*>(u))++; }));
    uint64_t limit = 64;
    ASSERT_EQ(ghostty_terminal_set(t.handle(), GHOSTTY_TERMINAL_OPT_CONTINUATION_MAX_BYTES, &limit),
              GHOSTTY_SUCCESS);
    // The 100-byte title is over the 64-byte limit, so it is dropped without a title change.
    // Parsing recovers at the BEL, and "ok" still prints. The 50-byte title fits.
    t.write("\x1b]2;" + std::string(100, 'x') + "\x07ok");
    EXPECT_EQ(titles, 0);
    t.write("\x1b]2;" + std::string(50, 'x') + "\x07");
    EXPECT_EQ(titles, 1);
    EXPECT_EQ(t.row(0), "ok");
}

TEST(Data, MemoryUsageRecord) {
    Term t(80, 24);
    GhosttyTerminalMemoryUsage m{};
    m.size = 100;
    // The size field must equal the struct size; 100 is refused. The sizeof check pins the
    // 112-byte layout.
    EXPECT_EQ(ghostty_terminal_get(t.handle(), GHOSTTY_TERMINAL_DATA_MEMORY_USAGE, &m),
              GHOSTTY_INVALID_VALUE);
    m.size = sizeof m;
    ASSERT_EQ(sizeof m, 112u);
    ASSERT_EQ(ghostty_terminal_get(t.handle(), GHOSTTY_TERMINAL_DATA_MEMORY_USAGE, &m),
              GHOSTTY_SUCCESS);
    // Each screen's resident bytes exceed its 80 × 24 cells.
    EXPECT_GT(m.primary_resident_bytes, 80u * 24u);
    EXPECT_GT(m.alternate_resident_bytes, 80u * 24u);
    EXPECT_EQ(m.primary_image_bytes, 0u);
    uint64_t before = m.primary_resident_bytes;
    // 2000 lines on a 24-row screen push history into scrollback, so primary memory grows past the
    // first page.
    for (int i = 0; i < 2000; i++) t.write("\x1b[32msome coloured history line\x1b[m\r\n");
    ASSERT_EQ(ghostty_terminal_get(t.handle(), GHOSTTY_TERMINAL_DATA_MEMORY_USAGE, &m),
              GHOSTTY_SUCCESS);
    EXPECT_GT(m.primary_resident_bytes, before);
    EXPECT_GE(m.primary_pages, 2u);
}

TEST(Data, PageListCounterMovesOnChange) {
    Term t(10, 3);
    uint64_t a = 0, b = 0, c = 0;
    // Reading the counter twice leaves it unchanged; a write and a resize each move it.
    ghostty_terminal_get(t.handle(), GHOSTTY_TERMINAL_DATA_PAGE_LIST_COUNTER, &a);
    ghostty_terminal_get(t.handle(), GHOSTTY_TERMINAL_DATA_PAGE_LIST_COUNTER, &b);
    EXPECT_EQ(a, b);
    t.write("x");
    ghostty_terminal_get(t.handle(), GHOSTTY_TERMINAL_DATA_PAGE_LIST_COUNTER, &c);
    EXPECT_NE(b, c);
    ghostty_terminal_resize(t.handle(), 12, 3, 0, 0);
    ghostty_terminal_get(t.handle(), GHOSTTY_TERMINAL_DATA_PAGE_LIST_COUNTER, &a);
    EXPECT_NE(a, c);
}

TEST(Data, UnknownKeyAndNullOut) {
    Term t(10, 3);
    uint64_t v;
    // An unknown key and a null out pointer are both refused.
    EXPECT_EQ(ghostty_terminal_get(t.handle(), GhosttyTerminalData(999), &v),
              GHOSTTY_INVALID_VALUE);
    EXPECT_EQ(ghostty_terminal_get(t.handle(), GHOSTTY_TERMINAL_DATA_COLS, nullptr),
              GHOSTTY_INVALID_VALUE);
}

}  // namespace
}  // namespace dera::vt::test
