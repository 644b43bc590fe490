// `dera bridge` on a socket nobody serves yet: it starts a real daemon and relays to it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/test_client.h"
#include "support/serving_process.h"
#include "util/fd.h"
#include "util/helpers.h"

extern char** environ;

namespace dera::e2e {
namespace {

using namespace std::chrono_literals;
using test_support::is_running;
using test_support::server_pid;

const std::string kMarker("\0dera-bridge\0", 13);

// Reads from `fd` until `want` bytes have come, the end, or `deadline`.
std::string read_until(int fd, size_t want, std::chrono::steady_clock::time_point deadline) {
    std::string got;
    while (got.size() < want) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[64];
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - got.size()));
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// A daemon started on demand must not keep the bridge waiting: the bridge reads what the
// starting daemon says on stderr until the end, so any descriptor of that pipe the daemon
// kept open (one not close-on-exec, say) would hold the bridge until the daemon left on
// idle, and the client would see nothing for seconds and then a failure. So the marker
// must come while the daemon it started still serves the socket.
TEST(BridgeStart, StartsARealDaemonAndAnswersWhileItRuns) {
    char tmpl[] = "/tmp/dera-bridge-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string folder = tmpl;
    const std::string socket = folder + "/d.sock";

    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    UniqueFd in_read(in[0]), in_write(in[1]), out_read(out[0]), out_write(out[1]);
    UniqueFd null_dev(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(null_dev);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, null_dev.get(), 2);
    std::vector<std::string> args = {dera_executable(), "bridge", "--socket", socket};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t bridge = -1;
    const int rc = ::posix_spawn(&bridge, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0);
    in_read.reset();
    out_write.reset();

    const auto started = std::chrono::steady_clock::now();
    const std::string got = read_until(out_read.get(), kMarker.size(), started + kPatience);
    EXPECT_EQ(got, kMarker) << "after "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - started)
                                   .count()
                            << " ms";

    // The daemon it started serves the socket still; it goes with the test.
    const pid_t daemon = server_pid(socket);
    EXPECT_GT(daemon, 0) << "no daemon serves the socket once the marker has come";
    EXPECT_NE(daemon, bridge);
    ::kill(bridge, SIGKILL);
    while (::waitpid(bridge, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (daemon > 0) {
        ::kill(daemon, SIGKILL);
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (is_running(daemon) && std::chrono::steady_clock::now() < deadline) {
            ::usleep(10'000);
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

}  // namespace
}  // namespace dera::e2e
