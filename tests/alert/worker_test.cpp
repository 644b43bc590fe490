/*
 * Tests the alert worker in pieces: the place and title texts, the message composed for each alert
 * kind, the queue that splits due alerts from later ones, the sending pass and the waiting loop.
 * Alerts enter AlertState.pending through queue_alert_in. take_due_alerts moves the due ones out
 * under an hourly cap and records each taken session in recent, which spaces that session's next
 * alert. send_taken_alerts asks a facts hook about each session, composes a message and passes it
 * to injected settings, send and log functions. Most tests use the fixed time T0; only the waiting
 * test runs on steady_clock.
 */
#include "alert/worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "alert/question.h"

#include <string>
#include <thread>
#include <vector>

namespace dera {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Far enough from the clock's start that T0 - 20s, used for past sends, is still a positive time.
const MonoTime T0{seconds(10'000)};

// The aggregate lists the fields in the struct's order (texts, deadline, id, done flag, kind),
// which is not the order of this helper's parameters.
PendingAlert alert(uint32_t id, AlertKind kind, std::string a = "", std::string b = "",
                   bool done_merged = false, MonoTime deadline = T0) {
    return PendingAlert{std::move(a), std::move(b), deadline, id, done_merged, kind};
}

// Home becomes ~ only when cwd is home or continues with a slash, so /home/user is not shortened
// by /home/u. An empty cwd counts as home, and an empty home leaves the path whole.
TEST(AlertWorker, WhereText) {
    struct Case {
        std::string cwd, home, where;
    };
    const Case cases[] = {
        {"/home/u", "/home/u", "~ on box"},
        {"/home/u/x", "/home/u", "~/x on box"},
        {"/home/u/src/app", "/home/u", "~/src/app on box"},
        {"/home/user", "/home/u", "/home/user on box"},  // not at a path boundary
        {"/tmp", "", "/tmp on box"},
        {"", "/home/u", "~ on box"},
        {"/srv", "/home/u", "/srv on box"},
    };
    for (const Case& c : cases) EXPECT_EQ(where_text(c.cwd, c.home, "box"), c.where) << c.cwd;
}

// Going by the cases, leading symbols such as a spinner or ~/ are dropped. A title that only
// repeats the program or its display name (case aside), looks like a user@host prompt, or has no
// letter or digit gives no detail.
TEST(AlertWorker, TitleDetail) {
    struct Case {
        std::string title, program;
        std::optional<std::string> detail;
    };
    const Case cases[] = {
        {"\u280b Building docs", "make", "Building docs"},  // a braille spinner first
        {"~/src/app", "bash", "src/app"},
        {"MAKE", "make", std::nullopt},
        {"codex", "codex", std::nullopt},
        {"Codex", "codex", std::nullopt},  // the display name
        {"u@box: ~", "bash", std::nullopt},
        {"*** --- ...", "bash", std::nullopt},
        {"", "bash", std::nullopt},
        {"  \u00e9t\u00e9 ", "vim", "\u00e9t\u00e9"},
        {"\u2460 one", "x", "\u2460 one"},  // a circled digit (No) counts as a digit
    };
    for (const Case& c : cases) {
        EXPECT_EQ(title_detail(c.title, c.program, agent_display_name(c.program)), c.detail)
            << c.title;
    }
}

// The kind picks the title, tag and priority. Asks gives "needs you", bell, 4. Done gives "is
// done", white_check_mark, 3. Failed gives x, 4. Finished takes its name from the alert's first
// text, with checkered_flag, 3. An Asks alert merged with done is treated as Done unless the
// screen shows a question. With the screen off, neither the question nor the alert's body is used.
// Every message ends with the where line.
TEST(AlertWorker, ComposeByKind) {
    const std::string question_screen = "Plan:\n\n\u276f Apply these 3 edits?\n";
    struct Case {
        const char* name;
        PendingAlert alert;
        SessionFacts facts;
        bool screen;
        std::string title, tag;
        uint8_t priority;
        std::string message;
    };
    const Case cases[] = {
        {"asks with a question on the screen",
         alert(7, AlertKind::Asks, "t", " body "),
         {question_screen, "", "codex", "/home/u/app"},
         true,
         "Codex needs you",
         "bell",
         4,
         "Plan:\nApply these 3 edits?\n~/app on box"},
        {"asks, the notification's body",
         alert(7, AlertKind::Asks, "t", "  Tests passed \n"),
         {"$ ", "", "codex", "/home/u"},
         true,
         "Codex needs you",
         "bell",
         4,
         "Tests passed\n~ on box"},
        {"asks with the screen off",
         alert(7, AlertKind::Asks, "t", "body"),
         {question_screen, "", "codex", "/home/u"},
         false,
         "Codex needs you",
         "bell",
         4,
         "~ on box"},
        {"a bell in a shell",
         alert(7, AlertKind::Asks),
         {"", "", "-bash", "/srv"},
         true,
         "A program needs you",
         "bell",
         4,
         "/srv on box"},
        {"asks merged with done, no question",
         alert(7, AlertKind::Asks, "", "", true),
         {"$ ", "\u280b Building docs", "make", "/home/u"},
         true,
         "make is done",
         "white_check_mark",
         3,
         "Building docs\n~ on box"},
        {"asks merged with done, a question",
         alert(7, AlertKind::Asks, "", "", true),
         {question_screen, "", "aider", "/home/u"},
         true,
         "Aider needs you",
         "bell",
         4,
         "Plan:\nApply these 3 edits?\n~ on box"},
        {"done",
         alert(7, AlertKind::Done, "", "", true),
         {"", "MAKE", "make", "/home/u"},
         true,
         "make is done",
         "white_check_mark",
         3,
         "~ on box"},
        {"failed",
         alert(7, AlertKind::Failed),
         {"", "deploy site", "opencode", "/home/u"},
         true,
         "OpenCode failed",
         "x",
         4,
         "deploy site\n~ on box"},
        {"finished",
         alert(7, AlertKind::Finished, "cargo", " After 3m 0s"),
         {"", "", "bash", "/home/u"},
         true,
         "cargo finished",
         "checkered_flag",
         3,
         " After 3m 0s\n~ on box"},
        {"finished without a duration",
         alert(7, AlertKind::Finished, "cargo", ""),
         {"", "", "bash", "/home/u"},
         true,
         "cargo finished",
         "checkered_flag",
         3,
         "~ on box"},
    };
    // No facts hook is needed, because compose_alert takes the facts directly; 0xab appears in the
    // click link as "ab".
    const AlertWorkerArgs args{"box", "/home/u", {}, 0xab};
    for (const Case& c : cases) {
        const AlertMessage m = compose_alert(c.alert, c.facts, c.screen, args);
        EXPECT_EQ(m.title, c.title) << c.name;
        EXPECT_EQ(m.tag, c.tag) << c.name;
        EXPECT_EQ(m.priority, c.priority) << c.name;
        EXPECT_EQ(m.message, c.message) << c.name;
        EXPECT_EQ(m.click, "rux://session?host=box&daemon=ab&id=7") << c.name;
    }
}

// Both cuts keep limit minus one characters plus an ellipsis. The 900-character body becomes 699 +
// "…". The title, 300 p's plus " needs you" (310 characters, since the unknown program is shown as
// is), becomes 199 p's + "…".
TEST(AlertWorker, LongTextsAreCut) {
    const AlertWorkerArgs args{"box", "", {}, 1};
    std::string body;
    for (int i = 0; i < 900; ++i) body += "\u00e9";
    const AlertMessage m = compose_alert(alert(3, AlertKind::Asks, "", body),
                                         {"", "", std::string(300, 'p'), "/x"}, true, args);
    std::string first;
    for (int i = 0; i < 699; ++i) first += "\u00e9";
    EXPECT_EQ(m.message, first + "\u2026\n/x on box");
    EXPECT_EQ(m.title, std::string(199, 'p') + "\u2026");
}

// At now = T0+10s, alerts 1 and 3 are due and are taken in pending order, while alert 2 (T0+40s)
// stays. Recent entries 30 s old or more are dropped: 9 (T0-20s) goes, 8 (T0-5s, 15 s old) stays,
// and 1 and 3 are appended.
TEST(AlertWorker, TakeSplitsDueFromLaterAndRecordsRecentSends) {
    AlertState state;
    state.pending = {alert(1, AlertKind::Asks, "", "", false, T0 + 10s),
                     alert(2, AlertKind::Done, "", "", true, T0 + 40s),
                     alert(3, AlertKind::Failed, "", "", false, T0 + 10s)};
    state.recent = {{9, T0 - 20s}, {8, T0 - 5s}};

    const TakenAlerts first = take_due_alerts(state, T0 + 10s);
    ASSERT_EQ(first.kept.size(), 2u);
    EXPECT_EQ(first.kept[0].session_id, 1u);
    EXPECT_EQ(first.kept[1].session_id, 3u);
    ASSERT_EQ(state.pending.size(), 1u);
    EXPECT_EQ(state.pending[0].session_id, 2u);
    // Session 9's send is 30 s old by now and gone; the new ones join the end.
    ASSERT_EQ(state.recent.size(), 3u);
    EXPECT_EQ(state.recent[0].session_id, 8u);
    EXPECT_EQ(state.recent[1].session_id, 1u);
    EXPECT_EQ(state.recent[2].taken_at, T0 + 10s);

    // A new alert of session 1 waits for the spacing floor.
    queue_alert_in(state, 0, 1, AlertKind::Asks, "", "", [] { return T0 + 15s; });
    EXPECT_EQ(state.pending.back().deadline, T0 + 40s);
}

// All 35 are due at once. The first 30 in queue order are kept, the other 5 are counted as
// surplus, yet all 35 enter recent.
TEST(AlertWorker, ThirtyAnHour) {
    AlertState state;
    for (uint32_t id = 1; id <= 35; ++id) state.pending.push_back(alert(id, AlertKind::Asks));
    const TakenAlerts first = take_due_alerts(state, T0);
    EXPECT_EQ(first.kept.size(), 30u);
    EXPECT_EQ(first.kept.back().session_id, 30u);
    EXPECT_EQ(first.surplus, 5u);
    EXPECT_EQ(state.recent.size(), 35u);  // capped ones space their sessions too

    // Ten minutes on, the hour's count is still 30, so one more due alert is surplus.
    state.pending.push_back(alert(40, AlertKind::Asks, "", "", false, T0 + 10min));
    const TakenAlerts later = take_due_alerts(state, T0 + 10min);
    EXPECT_THAT(later.kept, IsEmpty());
    EXPECT_EQ(later.surplus, 1u);

    // An hour after the window began a new one starts.
    state.pending.push_back(alert(41, AlertKind::Asks, "", "", false, T0 + 1h));
    // At T0+1h the window restarts from this pass: the count resets and hour_start moves to now.
    const TakenAlerts next_hour = take_due_alerts(state, T0 + 1h);
    EXPECT_EQ(next_hour.kept.size(), 1u);
    EXPECT_EQ(state.hour_count, 1u);
    EXPECT_EQ(state.hour_start, T0 + 1h);
}

// The outside of the worker, recorded.
struct Recorder {
    // Alerts are on, with the screen allowed; resetting this optional stands for alerts turned
    // off.
    std::optional<AlertsConfig> settings = AlertsConfig{"http://h", "t", "", 0, 0, true};
    std::vector<AlertMessage> sent;
    std::vector<std::string> log;
    std::optional<Error> failure;
    std::vector<std::pair<uint32_t, MonoTime>> asked;

    AlertWorkerDeps deps() {
        AlertWorkerDeps d;
        d.settings = [this] { return settings; };
        // Every message is recorded even when failure is set, so a test sees what was attempted
        // and then gets the error back.
        d.send = [this](const AlertsConfig&, const AlertMessage& m) -> Result<void> {
            sent.push_back(m);
            if (failure) return *failure;
            return {};
        };
        d.log = [this](const std::string& line) { log.push_back(line); };
        return d;
    }
    AlertWorkerArgs args() {
        return AlertWorkerArgs{
            "box", "/home/u",
            [this](uint32_t id, MonoTime pass_time) -> std::optional<SessionFacts> {
                asked.emplace_back(id, pass_time);
                if (id == 404) return std::nullopt;  // gone or answered
                return SessionFacts{"", "", "codex", "/home/u"};
            },
            0xab};
    }
};

TEST(AlertWorker, SendsAndLogsEachAlert) {
    Recorder r;
    // Fields: the pass time, the alerts taken, and the surplus count.
    TakenAlerts taken{T0,
                      {alert(1, AlertKind::Asks), alert(404, AlertKind::Asks),
                       alert(2, AlertKind::Done, "", "", true)},
                      2};
    send_taken_alerts(taken, r.args(), r.deps());
    // The surplus line comes first. Session 404 gets no line and no send because its hook returns
    // nothing.
    EXPECT_THAT(r.log, ElementsAre("2 over 30 this hour, not sent", "session 1: Asks, sent",
                                   "session 2: Done, sent"));
    ASSERT_EQ(r.sent.size(), 2u);
    EXPECT_EQ(r.sent[1].title, "Codex is done");
    // The hook learns when the pass began, to drop alerts the user answered since.
    ASSERT_EQ(r.asked.size(), 3u);
    EXPECT_EQ(r.asked[1], std::make_pair(uint32_t{404}, T0));

    r.failure = Error::other("http://h said 403");
    send_taken_alerts({T0, {alert(5, AlertKind::Failed)}, 0}, r.args(), r.deps());
    EXPECT_EQ(r.log.back(), "session 5: Failed, not sent: http://h said 403");
}

// With no settings the pass stops before the facts hook, the sender and the log.
TEST(AlertWorker, AlertsTurnedOffDropEverythingSilently) {
    Recorder r;
    r.settings.reset();
    send_taken_alerts({T0, {alert(1, AlertKind::Asks)}, 0}, r.args(), r.deps());
    EXPECT_THAT(r.sent, IsEmpty());
    EXPECT_THAT(r.log, IsEmpty());
    EXPECT_THAT(r.asked, IsEmpty());
}

// The worker sleeps until the earliest deadline, and a queued alert wakes it. An alert
// delayed past the clock's range waits without troubling the others.
TEST(AlertWorker, WaitsForTheEarliestDeadline) {
    // Alert 99's deadline is the clock's maximum, so it is never due, and the wait must not
    // overflow on it while the other two are served.
    AlertState state;
    state.pending.push_back(alert(99, AlertKind::Asks, "", "", false, MonoTime::max()));
    std::vector<std::pair<uint32_t, std::chrono::steady_clock::duration>> taken;
    const auto start = std::chrono::steady_clock::now();
    // Each pass holds the state's mutex, waits until an alert is due, and takes with the real
    // time. Two passes are expected to take alerts 1 and 2.
    std::thread worker([&] {
        for (int pass = 0; pass < 2; ++pass) {
            std::unique_lock lock(state.mutex);
            wait_for_due_alert(state, lock);
            const auto now = std::chrono::steady_clock::now();
            for (const PendingAlert& a : take_due_alerts(state, now).kept) {
                taken.emplace_back(a.session_id, now - start);
            }
        }
    });
    std::this_thread::sleep_for(50ms);  // the worker waits on an empty queue
    // Queued later-deadline first, so the worker, already waiting, must shorten its wait when the
    // 200 ms alert arrives.
    queue_alert_in(state, 0, 2, AlertKind::Done, "", "", [&] { return start + 600ms; });
    queue_alert_in(state, 0, 1, AlertKind::Asks, "", "", [&] { return start + 200ms; });
    worker.join();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].first, 1u);
    EXPECT_GE(taken[0].second, 200ms);
    EXPECT_LT(taken[0].second, 600ms);
    EXPECT_EQ(taken[1].first, 2u);
    EXPECT_GE(taken[1].second, 600ms);
    ASSERT_EQ(state.pending.size(), 1u);
    EXPECT_EQ(state.pending[0].session_id, 99u);
}

}  // namespace
}  // namespace dera
