// What the daemon tells the alert worker and the keep-awake thread about a session.
#include "server/service_hooks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "session_harness.h"

namespace dera {
namespace {

using namespace dera::test_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Asks the hook until the session's screen shows `text`.
std::optional<SessionFacts> facts_showing(SessionRig& rig, const std::string& text) {
    // Polls every 20 ms until kPatience runs out. A result counts only when the screen holds
    // `text` and a program name is already set, since the screen can be ready before the
    // foreground is known.
    const auto until = Clock::now() + kPatience;
    while (Clock::now() < until) {
        auto facts = alert_screen_info(rig.server, rig.session->id, Clock::now());
        if (facts && facts->screen.find(text) != std::string::npos && !facts->program.empty()) {
            return facts;
        }
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

TEST(AlertScreenInfo, TheSessionsScreenAndPublishedForeground) {
    // The shell sets the title through an OSC 0 sequence, prints the prompt, then sleeps so the
    // screen stays up while it is read.
    SessionRig rig(sh("printf '\\033]0;my title\\a'; echo 'Apply these 3 edits?'; sleep 20; :"));
    ASSERT_TRUE(rig.ok());
    rig.start();
    const auto facts = facts_showing(rig, "Apply these 3 edits?");
    ASSERT_TRUE(facts.has_value());
    // The text must sit at the very start of the returned screen.
    EXPECT_EQ(facts->screen.find("Apply these 3 edits?"), 0u) << facts->screen;
    EXPECT_EQ(facts->title, "my title");
    EXPECT_EQ(facts->program, "sh");
    EXPECT_EQ(facts->cwd, "/tmp");

    // Nobody to tell: the session is looked at, or the user typed after the worker took
    // the alert, or there is no such session or daemon.
    const MonoTime pass_time = Clock::now();
    {
        std::lock_guard lock(rig.session->mutex);
        // Input from before the pass time means the user has not answered the alert, so facts are
        // still returned.
        rig.session->last_input = pass_time - 1s;  // typed before: the alert stands
    }
    EXPECT_TRUE(alert_screen_info(rig.server, rig.session->id, pass_time).has_value());
    {
        std::lock_guard lock(rig.session->mutex);
        // Input 1 ms after the pass time counts as the user's answer, so nothing is returned.
        rig.session->last_input = pass_time + 1ms;
    }
    EXPECT_FALSE(alert_screen_info(rig.server, rig.session->id, pass_time).has_value());
    {
        std::lock_guard lock(rig.session->mutex);
        rig.session->last_input.reset();
        // While the session is looked at, nothing is returned even with no recent input.
        rig.session->looking_until = Clock::now() + 1min;
    }
    EXPECT_FALSE(alert_screen_info(rig.server, rig.session->id, pass_time).has_value());
    EXPECT_FALSE(alert_screen_info(rig.server, rig.session->id + 1, pass_time).has_value());
    // A weak_ptr with no server behind it yields nothing.
    EXPECT_FALSE(alert_screen_info(std::weak_ptr<Server>(), rig.session->id, pass_time));

    rig.request_close();
    ASSERT_TRUE(rig.wait_gone());
    EXPECT_FALSE(alert_screen_info(rig.server, rig.session->id, Clock::now()).has_value());
}

TEST(KeepAwakeCounts, WhichSessionsAreWorking) {
    struct Case {
        const char* name;
        bool exited;
        bool progress_busy;
        bool busy;
        std::optional<std::chrono::seconds> output_ago;
        bool working;
    };
    // Working means not exited and either a busy progress report, or a busy foreground with output
    // that is recent enough. 30 s ago counts, 61 s does not, and a time in the future counts.
    // Without any output, busy alone does not count. Exited overrides every other field.
    const Case cases[] = {
        {"busy, printed 30 s ago", false, false, true, 30s, true},
        {"busy, printed 61 s ago", false, false, true, 61s, false},
        {"busy, printed in the future", false, false, true, -5s, true},
        {"busy, never printed", false, false, true, std::nullopt, false},
        {"idle, printed just now", false, false, false, 0s, false},
        {"a busy progress report", false, true, false, std::nullopt, true},
        {"exited", true, true, true, 0s, false},
    };
    // The rig is never started. Each case sets the session's fields directly under its mutex and
    // asks session_is_working with the same `now`.
    SessionRig rig(sh("sleep 20"));
    ASSERT_TRUE(rig.ok());
    for (const Case& c : cases) {
        const MonoTime now = Clock::now();
        std::lock_guard lock(rig.session->mutex);
        rig.session->exited = c.exited;
        rig.session->terminal.events->progress_busy = c.progress_busy;
        rig.session->foreground.busy = c.busy;
        rig.session->last_output.reset();
        if (c.output_ago) rig.session->last_output = now - *c.output_ago;
        EXPECT_EQ(session_is_working(*rig.session, now), c.working) << c.name;
    }
    {
        // Left not exited and with a busy progress report, so count_sessions finds one session,
        // and that one working.
        std::lock_guard lock(rig.session->mutex);
        rig.session->exited = false;
        rig.session->terminal.events->progress_busy = true;
    }
    const SessionCounts counts = count_sessions(*rig.server);
    EXPECT_EQ(counts.sessions, 1u);
    EXPECT_EQ(counts.working, 1u);
}

}  // namespace
}  // namespace dera
