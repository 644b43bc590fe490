/*
 * Tests the keep-awake logic against FakeTasksApi, covering three things. The first is the pause
 * between passes, taken from an environment value. The second is the rule for when a hold is
 * wanted. The third is the pass loop, which sends PUT to hold and renew and DELETE to let go.
 * Harness drives KeepAwake::pass by hand with times offset from one start, so the minute between
 * renewals passes without waiting, and it collects every log line. methods() reduces the fake's
 * recorded requests to their HTTP verbs. Scripted replies exercise refusals, repeated and
 * recurring errors, retried releases and the unsettled state after an upgrade, and a host that
 * never accepts checks that each pass is bounded.
 */
#include "awake/keep_awake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fake_tasks_api.h"

namespace dera {
namespace {

using test::FakeTasksApi;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Text that isn't a plain run of digits falls back to 10 s: letters, a minus, an empty string, a
// lone plus, trailing space or a non-text byte. A number past 64 bits also falls back. A single
// leading plus is accepted. Numbers that parse but lie outside the usable range are clamped
// instead: 0 to kMinAwakePause, the largest 64-bit value to kMaxAwakePause.
TEST(KeepAwake, PassPauseFromTheEnvironment) {
    const std::pair<const char*, std::chrono::milliseconds> cases[] = {
        {nullptr, 10'000ms},
        {"2500", 2500ms},
        {"+2500", 2500ms},
        {"abc", 10'000ms},
        {"-5", 10'000ms},
        {"", 10'000ms},
        {"+", 10'000ms},
        {"25 ", 10'000ms},
        {"\xff", 10'000ms},
        {"99999999999999999999", 10'000ms},  // more than 64 bits
        // At once would only spin; past the clock's range would overflow.
        {"0", kMinAwakePause},
        {"18446744073709551615", kMaxAwakePause},
    };
    for (const auto& [value, pause] : cases) {
        EXPECT_EQ(awake_pass_pause(value), pause) << (value ? value : "(unset)");
    }
}

// Counts are {sessions, working}, as the failure message prints them. In these cases Auto wants a
// hold once someone is working, Always wants one whenever any session exists, and Off wants none
// even at 3 of 3 working.
TEST(KeepAwake, WhenAHoldIsWanted) {
    struct Case {
        StayAwake setting;
        SessionCounts counts;
        bool wanted;
    };
    const Case cases[] = {
        {StayAwake::Auto, {0, 0}, false},  {StayAwake::Auto, {2, 0}, false},
        {StayAwake::Auto, {2, 1}, true},   {StayAwake::Always, {0, 0}, false},
        {StayAwake::Always, {1, 0}, true}, {StayAwake::Off, {3, 3}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hold_wanted(c.setting, c.counts), c.wanted)
            << static_cast<int>(c.setting) << " " << c.counts.sessions << "/" << c.counts.working;
    }
}

// A pass loop driven by hand, with the log collected.
struct Harness {
    // log is declared before keep_awake, so it already exists when the callback is stored. The
    // third argument, 2 s here, is the value the never-answering test shrinks to 300 ms to bound
    // each pass.
    explicit Harness(const std::string& path)
        : keep_awake(
              path, [this](const std::string& line) { log.push_back(line); }, 2s) {}

    // Passes t0 plus an offset as the current time, so a test fakes elapsed seconds without
    // sleeping.
    void pass(StayAwake setting, SessionCounts counts, std::chrono::seconds at) {
        keep_awake.pass(setting, counts, t0 + at);
    }

    std::vector<std::string> log;
    KeepAwake keep_awake;
    // Taken once when the harness is built; every pass time is an offset from it.
    const MonoTime t0 = std::chrono::steady_clock::now();
};

// Keeps only the bytes before each request's first space, so "PUT /v1/tasks/rux HTTP/1.1..."
// becomes "PUT".
std::vector<std::string> methods(const FakeTasksApi& api) {
    std::vector<std::string> out;
    for (const std::string& request : api.requests())
        out.push_back(request.substr(0, request.find(' ')));
    return out;
}

// At 1 s a PUT holds. At 31 s the hold is 30 s old, so nothing goes. At 61 s it is 60 s old and a
// second PUT renews it with no log line, though the counts changed. At 70 s nobody works, so a
// DELETE lets go.
TEST(KeepAwake, HoldsRenewsEveryMinuteAndLetsGo) {
    FakeTasksApi api;
    Harness h(api.path());
    h.pass(StayAwake::Auto, {2, 0}, 0s);  // nobody working: nothing to hold or let go
    h.pass(StayAwake::Auto, {2, 1}, 1s);
    h.pass(StayAwake::Auto, {2, 1}, 31s);  // younger than a minute: nothing sent
    h.pass(StayAwake::Auto, {3, 3}, 61s);  // renewed, silently
    h.pass(StayAwake::Auto, {3, 0}, 70s);
    h.pass(StayAwake::Auto, {3, 0}, 80s);  // nothing held any more
    EXPECT_THAT(methods(api), ElementsAre("PUT", "PUT", "DELETE"));
    EXPECT_THAT(h.log, ElementsAre("holding this Kestle awake: 1 session working",
                                   "letting this Kestle sleep"));
    EXPECT_FALSE(h.keep_awake.holding());
}

// Renewals are timed from the last PUT, not the first. 60 s renews; 70 s and 119 s are under a
// minute after 60 s; 120 s is exactly a minute later and renews again. Only the first hold is
// logged.
TEST(KeepAwake, EachRenewalWaitsAMinuteFromTheLastOne) {
    FakeTasksApi api;
    Harness h(api.path());
    for (const auto at : {0s, 60s, 70s, 119s, 120s}) h.pass(StayAwake::Auto, {1, 1}, at);
    EXPECT_THAT(methods(api), ElementsAre("PUT", "PUT", "PUT"));  // at 0, 60 and 120 s
    EXPECT_THAT(h.log, ElementsAre("holding this Kestle awake: 1 session working"));
}

// Each case gets a fresh fake and harness, so requests and log lines do not carry over. Auto's
// reason counts working sessions in singular or plural; Always names the setting instead.
TEST(KeepAwake, HoldingReasons) {
    struct Case {
        StayAwake setting;
        SessionCounts counts;
        std::string line;
    };
    const Case cases[] = {
        {StayAwake::Auto, {1, 1}, "holding this Kestle awake: 1 session working"},
        {StayAwake::Auto, {4, 3}, "holding this Kestle awake: 3 sessions working"},
        {StayAwake::Always, {1, 0}, "holding this Kestle awake: always, as Settings says"},
    };
    for (const Case& c : cases) {
        FakeTasksApi api;
        Harness h(api.path());
        h.pass(StayAwake::Always, {0, 0}, 0s);  // no session: nothing held
        h.pass(c.setting, c.counts, 1s);
        h.pass(StayAwake::Off, c.counts, 2s);  // Off lets go even of working sessions
        EXPECT_THAT(methods(api), ElementsAre("PUT", "DELETE"));
        EXPECT_THAT(h.log, ElementsAre(c.line, "letting this Kestle sleep"));
    }
}

// With no socket the connect fails the same way on each of the ten passes. It is logged only once,
// and nothing counts as held.
TEST(KeepAwake, EachDistinctErrorIsLoggedOnce) {
    Harness h("/nonexistent/dera/api.sock");
    for (int i = 0; i < 10; ++i) h.pass(StayAwake::Always, {1, 0}, std::chrono::seconds(i));
    EXPECT_THAT(h.log,
                ElementsAre("the Kestle's Tasks API: No such file or directory (os error 2)"));
    EXPECT_FALSE(h.keep_awake.holding());
}

TEST(KeepAwake, AnErrorRecurringAfterASuccessIsLoggedAgain) {
    FakeTasksApi api;
    // Replies come in script order, one per pass; once the script runs out, the last 200 would
    // repeat.
    api.script({"HTTP/1.1 503 Busy", "HTTP/1.1 503 Busy", "HTTP/1.1 Hm", "HTTP/1.1 201 Created",
                "HTTP/1.1 503 Busy", "HTTP/1.1 200 OK"});
    Harness h(api.path());
    h.pass(StayAwake::Auto, {1, 1}, 0s);
    h.pass(StayAwake::Auto, {1, 1}, 1s);   // the same refusal: not logged again
    h.pass(StayAwake::Auto, {1, 1}, 2s);   // a different error is
    h.pass(StayAwake::Auto, {1, 1}, 3s);   // held
    h.pass(StayAwake::Auto, {1, 1}, 63s);  // the renewal is refused: the hold stays
    h.pass(StayAwake::Auto, {1, 1}, 64s);  // and is tried again at once
    EXPECT_THAT(h.log, ElementsAre("the Kestle's Tasks API refused a hold: HTTP 503",
                                   R"(the Kestle's Tasks API: not an HTTP reply: "HTTP/1.1 Hm")",
                                   "holding this Kestle awake: 1 session working",
                                   "the Kestle's Tasks API refused a hold: HTTP 503"));
    // One request per pass: each failed hold and the refused renewal are retried on the very next
    // pass, not a minute later.
    EXPECT_EQ(api.requests().size(), 6u);
    EXPECT_TRUE(h.keep_awake.holding());
}

// The first 500 is logged and the second, being the same error, is not, so the hold still stands
// at 2 s. The 404 at 3 s counts as let go.
TEST(KeepAwake, AFailedReleaseIsSentAgain) {
    FakeTasksApi api;
    api.script({"HTTP/1.1 200 OK", "HTTP/1.1 500 Oops", "HTTP/1.1 500 Oops", "HTTP/1.1 404 Gone"});
    Harness h(api.path());
    h.pass(StayAwake::Always, {1, 0}, 0s);
    h.pass(StayAwake::Always, {0, 0}, 1s);
    h.pass(StayAwake::Always, {0, 0}, 2s);
    EXPECT_TRUE(h.keep_awake.holding());
    h.pass(StayAwake::Always, {0, 0}, 3s);
    EXPECT_FALSE(h.keep_awake.holding());
    EXPECT_THAT(methods(api), ElementsAre("PUT", "DELETE", "DELETE", "DELETE"));
    EXPECT_THAT(h.log, ElementsAre("holding this Kestle awake: always, as Settings says",
                                   "the Kestle's Tasks API didn't let go: HTTP 500",
                                   "letting this Kestle sleep"));
}

// After an upgrade the task may still be held by the executable that came before: the
// first pass settles it either way, and a failed request leaves it unsettled.
TEST(KeepAwake, AfterAnUpgradeTheFirstPassSettlesAHoldItMayHave) {
    // replies is the fake's script, and passes run one second apart from 0 s. methods, log and
    // holding are what must result.
    struct Case {
        std::string name;
        std::vector<std::string> replies;
        std::vector<std::pair<StayAwake, SessionCounts>> passes;
        std::vector<std::string> methods;
        std::vector<std::string> log;
        bool holding;
    };
    // In the last case the refused PUT leaves the hold unsettled, so the next pass, wanting none,
    // still sends a DELETE and logs the let-go.
    const Case cases[] = {
        {"nobody works any more: let go",
         {"HTTP/1.1 200 OK"},
         {{StayAwake::Auto, {2, 0}}, {StayAwake::Auto, {2, 0}}},
         {"DELETE"},
         {"letting this Kestle sleep"},
         false},
        {"nothing was held: 404 settles it too",
         {"HTTP/1.1 404 Not Found"},
         {{StayAwake::Off, {1, 1}}, {StayAwake::Off, {1, 1}}},
         {"DELETE"},
         {"letting this Kestle sleep"},
         false},
        {"still working: held, and not sent again within the minute",
         {"HTTP/1.1 200 OK"},
         {{StayAwake::Auto, {1, 1}}, {StayAwake::Auto, {1, 1}}},
         {"PUT"},
         {"holding this Kestle awake: 1 session working"},
         true},
        {"a refused release is sent again",
         {"HTTP/1.1 500 Oops", "HTTP/1.1 200 OK"},
         {{StayAwake::Auto, {1, 0}}, {StayAwake::Auto, {1, 0}}, {StayAwake::Auto, {1, 0}}},
         {"DELETE", "DELETE"},
         {"the Kestle's Tasks API didn't let go: HTTP 500", "letting this Kestle sleep"},
         false},
        {"a refused hold is asked again, and then let go",
         {"HTTP/1.1 503 Busy", "HTTP/1.1 200 OK"},
         {{StayAwake::Always, {1, 0}}, {StayAwake::Always, {0, 0}}},
         {"PUT", "DELETE"},
         {"the Kestle's Tasks API refused a hold: HTTP 503", "letting this Kestle sleep"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTasksApi api;
        api.script(c.replies);
        Harness h(api.path());
        // Marks the hold as unknown before the first pass. That pass therefore sends a request to
        // settle it: DELETE when no hold is wanted, PUT when one is, even though nothing was held
        // by this object.
        h.keep_awake.may_hold();
        std::chrono::seconds at{0};
        for (const auto& [setting, counts] : c.passes) {
            h.pass(setting, counts, at);
            at += 1s;
        }
        EXPECT_EQ(methods(api), c.methods);
        EXPECT_EQ(h.log, c.log);
        EXPECT_EQ(h.keep_awake.holding(), c.holding);
    }
}

// NeverAccept keeps the fake's backlog full, so each connect waits until the 300 ms limit. Two
// passes must end well under 5 s, and the error is logged once though both hit it.
TEST(KeepAwake, AHostThatNeverAnswersCostsOneDeadlinePerPass) {
    FakeTasksApi api(FakeTasksApi::Mode::NeverAccept);
    std::vector<std::string> log;
    KeepAwake keep_awake(
        api.path(), [&](const std::string& line) { log.push_back(line); }, 300ms);
    const auto start = std::chrono::steady_clock::now();
    keep_awake.pass(StayAwake::Always, {1, 0}, start);
    // This pass has the same time as the first. The failed hold left nothing held, so it tries
    // again and spends its own deadline rather than waiting a minute.
    keep_awake.pass(StayAwake::Always, {1, 0}, start);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_THAT(
        log, ElementsAre("the Kestle's Tasks API: Resource temporarily unavailable (os error 11)"));
}

}  // namespace
}  // namespace dera
