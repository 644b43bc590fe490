// Threads that make ptys and pipes while other threads start children: no child may
// inherit a descriptor another thread has just made.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pty/pty_child.h"
#include "pty/spawn.h"

namespace dera {
namespace {

using namespace dera::test_support;

constexpr int kSpawners = 2;
constexpr int kPlainStarters = 2;
constexpr int kPipeMakers = 2;
constexpr int kStartsPerThread = 25;
constexpr const char* kListOwnDescriptors = "ls -1 /proc/$$/fd; :";
constexpr const char* kOnlyStdio = "0\n1\n2\n";

// Descriptors the test process inherited from whoever started it are not this test's
// business: mark them all close-on-exec first.
void mark_inherited_descriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    ASSERT_NE(dir, nullptr);
    while (dirent* entry = ::readdir(dir)) {
        int fd = std::atoi(entry->d_name);
        if (fd > 2) set_cloexec(fd);
    }
    ::closedir(dir);
}

// A session's program: a shell in a pty listing its own descriptor table.
std::string list_from_pty_child() {
    const std::vector<std::string> argv = {"sh", "-c", kListOwnDescriptors};
    const std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    auto child = spawn_in_pty("/bin/sh", argv, env, "/", {80, 24, 0, 0});
    if (!child) return "spawn failed: " + child.error().text();
    std::string out = read_until_hangup(child->master.get());
    if (reap(child->pid) != 0) out += " (failed)";
    return out;
}

// A child started the way the upgrade's check starts one: forked under the descriptor lock,
// closing nothing itself, with only its output redirected.
std::string list_from_plain_child() {
    auto out = pipe_cloexec();
    if (!out) return "pipe failed: " + out.error().text();
    const char* argv[] = {"sh", "-c", kListOwnDescriptors, nullptr};
    pid_t pid;
    {
        std::lock_guard lock(fd_mutex);
        pid = ::fork();
        if (pid == 0) {
            ::dup2(out->write_end.get(), 1);
            ::execv("/bin/sh", const_cast<char**>(argv));
            ::_exit(127);
        }
    }
    if (pid < 0) return "fork failed";
    out->write_end.reset();
    std::string listing;
    char buf[512];
    ssize_t n;
    while ((n = ::read(out->read_end.get(), buf, sizeof buf)) > 0) listing.append(buf, n);
    if (reap(pid) != 0) listing += " (failed)";
    return listing;
}

TEST(SpawnInPtyConcurrent, NoChildInheritsAnotherThreadsDescriptors) {
    mark_inherited_descriptors();
    std::atomic<bool> stop{false};
    std::vector<std::thread> pipe_makers;
    for (int i = 0; i < kPipeMakers; ++i) {
        pipe_makers.emplace_back([&stop] {
            while (!stop.load()) {
                auto ends = pipe_cloexec();
                if (!ends) ADD_FAILURE() << ends.error().text();
            }
        });
    }

    std::vector<std::vector<std::string>> listings(kSpawners + kPlainStarters);
    std::vector<std::thread> starters;
    for (int i = 0; i < kSpawners + kPlainStarters; ++i) {
        starters.emplace_back([&listings, i] {
            for (int n = 0; n < kStartsPerThread; ++n) {
                listings[i].push_back(i < kSpawners ? list_from_pty_child()
                                                    : list_from_plain_child());
            }
        });
    }
    for (auto& t : starters) t.join();
    stop = true;
    for (auto& t : pipe_makers) t.join();

    for (const auto& per_thread : listings) {
        for (const auto& listing : per_thread) EXPECT_EQ(listing, kOnlyStdio);
    }
}

}  // namespace
}  // namespace dera
