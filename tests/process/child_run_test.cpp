// Short-lived children run to their end: their input and outputs, the deadline that
// kills a whole group, the caps on output, and the registry an upgrade reads before it
// execs.
#include "process/child_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/descriptors.h"

namespace dera {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Long enough for a loaded machine; a passing test never waits this long.
constexpr auto kPatience = 20s;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// A process's state letter from /proc, or "gone".
std::string process_state(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return "gone";
    return stat.substr(stat.rfind(')') + 2, 1);
}

// Waits until `pid` is gone or a zombie (of someone else: not ours to reap).
bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    for (;;) {
        const std::string state = process_state(pid);
        if (state == "gone" || state == "Z") return true;
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(10ms);
    }
}

ChildSpec shell(const std::vector<std::string>& argv, std::chrono::milliseconds deadline = 10s) {
    ChildSpec spec;
    spec.program = "/bin/sh";
    spec.argv = argv;
    spec.deadline = deadline;
    return spec;
}

TEST(RunChild, InputAndOutputs) {
    char name[] = "/tmp/dera-child-input-XXXXXX";
    const int file = ::mkstemp(name);
    ASSERT_GE(file, 0);
    ::unlink(name);
    ASSERT_EQ(::write(file, "from a file", 11), 11);
    ASSERT_EQ(::lseek(file, 0, SEEK_SET), 0);
    const std::string big(300'000, 'i');  // more than a pipe holds: written as it is read

    struct Case {
        const char* what;
        std::vector<std::string> argv;
        std::string_view input;
        int input_fd;
        bool merge;
        std::string out, err;
        int exit_code;
    };
    const std::vector<std::string> cat = {"sh", "-c", "cat; echo warned >&2; exit 3"};
    const Case cases[] = {
        {"bytes", cat, "typed", -1, false, "typed", "warned\n", 3},
        {"a descriptor", cat, "", file, false, "from a file", "warned\n", 3},
        {"nothing", cat, "", -1, false, "", "warned\n", 3},
        {"merged",
         {"sh", "-c", "echo one; echo two >&2; echo three"},
         "",
         -1,
         true,
         "one\ntwo\nthree\n",
         "",
         0},
        {"more than a pipe's worth", {"sh", "-c", "wc -c"}, big, -1, false, "300000\n", "", 0},
    };
    for (const auto& c : cases) {
        ChildSpec spec = shell(c.argv);
        spec.input = c.input;
        spec.input_fd = c.input_fd;
        spec.merge_stderr = c.merge;
        auto run = run_child(spec);
        ASSERT_TRUE(run) << c.what << ": " << run.error().text();
        EXPECT_FALSE(run->timed_out) << c.what;
        EXPECT_FALSE(run->wait_failed) << c.what;
        EXPECT_EQ(run->out, c.out) << c.what;
        EXPECT_EQ(run->err, c.err) << c.what;
        EXPECT_TRUE(WIFEXITED(run->wait_status)) << c.what;
        EXPECT_EQ(WEXITSTATUS(run->wait_status), c.exit_code) << c.what;
    }
    // The caller's descriptor stays open; the child read through a duplicate.
    EXPECT_GE(::fcntl(file, F_GETFD), 0);
    EXPECT_EQ(::lseek(file, 0, SEEK_CUR), 11);
    ::close(file);
    EXPECT_TRUE(unreaped_children().empty());
}

TEST(RunChild, WhatCannotStart) {
    struct Case {
        const char* what;
        std::string program;
        bool search;
        std::vector<std::string> argv;
        std::string error;
    };
    const Case cases[] = {
        {"a name without the search",
         "sh",
         false,
         {"sh"},
         "No such file or directory (os error 2)"},
        {"a missing program",
         "/nonexistent/x",
         false,
         {"x"},
         "No such file or directory (os error 2)"},
        {"a name not on PATH",
         "dera-no-such-program",
         true,
         {"x"},
         "No such file or directory (os error 2)"},
        {"a NUL in the path", std::string("/bin/sh\0x", 9), false, {"sh"}, "a NUL in the path"},
        {"a NUL in an argument",
         "/bin/sh",
         false,
         {"sh", std::string("-c\0x", 4)},
         "a NUL in an argument"},
    };
    for (const auto& c : cases) {
        ChildSpec spec = shell(c.argv);
        spec.program = c.program;
        spec.search_path = c.search;
        auto run = run_child(spec);
        ASSERT_FALSE(run) << c.what;
        EXPECT_EQ(run.error().text(), c.error) << c.what;
    }
    ChildSpec found = shell({"sh", "-c", "exit 0"});
    found.program = "sh";
    found.search_path = true;
    EXPECT_TRUE(run_child(found));
}

// At the deadline the whole group goes, whatever the child started; the run tells when
// it ended and never waits past the deadline for long.
TEST(RunChild, TheDeadlineKillsTheGroup) {
    char dir_template[] = "/tmp/dera-child-XXXXXX";
    const std::string dir = ::mkdtemp(dir_template);
    const std::string pid_file = dir + "/pid";
    struct Case {
        const char* what;
        std::string script;
        bool until_output_ends;
        bool timed_out;
    };
    const Case cases[] = {
        {"runs on", "sleep 30 & echo $! > " + pid_file + "; wait", false, true},
        // It exits, but what it started holds its output.
        {"a child holds the output", "sleep 30 & echo $! > " + pid_file, true, true},
        {"a child holds the output, not waited for", "sleep 30 & echo $! > " + pid_file, false,
         false},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(pid_file);
        ChildSpec spec = shell({"sh", "-c", c.script}, 3s);
        spec.until_output_ends = c.until_output_ends;
        const auto start = Clock::now();
        auto run = run_child(spec);
        ASSERT_TRUE(run) << c.what;
        EXPECT_EQ(run->timed_out, c.timed_out) << c.what;
        EXPECT_LT(Clock::now() - start, 5s) << c.what;
        const std::string grandchild = read_file(pid_file);
        ASSERT_FALSE(grandchild.empty()) << c.what;
        const pid_t pid = std::stoi(grandchild);
        if (c.timed_out) {
            EXPECT_TRUE(ends_within(pid, kPatience)) << c.what;
        } else {
            ::kill(pid, SIGKILL);  // left running by design: not the run's to stop
        }
    }
    std::filesystem::remove_all(dir);
    EXPECT_TRUE(unreaped_children().empty());
}

TEST(RunChild, OutputIsCapped) {
    // Kept up to the cap, the rest dropped; or the child stopped once past it.
    ChildSpec spec = shell({"sh", "-c", "head -c 10000 /dev/zero | tr '\\0' x; exit 5"});
    spec.max_output = 4096;
    auto run = run_child(spec);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->out, std::string(4096, 'x'));
    EXPECT_TRUE(run->past_max);
    EXPECT_EQ(WEXITSTATUS(run->wait_status), 5);

    ChildSpec exact = shell({"sh", "-c", "head -c 4096 /dev/zero | tr '\\0' x"});
    exact.max_output = 4096;
    exact.stop_past_max = true;
    run = run_child(exact);
    ASSERT_TRUE(run);
    EXPECT_FALSE(run->past_max);
    EXPECT_EQ(run->out.size(), 4096u);

    ChildSpec endless = shell({"sh", "-c", "yes"}, 60s);
    endless.max_output = 4096;
    endless.stop_past_max = true;
    const auto start = Clock::now();
    run = run_child(endless);
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->past_max);
    EXPECT_FALSE(run->timed_out);
    EXPECT_EQ(run->out.size(), 4096u);
    EXPECT_LT(Clock::now() - start, kPatience);
    EXPECT_TRUE(unreaped_children().empty());
}

