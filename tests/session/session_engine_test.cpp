// A session end to end: real programs in real ptys, its I/O thread and exit watcher,
// and clients on socket pairs with their writer threads.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

#include "session/pump.h"
#include "session_harness.h"

namespace dera {
namespace {

using namespace dera::test_support;
using Clock = std::chrono::steady_clock;

ServeConfig without_compression() {
    ServeConfig config;
    config.compress = false;
    return config;
}

TEST(SessionOutput, ReachesTwoClientsInTheSameOrder) {
    SessionRig rig(sh("i=0; while [ $i -lt 3000 ]; do echo \"line $i\"; i=$((i+1)); done"));
    ASSERT_TRUE(rig.ok());
    AttachedClient& a = rig.attach();
    AttachedClient& b = rig.attach();
    rig.start();

    const auto got_a = a.until_exited();
    const auto got_b = b.until_exited();
    const std::string text_a = output_text(got_a, rig.session->id);
    EXPECT_EQ(text_a, output_text(got_b, rig.session->id));
    EXPECT_NE(text_a.find("line 0\r\n"), std::string::npos);
    EXPECT_NE(text_a.find("line 2999\r\n"), std::string::npos);
    EXPECT_LT(text_a.find("line 1000\r\n"), text_a.find("line 2000\r\n"));

    ASSERT_TRUE(exited_of(got_a).has_value());
    EXPECT_EQ(exited_of(got_a)->status, 0);
    EXPECT_EQ(exited_of(got_b)->status, 0);
}

struct ExitCase {
    std::string name;
    std::string script;
    int32_t status;
};

TEST(SessionExit, ExitedCarriesTheRawWaitStatus) {
    const std::vector<ExitCase> cases = {
        {"exits with 3", "echo bye; exit 3", 3 << 8},
        {"killed by SIGKILL", "kill -9 $$", 9},
        {"killed by SIGTERM", "kill -15 $$", 15},
        // Closing the terminal just before exiting (as cat does) is not a hang-up.
        {"closes its terminal, then exits", "exec </dev/null >/dev/null 2>&1; sleep 0.05; exit 4",
         4 << 8},
    };
    for (const ExitCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        SessionRig rig(sh(tc.script));
        ASSERT_TRUE(rig.ok());
        AttachedClient& client = rig.attach();
        rig.start();
        const auto got = client.until_exited();
        ASSERT_TRUE(exited_of(got).has_value());
        EXPECT_EQ(exited_of(got)->id, rig.session->id);
        EXPECT_EQ(exited_of(got)->status, tc.status);
        ASSERT_TRUE(rig.wait_gone());
        std::lock_guard lock(rig.session->mutex);
        EXPECT_TRUE(rig.session->exited);
        EXPECT_EQ(rig.session->status, tc.status);
    }
}

TEST(SessionExit, TeardownLeavesTheSessionEndedEmptyAndOnATinyTerminal) {
    SessionRig rig(sh("echo last words"));
    ASSERT_TRUE(rig.ok());
    AttachedClient& client = rig.attach();
    rig.start();
    const auto got = client.until_exited();
    // The last output comes before Exited.
    EXPECT_NE(output_text(got, rig.session->id).find("last words"), std::string::npos);
    ASSERT_TRUE(rig.wait_gone());

    EXPECT_EQ(find_session(*rig.server, rig.session->id), nullptr);
    {
        std::lock_guard lock(rig.server->idle_mutex);
        EXPECT_TRUE(rig.server->idle_since.has_value());  // no session and no client left
    }
    {
        std::lock_guard lock(rig.server->strays_mutex);
        EXPECT_TRUE(rig.server->strays.empty());
    }
    std::lock_guard lock(rig.session->mutex);
    EXPECT_TRUE(rig.session->ended);
    EXPECT_TRUE(rig.session->io_done);
    EXPECT_FALSE(rig.session->pty.valid());
    EXPECT_TRUE(rig.session->clients.empty());
    EXPECT_TRUE(rig.session->attach_pending.empty());
    const std::optional<uint16_t> cols = rig.session->terminal.cols();
    ASSERT_TRUE(cols.has_value());
    EXPECT_EQ(*cols, 1);
}

TEST(SessionInput, TypedInputReachesTheProgram) {
    SessionRig rig(sh("stty -echo; read line; echo \"got:$line\""));
    ASSERT_TRUE(rig.ok());
    AttachedClient& client = rig.attach();
    rig.start();
    rig.type("hello\n");
    const auto got = client.until_exited();
    EXPECT_NE(output_text(got, rig.session->id).find("got:hello"), std::string::npos);
    EXPECT_EQ(exited_of(got)->status, 0);
}

TEST(SessionInput, HeldInputWaitsForTheProgramToLeaveCanonicalMode) {
    // The program looks for waiting input before it leaves canonical mode: there must be
    // none. It then reads one character at a time.
    const std::string script =
        "stty -echo; sleep 0.3; "
        "if read -t 0 _; then echo early; else echo notyet; fi; "
        "stty -icanon min 1; read -r line; echo \"got:$line\"";
    HeldInput held{{'h', 'i', '\n'}, Clock::now() + std::chrono::seconds(20)};
    const auto start = Clock::now();
    SessionRig rig({"/bin/bash", "-c", script}, {}, held);
    ASSERT_TRUE(rig.ok());
    AttachedClient& client = rig.attach();
    rig.start();
    const auto got = client.until_exited();
    const std::string text = output_text(got, rig.session->id);
    EXPECT_NE(text.find("notyet"), std::string::npos) << text;
    EXPECT_NE(text.find("got:hi"), std::string::npos) << text;
    // Released by the mode change, long before its deadline.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));
}

TEST(SessionInput, HeldInputGoesAtItsDeadlineToAProgramThatStaysCanonical) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(700);
    SessionRig rig(sh("stty -echo; read line; echo \"got:$line\""), {},
                   HeldInput{{'o', 'k', '\n'}, deadline});
    ASSERT_TRUE(rig.ok());
    AttachedClient& client = rig.attach();
    rig.start();
    const auto got = client.until_exited();
    EXPECT_NE(output_text(got, rig.session->id).find("got:ok"), std::string::npos);
    EXPECT_GE(Clock::now(), deadline);
}

TEST(SessionStop, AProgramThatIgnoresTheHangUpIsKilledAfterTheGrace) {
    SessionRig rig(sh("trap '' HUP; echo armed; while :; do sleep 0.05; done"));
    ASSERT_TRUE(rig.ok());
    AttachedClient& client = rig.attach();
    rig.start();
    std::string seen;
    while (seen.find("armed") == std::string::npos) {
        auto message = client.next();
        ASSERT_TRUE(message.has_value());
        if (auto* out = std::get_if<proto::Output>(&*message)) {
            seen.append(out->data.begin(), out->data.end());
        }
    }
    const auto asked = Clock::now();
    rig.request_close();
    const auto got = client.until_exited();
    ASSERT_TRUE(exited_of(got).has_value());
    EXPECT_EQ(exited_of(got)->status, SIGKILL);
    EXPECT_GE(Clock::now() - asked, kHangupGrace);
}

TEST(SessionStop, AProgramThatLeavesOnTheHangUpIsNotKilled) {
    SessionRig rig(sh("echo armed; while :; do sleep 0.05; done"));
    ASSERT_TRUE(rig.ok());
    AttachedClient& client = rig.attach();
    rig.start();
    std::string seen;
    while (seen.find("armed") == std::string::npos) {
        auto message = client.next();
        ASSERT_TRUE(message.has_value());
        if (auto* out = std::get_if<proto::Output>(&*message)) {
            seen.append(out->data.begin(), out->data.end());
        }
    }
    rig.request_close();
    const auto got = client.until_exited();
    ASSERT_TRUE(exited_of(got).has_value());
    EXPECT_EQ(exited_of(got)->status, SIGHUP);
}

TEST(SessionInfo, TheFirstRefreshPublishesTheForegroundWithoutAnyOutput) {
    SessionRig rig(sh("sleep 1; true"));
    ASSERT_TRUE(rig.ok());
    AttachedClient& client = rig.attach();
    rig.start();
    const auto got = client.until_exited();
    std::vector<proto::Info> infos;
    for (const auto& message : got) {
        if (const auto* info = std::get_if<proto::Info>(&message)) infos.push_back(*info);
    }
    ASSERT_FALSE(infos.empty());
    EXPECT_EQ(infos.front(), (proto::Info{rig.session->id, "", "/tmp", "sh", false, false}));
    std::lock_guard lock(rig.session->mutex);
    EXPECT_EQ(rig.session->foreground.program, "sh");
}

TEST(SessionExit, AProgramOutlivingTheHangUpGraceIsReapedLaterAndLeavesTheStraySet) {
    // The program lets go of its terminal and ignores the hang-up: the session ends
    // without a status, and the program is reaped once it ends on its own.
    SessionRig rig(sh("trap '' HUP; exec </dev/null >/dev/null 2>&1; sleep 3"));
    ASSERT_TRUE(rig.ok());
    AttachedClient& client = rig.attach();
    rig.start();
    const auto got = client.until_exited();
    ASSERT_TRUE(exited_of(got).has_value());
    EXPECT_EQ(exited_of(got)->status, -1);
    ASSERT_TRUE(rig.wait_gone());
    {
        std::lock_guard lock(rig.server->strays_mutex);
        EXPECT_TRUE(rig.server->strays.contains(rig.session->pid));
    }

    std::unique_lock lock(rig.session->mutex);
    ASSERT_TRUE(
        rig.session->exit_cond.wait_for(lock, kPatience, [&] { return rig.session->exited; }));
    EXPECT_EQ(rig.session->status, 0);
    lock.unlock();
    std::lock_guard strays_lock(rig.server->strays_mutex);
    EXPECT_FALSE(rig.server->strays.contains(rig.session->pid));
}

uint64_t compressed_pages(Session& session) {
    std::lock_guard lock(session.mutex);
    return session.terminal.memory_usage().compressed_pages;
}

// Enough history for several pages, then quiet.
const char* const kHistoryThenQuiet =
    "i=0; while [ $i -lt 20000 ]; do echo \"history line $i with some text\"; i=$((i+1)); "
    "done; sleep 4";

TEST(SessionCompression, AQuietSessionsHistoryIsCompressed) {
    SessionRig rig(sh(kHistoryThenQuiet));
    ASSERT_TRUE(rig.ok());
    rig.start();
    const auto deadline = Clock::now() + kPatience;
    while (compressed_pages(*rig.session) == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GT(compressed_pages(*rig.session), 0u);
    rig.request_close();
    ASSERT_TRUE(rig.wait_gone());
}

TEST(SessionCompression, NeverWithCompressionOff) {
    SessionRig rig(sh(kHistoryThenQuiet), without_compression());
    ASSERT_TRUE(rig.ok());
    AttachedClient& client = rig.attach();
    rig.start();
    // Output ends; the program then sleeps through more than the 2 s of quiet that
    // would start a pass.
    std::string seen;
    while (seen.find("history line 19999") == std::string::npos) {
        auto message = client.next();
        ASSERT_TRUE(message.has_value());
        if (auto* out = std::get_if<proto::Output>(&*message)) {
            seen.append(out->data.begin(), out->data.end());
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(compressed_pages(*rig.session), 0u);
    EXPECT_TRUE(exited_of(client.until_exited()).has_value());
}

// What the kernel counts of the thread of this process named `name`: the processor
// time it used, in clock ticks, and how often it went to sleep of its own accord.
struct ThreadCost {
    long ticks = 0;
    long sleeps = 0;
};

std::optional<ThreadCost> thread_cost(const std::string& name) {
    namespace fs = std::filesystem;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm != name) continue;
        std::string stat;
        std::getline(std::ifstream(task.path() / "stat"), stat);
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::vector<std::string> after_name{std::istream_iterator<std::string>(fields), {}};
        if (after_name.size() < 13) return std::nullopt;
        ThreadCost cost;
        cost.ticks = std::stol(after_name[11]) + std::stol(after_name[12]);  // utime, stime
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:"))
                cost.sleeps = std::stol(line.substr(24));
        }
        return cost;
    }
    return std::nullopt;
}

// What the I/O thread of session `id` cost while the caller slept for `span`.
std::optional<ThreadCost> io_thread_cost_over(uint32_t id, std::chrono::milliseconds span) {
    const std::string name = "dera-s" + std::to_string(id);
    const auto before = thread_cost(name);
    std::this_thread::sleep_for(span);
    const auto after = thread_cost(name);
    if (!before || !after) return std::nullopt;
    return ThreadCost{after->ticks - before->ticks, after->sleeps - before->sleeps};
}

// Reads the client's output until `text` has arrived.
bool await_text(AttachedClient& client, std::string_view text) {
    std::string seen;
    while (auto message = client.next()) {
        if (auto* out = std::get_if<proto::Output>(&*message)) {
            seen.append(out->data.begin(), out->data.end());
            if (seen.find(text) != std::string::npos) return true;
        }
    }
    return false;
}

// The looks at the foreground that output and a typed line start end by themselves: once
// they are over, a quiet session's I/O thread sleeps, and one that prints twice a second
// costs next to nothing. The kernel's counts for the thread, with a wide margin.
TEST(SessionCost, TheIoThreadSleepsWhileNothingHappens) {
    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    {
        SCOPED_TRACE("printed once, then a line typed, then quiet");
        SessionRig rig(sh("echo once; exec sleep 60"), without_compression());
        ASSERT_TRUE(rig.ok());
        AttachedClient& client = rig.attach();
        rig.start();
        ASSERT_TRUE(await_text(client, "once"));
        rig.type("\r");  // echoed by the terminal; nothing reads it
        std::this_thread::sleep_for(kJobStartWatch + std::chrono::milliseconds(500));
        const auto cost = io_thread_cost_over(rig.session->id, std::chrono::milliseconds(1500));
        ASSERT_TRUE(cost);
        EXPECT_LE(cost->sleeps, 2);
        EXPECT_LE(cost->ticks, ticks_per_second / 20);
        rig.request_close();
        ASSERT_TRUE(rig.wait_gone());
    }
    {
        SCOPED_TRACE("printing twice a second");
        SessionRig rig(sh("while :; do echo tick; sleep 0.5; done"), without_compression());
        ASSERT_TRUE(rig.ok());
        AttachedClient& client = rig.attach();
        rig.start();
        ASSERT_TRUE(await_text(client, "tick"));
        const auto cost = io_thread_cost_over(rig.session->id, std::chrono::seconds(3));
        ASSERT_TRUE(cost);
        EXPECT_LE(cost->ticks, 3 * ticks_per_second / 10);
        rig.request_close();
        ASSERT_TRUE(rig.wait_gone());
    }
}

TEST(SessionFreeze, AFrozenSessionsProgramStaysUnreapedUntilTheThaw) {
    SessionRig rig(sh("exit 4"));
    ASSERT_TRUE(rig.ok());
    {
        std::lock_guard lock(rig.session->mutex);
        rig.session->frozen = true;
    }
    AttachedClient& client = rig.attach();
    rig.start();
    {
        std::unique_lock lock(rig.session->mutex);
        ASSERT_TRUE(rig.session->freeze_cond.wait_for(lock, kPatience,
                                                      [&] { return rig.session->io_parked; }));
    }
    // The program has ended but stays waitable: nobody reaps it while frozen.
    siginfo_t info{};
    const auto deadline = Clock::now() + kPatience;
    while (info.si_pid == 0 && Clock::now() < deadline) {
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(rig.session->pid), &info,
                           WEXITED | WNOWAIT | WNOHANG),
                  0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(info.si_pid, rig.session->pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        std::lock_guard lock(rig.session->mutex);
        EXPECT_FALSE(rig.session->exited);
        rig.session->frozen = false;
    }
    rig.session->freeze_cond.notify_all();

    const auto got = client.until_exited();
    ASSERT_TRUE(exited_of(got).has_value());
    EXPECT_EQ(exited_of(got)->status, 4 << 8);
}

// A client that never reads: its output of the session is dropped once past its
// limit, it never holds the session or the other client up, and it gets a snapshot of
// the screen in place of what it lost.
TEST(SessionBackpressure, AClientThatNeverReadsGoesStaleWithoutSlowingAnyone) {
    constexpr size_t kTotal = 4u << 20;
    SessionRig rig(sh("stty -opost; head -c " + std::to_string(kTotal) +
                      " /dev/zero | tr '\\0' x; sleep 0.2"));
    ASSERT_TRUE(rig.ok());
    AttachedClient& reader = rig.attach();
    AttachedClient& sleeper = rig.attach(64 * 1024);
    rig.start();

    const auto got = reader.until_exited();
    EXPECT_EQ(output_text(got, rig.session->id).size(), kTotal);
    ASSERT_TRUE(exited_of(got).has_value());
    ASSERT_TRUE(rig.wait_gone());

    // The sleeper's queue never held much more than its limit plus a frame.
    {
        std::lock_guard lock(sleeper.connection->queue_mutex);
        EXPECT_LE(sleeper.connection->queue.queued_output_bytes, 64 * 1024 + kPtyReadBytes + 13);
    }

    // Now it reads: some early Output, then a fresh snapshot of the screen in place of
    // what it lost, then Exited. It never sees all of the output.
    const auto late = sleeper.until_exited();
    ASSERT_TRUE(exited_of(late).has_value());
    EXPECT_LT(output_text(late, rig.session->id).size(), kTotal);
    std::vector<uint8_t> snapshot;
    size_t first_chunk_at = late.size();
    for (size_t i = 0; i < late.size(); ++i) {
        if (const auto* chunk = std::get_if<proto::Snapshot>(&late[i])) {
            if (chunk->first) {
                snapshot.clear();
                first_chunk_at = i;
            }
            snapshot.insert(snapshot.end(), chunk->chunk.begin(), chunk->chunk.end());
        }
    }
    ASSERT_LT(first_chunk_at, late.size());
    for (size_t i = first_chunk_at; i < late.size(); ++i) {
        EXPECT_FALSE(std::holds_alternative<proto::Output>(late[i]));  // nothing stale after it
    }
    auto screen = decode_snapshot(snapshot);
    ASSERT_TRUE(screen.ok()) << screen.error().text();
    EXPECT_NE(screen_text(*screen).find(std::string(80, 'x')), std::string::npos);
}

}  // namespace
}  // namespace dera
