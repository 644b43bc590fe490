// Stray reapers: a child handed over unreaped is reaped and leaves the server's set.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "server/server.h"
#include "server/stray_reaper.h"

namespace dera {
namespace {

using namespace std::chrono_literals;

// A child that ends when the pipe's write end is closed.
pid_t child_waiting_on(int read_fd, int write_fd) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(write_fd);
        char byte;
        (void)!::read(read_fd, &byte, 1);
        ::_exit(0);
    }
    return pid;
}

bool in_strays(Server& server, int32_t pid) {
    std::lock_guard lock(server.strays_mutex);
    return server.strays.count(pid) != 0;
}

TEST(StrayReaper, ReapsTheChildAndClearsItFromTheSet) {
    auto server = std::make_shared<Server>(ServeConfig{}, 1);
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    const pid_t pid = child_waiting_on(pipe_fds[0], pipe_fds[1]);
    ASSERT_GT(pid, 0);
    ::close(pipe_fds[0]);

    ASSERT_TRUE(start_stray_reaper(server, pid).ok());
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(in_strays(*server, pid));  // still running: still a stray

    ::close(pipe_fds[1]);  // the child ends
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (in_strays(*server, pid) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(in_strays(*server, pid));
    // Reaped by the reaper: nothing is left to wait for.
    errno = 0;
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(StrayReaper, APidItCannotWaitForLeavesTheSetAndTouchesNoOtherChild) {
    Server server(ServeConfig{}, 1);
    // Another child of this process, ended but not reaped yet.
    const pid_t other = ::fork();
    if (other == 0) ::_exit(7);
    ASSERT_GT(other, 0);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(other), &info, WEXITED | WNOWAIT), 0);

    for (int32_t pid : {static_cast<int32_t>(::getppid()), 0, -1, -static_cast<int32_t>(other)}) {
        {
            std::lock_guard lock(server.strays_mutex);
            server.strays.insert(pid);
        }
        reap_stray(server, pid);
        EXPECT_FALSE(in_strays(server, pid)) << pid;
    }
    // The other child's exit is still there for whoever watches it.
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

}  // namespace
}  // namespace dera
