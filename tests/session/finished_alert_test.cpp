// The Finished alert as the I/O thread raises it: an interactive shell with job control
// runs a command in its own process group; when the command ends, the thread's
// foreground refresh sees the shell come back and applies the rule.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "alert/alert_queue.h"
#include "files/temp_folder.h"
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

// As far as the Finished rule goes, the job under way has run for three minutes; false
// when the session has not seen it start.
bool age_running_job(Session& session) {
    std::lock_guard lock(session.mutex);
    if (!session.command_started) return false;
    session.command_started = Clock::now() - std::chrono::minutes(3);
    return true;
}

// The session's pending alert is Finished, naming `program`.
void expect_finished_alert(uint32_t session_id, std::string_view program) {
    const auto alert = pending_alert(session_id);
    ASSERT_TRUE(alert.has_value());
    EXPECT_EQ(alert->kind, AlertKind::Finished);
    EXPECT_EQ(alert->text_a, program);
}

// Drops the session's pending alerts, ends it and reads its client to the end.
void end_session(SessionRig& rig, AttachedClient& client) {
    cancel_pending_alerts(rig.session->id);
    rig.request_close();
    EXPECT_TRUE(exited_of(client.until_exited()).has_value());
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

// The Infos of one job: every busy Info from the first on, until the job ends (an Info
// not busy after them); none when the stream stops first. `at_start` runs when the first
// busy Info arrives.
std::optional<std::vector<proto::Info>> one_jobs_infos(AttachedClient& client,
                                                       const std::function<void()>& at_start = {}) {
    std::vector<proto::Info> busy;
    while (auto message = client.next()) {
        const auto* info = std::get_if<proto::Info>(&*message);
        if (info == nullptr) continue;
        if (!info->busy) {
            if (busy.empty()) continue;  // the shell before the job
            return busy;
        }
        if (busy.empty() && at_start) at_start();
        busy.push_back(*info);
    }
    return std::nullopt;
}

// A command that prints once it runs (its start is seen on any machine, however loaded)
// and then gives the test time to adjust the session before it ends.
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
        ASSERT_TRUE(age_running_job(*rig.session));
        {
            std::lock_guard lock(rig.session->mutex);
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
        end_session(rig, client);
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

// Reads the client's messages until Output holding `text` has arrived.
bool await_output(AttachedClient& client, uint32_t id, std::string_view text) {
    std::string seen;
    while (auto message = client.next()) {
        if (const auto* out = std::get_if<proto::Output>(&*message); out && out->id == id) {
            seen.append(out->data.begin(), out->data.end());
            if (seen.find(text) != std::string::npos) return true;
        }
    }
    return false;
}

// A shell that works this long before each command, as a prompt framework's hook does.
std::string prompt_hook(std::chrono::milliseconds work) {
    return "trap 'e=$(( ${EPOCHREALTIME/./} + " + std::to_string(work.count() * 1000) +
           " )); while (( ${EPOCHREALTIME/./} < e )); do :; done' DEBUG\n";
}

// Without compression, nothing but the refreshes themselves wakes the thread.
ServeConfig without_compression() {
    ServeConfig config;
    config.compress = false;
    return config;
}

// A command at the prompt that prints nothing while it runs: the only output is the echo
// of Enter, which comes before the shell has started the job, and with a hook before
// each command the job starts well after it. The job must still be seen, under its own
// name and from its own start, and its end told, whether the line is typed (Enter alone
// after a pause) or pasted whole, each after the shell has been quiet for a while.
TEST(FinishedAlert, ASilentCommandAtThePromptIsTold) {
    struct Case {
        std::string_view command;
        bool enter_apart;
        std::chrono::milliseconds hook{0};
    };
    const Case cases[] = {
        {"sleep 2", true},
        {"sleep 2", false},
        {"sleep 2 | cat", true},
        {"sleep 2; true", false},
        {"sleep 2", true, std::chrono::milliseconds(500)},
        {"sleep 2", false, std::chrono::milliseconds(1200)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + (c.enter_apart ? ", typed" : ", pasted") +
                     ", a hook of " + std::to_string(c.hook.count()) + " ms");
        SessionRig rig(interactive_bash(), without_compression());
        ASSERT_TRUE(rig.ok());
        AttachedClient& client = rig.attach();
        rig.start();
        if (c.hook.count() > 0) rig.type(prompt_hook(c.hook));
        rig.type("echo ready-$((6*7))\n");
        ASSERT_TRUE(await_output(client, rig.session->id, "ready-42"));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (c.enter_apart) {
            rig.type(c.command);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        const auto entered = Clock::now();
        rig.type(c.enter_apart ? std::string("\r") : std::string(c.command) + "\r");

        // Its time runs from its own start, which the hook held back.
        const auto busy_infos = one_jobs_infos(client, [&] {
            {
                std::lock_guard lock(rig.session->mutex);
                ASSERT_TRUE(rig.session->command_started.has_value());
                EXPECT_GE(*rig.session->command_started, entered + c.hook);
            }
            EXPECT_TRUE(age_running_job(*rig.session));
        });
        ASSERT_TRUE(busy_infos.has_value()) << "the job was never seen";
        // Seen between its fork and its exec, it may first bear the shell's name.
        EXPECT_EQ(busy_infos->back().program, "sleep");
        expect_finished_alert(rig.session->id, "sleep");
        end_session(rig, client);
    }
}

// A job whose first process execs its program a while after the shell started it: seen
// first under the name it had before the exec, it is seen again once the name changes,
// without output, and its end is told under its own name. The later exec comes after
// the look that the echo of Enter asks for and the one that follows it.
TEST(FinishedAlert, AJobThatExecsLateIsToldUnderTheNameItEndsWith) {
    for (const char* delay : {"0.3", "0.6"}) {
        SCOPED_TRACE(std::string("exec after ") + delay + " s");
        SessionRig rig(interactive_bash(), without_compression());
        ASSERT_TRUE(rig.ok());
        AttachedClient& client = rig.attach();
        rig.start();
        rig.type("echo ready-$((6*7))\n");
        ASSERT_TRUE(await_output(client, rig.session->id, "ready-42"));
        rig.type(std::string("sh -c 'sleep ") + delay + "; exec sleep 2'\r");
        const auto busy_infos =
            one_jobs_infos(client, [&] { EXPECT_TRUE(age_running_job(*rig.session)); });
        ASSERT_TRUE(busy_infos.has_value());
        std::vector<std::string> programs;
        for (const proto::Info& info : *busy_infos) programs.push_back(info.program);
        ASSERT_FALSE(programs.empty());
        EXPECT_EQ(programs.back(), "sleep") << ::testing::PrintToString(programs);
        expect_finished_alert(rig.session->id, "sleep");
        end_session(rig, client);
    }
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
    const auto busy_infos =
        one_jobs_infos(client, [&] { EXPECT_TRUE(age_running_job(*rig.session)); });
    ASSERT_TRUE(busy_infos.has_value());
    for (const proto::Info& info : *busy_infos) EXPECT_EQ(info.program, "sleep");
    expect_finished_alert(rig.session->id, "sleep");
    end_session(rig, client);
}

// Under the sandbox wrapper the terminal's process group is the wrapper's all along, while
// the jobs inside it come and go on a terminal of its own. Here `script` stands in for
// the wrapper (called through a link named like it): its shell runs `sleep`, then a
// pipeline whose first command has ended and been reaped before the pipeline first prints.
// The pipeline's leader has no name left to read, and it must not be given the name of
// the job before it.
TEST(FinishedAlert, UnderTheWrapperANewJobDoesNotInheritTheLastJobsName) {
    const TempFolder folder;
    const std::string wrapper = folder / "quib";
    ASSERT_EQ(::symlink("/usr/bin/script", wrapper.c_str()), 0);

    SessionRig rig({wrapper, "-q", "-c",
                    "set -m; echo start; sleep 1; true | { sleep 1; echo piped; sleep 1.5; }; "
                    "echo done; exec sleep 30",
                    "/dev/null"});
    ASSERT_TRUE(rig.ok());
    AttachedClient& client = rig.attach();
    rig.start();
    // The names of the jobs, as the busy Infos give them, until the shell is done; between
    // two jobs the shell may be seen at its own work, not busy.
    std::vector<std::string> programs;
    std::string output;
    while (output.find("done") == std::string::npos) {
        auto message = client.next();
        ASSERT_TRUE(message.has_value()) << "the shell never got done: " << output;
        if (const auto* out = std::get_if<proto::Output>(&*message)) {
            output.append(out->data.begin(), out->data.end());
        } else if (const auto* info = std::get_if<proto::Info>(&*message); info && info->busy) {
            if (programs.empty() || programs.back() != info->program) {
                programs.push_back(info->program);
            }
            EXPECT_TRUE(info->sandbox) << info->program;
        }
    }
    // `sleep` is seen; after it, the pipeline under a name of its own (none, once its
    // leader is gone). A job may first show the forked shell's name before its exec.
    const auto first_sleep = std::find(programs.begin(), programs.end(), "sleep");
    ASSERT_NE(first_sleep, programs.end()) << ::testing::PrintToString(programs);
    const auto next_job = std::find_if(first_sleep, programs.end(),
                                       [](const std::string& name) { return name != "sleep"; });
    ASSERT_NE(next_job, programs.end())
        << "the pipeline was never seen: " << ::testing::PrintToString(programs);
    EXPECT_EQ(std::find(next_job, programs.end(), "sleep"), programs.end())
        << ::testing::PrintToString(programs);
    end_session(rig, client);
}

}  // namespace
}  // namespace dera
