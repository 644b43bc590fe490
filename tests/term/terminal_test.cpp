/*
 * Tests that drive a Terminal by writing byte sequences to it with feed, then check what it
 * records in its events box: replies meant for the program, progress and notification state,
 * title, pwd and bell flags. Other tests call the clipboard callback directly and check snapshot
 * moves, applied colours, resize, compression steps and refused options. make builds each terminal
 * with a scrollback of 1 000 000 and fails the test when creation fails.
 */
#include "term/terminal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace dera {
namespace {

Terminal make(uint16_t cols = 80, uint16_t rows = 24) {
    auto t = new_terminal(cols, rows, 1'000'000);
    EXPECT_TRUE(t.ok());
    return std::move(t).value();
}

void feed(Terminal& t, std::string_view bytes) {
    t.write(bytes);
}

// Copies the replies and then clears them, so each check sees only what the last feed produced.
std::string take_replies(Terminal& t) {
    std::string r(t.events->replies.begin(), t.events->replies.end());
    t.events->replies.clear();
    return r;
}

TEST(Terminal, DeviceAttributesDoNotDependOnTheSession) {
    Terminal t = make();
    feed(t, "\x1b[c");
    EXPECT_EQ(take_replies(t), "\x1b[?62;22;52c");
    feed(t, "\x1b[>c");
    EXPECT_EQ(take_replies(t), "\x1b[>1;10;0c");
}

// No reply comes until the box knows a cell size. After that, 14t answers rows × cell height = 30
// × 18 = 540 and cols × cell width = 100 × 9 = 900, and 16t answers the cell itself as 18;9.
TEST(Terminal, SizeReportNeedsCellPixels) {
    Terminal t = make(100, 30);
    feed(t, "\x1b[14t");
    EXPECT_EQ(take_replies(t), "") << "no cell size known yet: unanswered";
    t.events->cell_width = 9;
    t.events->cell_height = 18;
    t.events->cols = 100;
    t.events->rows = 30;
    feed(t, "\x1b[14t");
    EXPECT_EQ(take_replies(t), "\x1b[4;540;900t");
    feed(t, "\x1b[16t");
    EXPECT_EQ(take_replies(t), "\x1b[6;18;9t");
}

// A fresh box answers the dark scheme (1); setting the box's scheme to light makes the same query
// answer 2.
TEST(Terminal, ColorSchemeFollowsTheBox) {
    Terminal t = make();
    feed(t, "\x1b[?996n");
    EXPECT_EQ(take_replies(t), "\x1b[?997;1n");  // dark
    t.events->color_scheme = GHOSTTY_COLOR_SCHEME_LIGHT;
    feed(t, "\x1b[?996n");
    EXPECT_EQ(take_replies(t), "\x1b[?997;2n");
}

// As the cases show, an ended value of 2 means no end, 0 a normal end and 1 an error end. A remove
// gives a normal end only while busy, and pause clears busy. The failure message prints s.seq + 1,
// skipping the leading ESC byte.
TEST(Terminal, ProgressReports) {
    struct Step {
        const char* seq;
        uint8_t busy;
        uint8_t ended;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"set then remove ends normally", {{"\x1b]9;4;1;50\x07", 1, 2}, {"\x1b]9;4;0\x07", 0, 0}}},
        {"remove without a busy report is no end", {{"\x1b]9;4;0\x07", 0, 2}}},
        {"error ends with an error even when idle", {{"\x1b]9;4;2;10\x07", 0, 1}}},
        {"pause clears busy, so a remove after it is no end",
         {{"\x1b]9;4;3\x07", 1, 2}, {"\x1b]9;4;4\x07", 0, 2}, {"\x1b]9;4;0\x07", 0, 2}}},
    };
    for (const auto& c : cases) {
        Terminal t = make();
        for (const auto& s : c.steps) {
            feed(t, s.seq);
            EXPECT_EQ(t.events->progress_busy, s.busy) << c.name << ": " << s.seq + 1;
            EXPECT_EQ(t.events->progress_ended, s.ended) << c.name << ": " << s.seq + 1;
        }
    }
}

TEST(Terminal, NotificationsAreCappedAtEight) {
    Terminal t = make();
    // Nine notifications are sent, but only eight are kept: entry 7 is T7, so the ninth, T8, is
    // dropped.
    for (int i = 0; i < 9; ++i) feed(t, "\x1b]777;notify;T" + std::to_string(i) + ";B\x07");
    ASSERT_EQ(t.events->notifications.size(), 8u);
    EXPECT_EQ(t.events->notifications[7].title, "T7");
    EXPECT_EQ(t.events->notifications[0].body, "B");
    t.events->notifications.clear();  // what the pump does after a write
    // A single-field notification gives an empty title, with the whole text as its body.
    feed(t, "\x1b]9;just a body\x07");
    ASSERT_EQ(t.events->notifications.size(), 1u);
    EXPECT_EQ(t.events->notifications[0].title, "");
    EXPECT_EQ(t.events->notifications[0].body, "just a body");
}