// A run in flight is listed until it is reaped. Stopping the children not kept (as an
// upgrade does before its exec) ends such a run at once and leaves no zombie; a kept one
// runs on.
TEST(ChildRegistry, ListsRunsInFlightAndStopsThoseNotKept) {
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "kept" : "not kept");
        // One not kept would run far longer than the test waits.
        auto running = std::async(std::launch::async, [keep] {
            return run_child(shell({"sh", "-c", keep ? "sleep 1; exit 4" : "sleep 60"}, 120s));
        });
        std::vector<pid_t> listed;
        const auto until = Clock::now() + kPatience;
        while ((listed = unreaped_children()).empty() && Clock::now() < until) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_EQ(listed.size(), 1u);
        const pid_t pid = listed[0];
        {
            std::lock_guard lock(fd_mutex);
            stop_children_except(keep ? listed : std::vector<pid_t>{});
        }
        ASSERT_EQ(running.wait_for(kPatience), std::future_status::ready);
        auto run = running.get();
        ASSERT_TRUE(run);
        if (keep) {
            EXPECT_FALSE(run->wait_failed);
            EXPECT_EQ(WEXITSTATUS(run->wait_status), 4);
        } else {
            ASSERT_TRUE(run->wait_failed);
            EXPECT_FALSE(run->timed_out);
        }
        // Reaped either way: no longer a child of this process.
        EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
        EXPECT_TRUE(unreaped_children().empty());
    }
}

TEST(WaitStatusText, EveryEnd) {
    EXPECT_EQ(wait_status_text(3 << 8), "exit status: 3");
    EXPECT_EQ(wait_status_text(SIGKILL), "signal: 9 (SIGKILL)");
    EXPECT_EQ(wait_status_text(SIGABRT | 0x80), "signal: 6 (SIGABRT) (core dumped)");
}

}  // namespace
}  // namespace dera
