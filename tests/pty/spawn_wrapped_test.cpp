// The C library's calls that a child makes between fork and exec (close, dup2, sigaction,
// ...) wrapped, as a sanitizer wraps them, by wrappers that never return in a forked child:
// what a sanitizer's wrapper does when another thread held one of its locks at the fork.
// A program must start all the same.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "pty/pty_child.h"
#include "pty/spawn.h"

namespace {

// While set, children of this process stall in the wrapped calls.
std::atomic<pid_t> stall_children_of{0};

void stall_if_a_child() {
    const pid_t parent = stall_children_of.load();
    if (parent == 0 || ::syscall(SYS_getpid) == parent) return;
    for (;;) ::syscall(SYS_pause);
}

template <typename Fn>
Fn next_definition(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

// Each wrapper stalls in a child, else hands the call on to the definition it hides.
#define DERA_WRAP(ret, name, params, args, ...)                         \
    extern "C" ret name params __VA_ARGS__ {                            \
        stall_if_a_child();                                             \
        static const auto next = next_definition<ret(*) params>(#name); \
        return next args;                                               \
    }

DERA_WRAP(int, sigaction,
          (int sig, const struct sigaction* __restrict act, struct sigaction* __restrict old),
          (sig, act, old), noexcept)
DERA_WRAP(int, sigprocmask, (int how, const sigset_t* __restrict set, sigset_t* __restrict old),
          (how, set, old), noexcept)
DERA_WRAP(int, pthread_sigmask, (int how, const sigset_t* __restrict set, sigset_t* __restrict old),
          (how, set, old), noexcept)
DERA_WRAP(int, close, (int fd), (fd))
DERA_WRAP(int, dup2, (int from, int to), (from, to), noexcept)
DERA_WRAP(int, dup3, (int from, int to, int flags), (from, to, flags), noexcept)
DERA_WRAP(pid_t, setsid, (), (), noexcept)
DERA_WRAP(int, chdir, (const char* path), (path), noexcept)
DERA_WRAP(int, execve, (const char* path, char* const argv[], char* const envp[]),
          (path, argv, envp), noexcept)
DERA_WRAP(ssize_t, write, (int fd, const void* buf, size_t n), (fd, buf, n))

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    stall_if_a_child();
    va_list rest;
    va_start(rest, request);
    void* arg = va_arg(rest, void*);
    va_end(rest);
    static const auto next = next_definition<int (*)(int, unsigned long, ...)>("ioctl");
    return next(fd, request, arg);
}

namespace dera {
namespace {

using namespace dera::test_support;

constexpr auto kStartPatience = std::chrono::seconds(20);

// Every child of this process, whatever thread started it.
std::vector<pid_t> own_children() {
    std::vector<pid_t> children;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream list(task.path() / "children");
        pid_t pid;
        while (list >> pid) children.push_back(pid);
    }
    return children;
}

TEST(SpawnInPtyWrapped, TheProgramStartsThoughTheLibrarysCallsWouldStallTheChild) {
    stall_children_of.store(::getpid());
    auto outcome = std::async(std::launch::async, [] {
        const std::vector<std::string> argv = {"sh", "-c", "echo started"};
        const std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
        auto child = spawn_in_pty("/bin/sh", argv, env, "/", {80, 24, 0, 0});
        if (!child) return std::string("spawn failed");
        std::string got = read_until_hangup(child->master.get());
        if (reap(child->pid) != 0) got += " (failed)";
        return got;
    });

    const bool finished = outcome.wait_for(kStartPatience) == std::future_status::ready;
    // Frees the starter when the child stalled: it would never exec by itself.
    if (!finished) {
        for (pid_t pid : own_children()) ::kill(pid, SIGKILL);
    }
    const std::string got = outcome.get();
    stall_children_of.store(0);
    EXPECT_TRUE(finished) << "the child stalled before its exec";
    EXPECT_EQ(got, "started\n");
}

}  // namespace
}  // namespace dera
