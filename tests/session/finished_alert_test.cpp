// The Finished alert as the I/O thread raises it: an interactive shell with job control
// runs a command in its own process group; when the command ends, the thread's
// foreground refresh sees the shell come back and applies the rule.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "alert/alert_queue.h"
#include "session/alerts_on.h"
#include "session_harness.h"

namespace dera {
namespace {

using namespace dera::test_support;
using Clock = std::chrono::steady_clock;

std::optional<PendingAlert> pending_alert(uint32_t session_id) {
    AlertState& state = alert_state();
    std::lock_guard lock(state.mutex);
    for (const auto& alert : state.pending) {
        if (alert.session_id == session_id) return alert;
    }
    return std::nullopt;
}

// Reads the client's messages until an Info with the given busy flag arrives.
bool await_busy(AttachedClient& client, bool busy) {
    while (auto message = client.next()) {
        if (const auto* info = std::get_if<proto::Info>(&*message); info && info->busy == busy) {
            return true;
        }
    }
    return false;
}

// The foreground is read again only after output, at most every 200 ms. A command that
// printed nothing while it ran could end unseen on a loaded machine, so this one prints
// once it runs, and then gives the test time to adjust the session before it ends.
constexpr std::string_view kCommandWithOutput = "sh -c 'sleep 0.3; echo running; sleep 3'\n";

std::vector<std::string> interactive_bash() {
    return {"/bin/bash", "--norc", "--noprofile", "-i"};
}

struct FinishedCase {
    std::string name;
    bool typed_during_command;
    bool looking_at_the_end;
    bool expect_alert;
};

TEST(FinishedAlert, ALongCommandThatEndsUnansweredIsTold) {
    const std::vector<FinishedCase> cases = {
        {"nobody answered", false, false, true},
        {"a key was typed meanwhile", true, false, false},
        {"someone is looking", false, true, false},
    };
    for (const FinishedCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        SessionRig rig(interactive_bash());
        ASSERT_TRUE(rig.ok());
        AttachedClient& client = rig.attach();
        rig.start();
        rig.type(kCommandWithOutput);
        ASSERT_TRUE(await_busy(client, true));
        {
            // The command has been running for three minutes as far as the rule goes.
            std::lock_guard lock(rig.session->mutex);
            ASSERT_TRUE(rig.session->command_started.has_value());
            rig.session->command_started = Clock::now() - std::chrono::minutes(3);
            if (tc.typed_during_command) rig.session->last_input = Clock::now();
            if (tc.looking_at_the_end) {
                rig.session->looking_until = Clock::now() + std::chrono::minutes(10);
            }
        }
        ASSERT_TRUE(await_busy(client, false));

        const auto alert = pending_alert(rig.session->id);
        if (tc.expect_alert) {
            ASSERT_TRUE(alert.has_value());
            EXPECT_EQ(alert->kind, AlertKind::Finished);
            EXPECT_EQ(alert->text_a, "sh");
            EXPECT_EQ(alert->text_b.rfind("After 3m ", 0), 0u) << alert->text_b;
        } else {
            EXPECT_FALSE(alert.has_value());
        }
        {
            std::lock_guard lock(rig.session->mutex);
            EXPECT_FALSE(rig.session->command_started.has_value());
        }
        cancel_pending_alerts(rig.session->id);
        rig.request_close();
        EXPECT_TRUE(exited_of(client.until_exited()).has_value());
    }
}

TEST(FinishedAlert, AShortCommandIsNotTold) {
    SessionRig rig(interactive_bash());
    ASSERT_TRUE(rig.ok());
    AttachedClient& client = rig.attach();
    rig.start();
    rig.type(kCommandWithOutput);
    ASSERT_TRUE(await_busy(client, true));
    ASSERT_TRUE(await_busy(client, false));
    EXPECT_FALSE(pending_alert(rig.session->id).has_value());
    rig.request_close();
    EXPECT_TRUE(exited_of(client.until_exited()).has_value());
}

// A job's process group can hold the terminal after its leader has gone. Here dash's
// job control gives the pipeline a group of its own, led by its first command; that
// command ends and is reaped at 2 s, and the rest of the pipeline prints once more a
// second later, before the shell takes the terminal back and prints the last line.
TEST(FinishedAlert, AJobWhoseLeaderEndedFirstKeepsItsName) {
    SessionRig rig(
        sh("set -m; sleep 2 | { sleep 0.3; echo one; sleep 2.7; echo two; sleep 0.5; }; "
           "echo done; exec sleep 30"));
    ASSERT_TRUE(rig.ok());
    AttachedClient& client = rig.attach();
    rig.start();
    std::vector<proto::Info> busy_infos;
    bool ended = false;
    while (auto message = client.next()) {
        const auto* info = std::get_if<proto::Info>(&*message);
        if (info == nullptr) continue;
        if (!info->busy) {
            if (busy_infos.empty()) continue;  // the shell before the pipeline
            ended = true;
            break;
        }
        if (busy_infos.empty()) {
            // The pipeline has run for three minutes as far as the rule goes.
            std::lock_guard lock(rig.session->mutex);
            ASSERT_TRUE(rig.session->command_started.has_value());
            rig.session->command_started = Clock::now() - std::chrono::minutes(3);
        }
        busy_infos.push_back(*info);
    }
    ASSERT_TRUE(ended);
    for (const proto::Info& info : busy_infos) EXPECT_EQ(info.program, "sleep");

    const auto alert = pending_alert(rig.session->id);
    ASSERT_TRUE(alert.has_value());
    EXPECT_EQ(alert->kind, AlertKind::Finished);
    EXPECT_EQ(alert->text_a, "sleep");
    cancel_pending_alerts(rig.session->id);
    rig.request_close();
    EXPECT_TRUE(exited_of(client.until_exited()).has_value());
}

}  // namespace
}  // namespace dera