TEST(Terminal, NotificationFieldsAreCutAt4096Bytes) {
    Terminal t = make();
    // 4095 ASCII bytes, then a 2-byte character split by the cut.
    const std::string title = std::string(4095, 'a') + "\xC3\xA9" + std::string(900, 'b');
    feed(t, "\x1b]777;notify;" + title + ";body\x07");
    ASSERT_EQ(t.events->notifications.size(), 1u);
    EXPECT_EQ(t.events->notifications[0].title, std::string(4095, 'a') + "\xEF\xBF\xBD");
}

TEST(Terminal, ClipboardWritesNeedAnAttachedClient) {
    struct Seen {
        int calls = 0;
        GhosttyClipboardWriteReply reply{};
    } seen;
    GhosttyClipboardWrite request{};
    request.size = sizeof request;
    request.reply = [](void* ud, const GhosttyClipboardWriteReply* r) {
        auto* s = static_cast<Seen*>(ud);
        ++s->calls;
        s->reply = *r;
    };
    request.reply_userdata = &seen;

    TermEvents box;
    // With no attached client the write is denied, the reply still reports size 16; with
    // client_attached set it succeeds without remember, and a null box is denied.
    callbacks::on_clipboard_write(nullptr, &box, &request);
    EXPECT_EQ(seen.reply.result, GHOSTTY_CLIPBOARD_WRITE_DENIED);
    EXPECT_EQ(seen.reply.size, 16u);
    box.client_attached = 1;
    callbacks::on_clipboard_write(nullptr, &box, &request);
    EXPECT_EQ(seen.reply.result, GHOSTTY_CLIPBOARD_WRITE_SUCCESS);
    EXPECT_FALSE(seen.reply.remember);
    callbacks::on_clipboard_write(nullptr, nullptr, &request);
    EXPECT_EQ(seen.reply.result, GHOSTTY_CLIPBOARD_WRITE_DENIED) << "no box: denied";
    EXPECT_EQ(seen.calls, 3);
    callbacks::on_clipboard_write(nullptr, &box, nullptr);  // no request: nothing

    // Through the engine: nothing is echoed to the program either way.
    Terminal t = make();
    // The clipboard write through the engine adds no reply bytes for the program.
    feed(t, "\x1b]52;c;aGVsbG8=\x07");
    EXPECT_EQ(take_replies(t), "");
}

TEST(Terminal, TitleAndFlags) {
    Terminal t = make();
    EXPECT_EQ(terminal_title(t), "");
    // The invalid byte 0xFF in the title is replaced by U+FFFD, and each event sets its own flag
    // to 1.
    feed(t, "\x1b]2;build \xFF ok\x07");
    EXPECT_EQ(t.events->title_changed, 1);
    EXPECT_EQ(terminal_title(t), "build \xEF\xBF\xBD ok");
    feed(t, "\x1b]7;file:///tmp\x07");
    EXPECT_EQ(t.events->pwd_changed, 1);
    feed(t, "\x07");
    EXPECT_EQ(t.events->bell, 1);
}

TEST(Terminal, ScreenTextIsTrimmedAndLossy) {
    Terminal t = make(20, 3);
    // Trailing spaces are trimmed; C3 followed by '(' is not valid UTF-8, so the C3 becomes U+FFFD
    // and the '(' is kept.
    feed(t, "hello   \r\nbad \xC3\x28 byte");
    EXPECT_EQ(screen_text(t), "hello\nbad \xEF\xBF\xBD( byte");
}

TEST(Terminal, SnapshotBytesOutliveTheirMovesAndTheTerminal) {
    // The bytes stay in the engine's buffer: a moved snapshot must hand that buffer on
    // (the source left empty, freed once) and stay readable after its terminal is gone.
    SnapshotBytes kept;
    {
        Terminal t = make(20, 3);
        feed(t, "first\r\nsecond");
        auto snapshot = encode_snapshot(t);
        ASSERT_TRUE(snapshot.ok()) << snapshot.error().text();
        SnapshotBytes moved(std::move(*snapshot));
        // The moved-from snapshot is left empty with a null data pointer.
        EXPECT_TRUE(snapshot->empty());
        EXPECT_EQ(snapshot->data(), nullptr);
        ASSERT_FALSE(moved.empty());
        kept = std::move(moved);
        EXPECT_TRUE(moved.empty());
        SnapshotBytes other = std::move(kept);
        kept = std::move(other);  // over an empty one: nothing else to free
    }
    auto decoded = decode_snapshot(kept);
    ASSERT_TRUE(decoded.ok()) << decoded.error().text();
    EXPECT_EQ(screen_text(*decoded), "first\nsecond");
}

TEST(Terminal, ApplyColors) {
    Terminal t = make();
    KeptColors kept;
    std::vector<uint8_t> rgb(56, 7);
    // 56 bytes are refused and nothing is kept; 60 bytes are accepted.
    EXPECT_FALSE(apply_colors(t, kept, false, rgb));
    EXPECT_FALSE(kept.colors.has_value());

    rgb.resize(60);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i);
    EXPECT_TRUE(apply_colors(t, kept, false, rgb));
    ASSERT_TRUE(kept.colors.has_value());
    EXPECT_EQ(kept.colors->size(), 57u);
    EXPECT_EQ((*kept.colors)[56], 56);
    EXPECT_FALSE(kept.dark);
    EXPECT_EQ(t.events->color_scheme, static_cast<uint32_t>(GHOSTTY_COLOR_SCHEME_LIGHT));

    // Colour queries answer from what was applied; entry 200 keeps its default.
    feed(t, "\x1b]10;?\x07");
    // The foreground answer comes from bytes 0, 1, 2 and palette entry 1 from bytes 12, 13, 14;
    // each byte is written twice to form the 16-bit channels.
    EXPECT_EQ(take_replies(t), "\x1b]10;rgb:0000/0101/0202\x07");
    feed(t, "\x1b]4;1;?\x07");
    EXPECT_EQ(take_replies(t), "\x1b]4;1;rgb:0c0c/0d0d/0e0e\x07");
    GhosttyColorRgb defaults[256];
    ghostty_color_palette_default(defaults);
    feed(t, "\x1b]4;200;?\x07");
    char want[64];
    std::snprintf(want, sizeof want, "\x1b]4;200;rgb:%02x%02x/%02x%02x/%02x%02x\x07",
                  defaults[200].r, defaults[200].r, defaults[200].g, defaults[200].g,
                  defaults[200].b, defaults[200].b);
    EXPECT_EQ(take_replies(t), want);
}

TEST(Terminal, ResizeReachesTheEngineAndTheBox) {
    Terminal t = make(80, 24);
    // One resize updates both the engine's columns and the box's size and cell fields, so 14t
    // answers 540;900 with no further setup.
    t.resize(100, 30, 9, 18);
    EXPECT_EQ(t.cols(), std::optional<uint16_t>(100));
    EXPECT_EQ(t.events->cols, 100);
    EXPECT_EQ(t.events->rows, 30);
    EXPECT_EQ(t.events->cell_width, 9u);
    EXPECT_EQ(t.events->cell_height, 18u);
    feed(t, "\x1b[14t");  // the text area in pixels, answered from the box
    EXPECT_EQ(take_replies(t), "\x1b[4;540;900t");
}

// The I/O thread's compression: steps until the pass is complete, then skips the next
// pass while the page-list counter stays where the last pass left it.
TEST(Terminal, CompressionStepsAndThePageListCounter) {
    Terminal t = make(80, 24);
    std::string history;
    for (int i = 0; i < 5000; ++i) history += "history line " + std::to_string(i) + "\r\n";
    feed(t, history);
    const TerminalMemory before = t.memory_usage();
    EXPECT_GT(before.memory, 0u);
    EXPECT_EQ(before.compressed_pages, 0u);

    int steps = 0;
    while (t.compress_step() && steps < 100'000) ++steps;
    EXPECT_LT(steps, 100'000);
    const TerminalMemory after = t.memory_usage();
    EXPECT_GT(after.compressed_pages, 0u);
    EXPECT_LT(after.memory, before.memory);

    const std::optional<uint64_t> counter = t.page_list_counter();
    ASSERT_TRUE(counter.has_value());
    // The counter stays put while nothing is written and changes once more history arrives.
    EXPECT_EQ(t.page_list_counter(), counter);
    feed(t, history);
    EXPECT_NE(t.page_list_counter(), counter);
}

TEST(Terminal, RefusedOptionIsReportedAndTheTerminalKept) {
    Terminal t = make();
    testing::internal::CaptureStderr();
    // Option 99 is refused: set_option prints the option and the code -2 to stderr, and the
    // terminal still takes text afterwards.
    t.set_option(static_cast<GhosttyTerminalOption>(99), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "dera: libghostty-vt refused terminal option 99: -2\n");
    feed(t, "still works");
    EXPECT_EQ(screen_text(t), "still works");
}

}  // namespace
}  // namespace dera
