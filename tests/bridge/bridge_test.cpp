/*
 * Tests the bridge command and the two helpers it uses to start a daemon. The helpers
 * daemon_failure_text and daemon_start_environment are checked against tables of inputs. The
 * bridge itself runs as the built executable through run_dera, against a FakeDaemon on a temporary
 * socket, and each test checks its exit status, stdout, stderr and elapsed time. Every successful
 * run writes the 13-byte marker to stdout and then the daemon's bytes unchanged. Only bytes from
 * the client keep the quiet watchdog from ending the run with status 3. A failed start or a socket
 * owned by another user ends with status 1 and one line on stderr.
 */
#include "bridge/bridge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client/fake_daemon.h"
#include "main/run_dera.h"

namespace dera {
namespace {

using namespace std::chrono_literals;
using testing::FakeDaemon;
using testing::Peer;
using testing::run_dera;
using testing::RunOptions;

// The explicit length of 13 keeps the leading and trailing NUL bytes, which the const char*
// constructor would stop at.
const std::string kMarker("\0dera-bridge\0", 13);

// The table shows the order of the steps: surrounding whitespace is trimmed first, including the
// UTF-8 no-break space, and then each leading "dera: " is removed. The prefix needs its space
// ("dera:no space" stays) and only counts at the very start. An invalid byte becomes the
// three-byte UTF-8 replacement character.
TEST(DaemonFailureText, TrimmedWithoutTheLeadingPrefixes) {
    const struct {
        std::string in;
        std::string want;
    } cases[] = {
        {"dera: the daemon died before it was ready\n", "the daemon died before it was ready"},
        {"dera: dera: twice\n", "twice"},
        {"  \n\t dera: indented \n", "indented"},
        {"dera:no space", "dera:no space"},
        {"dera: ", "dera:"},  // trimmed first, so no "dera: " is left to remove
        {"dera: dera: \n", "dera:"},
        {"", ""},
        {" \n ", ""},
        {"dera: bad \xff byte\n", "bad \xef\xbf\xbd byte"},
        {"\xc2\xa0"
         "dera: no-break space around\xc2\xa0",
         "no-break space around"},
        {"something: dera: inner\n", "something: dera: inner"},
    };
    // Streaming c.in names the failing input, since the loop reports every case under one test.
    for (const auto& c : cases) EXPECT_EQ(daemon_failure_text(c.in), c.want) << c.in;
}

// Only the exact names before '=' are dropped, and the match is case-sensitive, so SSH_CLIENTX,
// DISPLAY2 and ssh_tty survive. An entry with no '=' is kept, and the order of the entries is
// preserved.
TEST(DaemonStartEnvironment, WithoutTheSshAndDisplayVariables) {
    // The array ends with nullptr, in the same layout as environ.
    const char* const env[] = {
        "PATH=/bin",
        "SSH_CLIENT=1.2.3.4 5 22",
        "SSH_CONNECTION=x",
        "SSH_TTY=/dev/pts/1",
        "SSH_AUTH_SOCK=/tmp/a",
        "SSH_ORIGINAL_COMMAND=ruxd bridge",
        "DISPLAY=:0",
        "XAUTHORITY=/x",
        "SSH_CLIENTX=kept",
        "DISPLAY2=kept",
        "ssh_tty=kept",
        "NOEQUALS",
        "HOME=/home/u",
        nullptr,
    };
    EXPECT_EQ(daemon_start_environment(env),
              (std::vector<std::string>{"PATH=/bin", "SSH_CLIENTX=kept", "DISPLAY2=kept",
                                        "ssh_tty=kept", "NOEQUALS", "HOME=/home/u"}));
}

// The input holds NUL and high bytes, so this test shows both directions are relayed byte for
// byte. The daemon's reply reaches stdout only after the marker.
TEST(Bridge, RelaysBothWaysBehindTheMarker) {
    FakeDaemon daemon;
    std::string got;
    daemon.serve([&](Peer& peer) {
        got = peer.drain();  // until the client's end of input
        peer.send_raw(std::string("reply\0\xff", 7));
    });
    RunOptions options;
    options.input = std::string("hello\0\x01\xfe bytes", 13);
    const auto r = run_dera({"bridge", "--socket", daemon.path()}, options);
    // Joined before reading `got`, because the script writes it on the daemon's thread.
    daemon.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(got, options.input);
    EXPECT_EQ(r.out, kMarker + std::string("reply\0\xff", 7));
    EXPECT_EQ(r.err, "");
}

TEST(Bridge, TheMarkerComesFirstAndLargeOutputArrivesWhole) {
    // 3 << 20 is 3,145,728 bytes. The pattern i * 7 + i / 1000 shifts every thousand bytes, so a
    // chunk that is misplaced or repeated changes the content.
    std::string big(3 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 1000);
    FakeDaemon daemon;
    daemon.serve([&](Peer& peer) {
        peer.send_raw(big);  // before the client has said anything
        // and closes, with the client's stdin still open
    });
    RunOptions options;
    // With stdin held open, the run can only end because the daemon closed the connection.
    options.keep_stdin_open = true;
    const auto r = run_dera({"bridge", "--socket", daemon.path()}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    // This is an ASSERT so that the substr calls below never run on a short output.
    ASSERT_EQ(r.out.size(), kMarker.size() + big.size());
    EXPECT_EQ(r.out.substr(0, 13), kMarker);
    // EXPECT_TRUE is used instead of EXPECT_EQ, so a mismatch does not print two multi-megabyte
    // strings.
    EXPECT_TRUE(r.out.substr(13) == big);
    EXPECT_EQ(r.err, "");
}

// A stdout that cannot be written to ends the bridge with status 0 and an empty stderr. The run
// ends promptly instead of waiting for a timeout.
TEST(Bridge, ABrokenStdoutEndsItQuietly) {
    FakeDaemon daemon;
    daemon.serve([](Peer& peer) { peer.drain(); });
    RunOptions options;
    options.broken_stdout = true;
    options.keep_stdin_open = true;
    const auto r = run_dera({"bridge", "--socket", daemon.path()}, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(r.timed_out);
}

// The names of the threads of process `pid`; none once it has gone.
std::vector<std::string> thread_names(pid_t pid) {
    std::vector<std::string> names;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    // The error_code overloads never throw. If the process exits mid-scan, the error ends the loop
    // with the names read so far.
    for (std::filesystem::directory_iterator it(tasks, error), end; !error && it != end;
         it.increment(error)) {
        std::ifstream comm(it->path() / "comm");
        std::string name;
        // Each task's comm file holds that thread's name. A thread that is gone by then yields no
        // line and is skipped.
        if (std::getline(comm, name)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The names of the threads of process `pid` once every name in `wanted` is among them
// (each thread names itself as it starts), or as last seen when the process has gone or
// 10 s have passed.
std::vector<std::string> await_thread_names(pid_t pid, const std::vector<std::string>& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        std::vector<std::string> names = thread_names(pid);
        const bool all = std::all_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
            return std::find(names.begin(), names.end(), w) != names.end();
        });
        // An empty list means the process has exited, so waiting longer could not help.
        if (all || names.empty() || std::chrono::steady_clock::now() >= deadline) return names;
        std::this_thread::sleep_for(5ms);
    }
}

// SO_PEERCRED gives the pid of the connected bridge process. The script polls that pid's threads
// before draining, because the bridge is known to be alive only while the connection is open. The
// one-second timeout then ends the run with status 3, which makes drain return.
TEST(Bridge, RunsItsRelayAndWatchdogOnNamedThreads) {
    FakeDaemon daemon;
    std::vector<std::string> names;
    daemon.serve([&](Peer& peer) {
        ucred cred{};
        socklen_t len = sizeof cred;
        ASSERT_EQ(::getsockopt(peer.fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len), 0);
        names = await_thread_names(cred.pid, {"bridge-in", "bridge-quiet"});
        peer.drain();
    });
    RunOptions options;
    options.keep_stdin_open = true;
    const auto r = run_dera({"bridge", "--timeout", "1", "--socket", daemon.path()}, options);
    daemon.join();
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(std::find(names.begin(), names.end(), "bridge-in"), names.end())
        << ::testing::PrintToString(names);
    EXPECT_NE(std::find(names.begin(), names.end(), "bridge-quiet"), names.end())
        << ::testing::PrintToString(names);
}

// The timeout is shown in whole seconds: 0.4 becomes 0, 2.5 becomes 2, and 0.8 becomes 1 in the
// next test. at_least is the lower bound on elapsed time, and 1.5 s is the allowed slack above it.
TEST(BridgeTimeout, NothingFromTheClientEndsItWithStatusThree) {
    const struct {
        std::string secs;
        std::string shown;
        std::chrono::milliseconds at_least;
    } cases[] = {
        {"0.4", "0", 400ms},
        {"2.5", "2", 2500ms},
        {"1e-12", "0", 0ms},  // rounds to zero: the first check ends it
    };
    for (const auto& c : cases) {
        FakeDaemon daemon;
        daemon.serve([](Peer& peer) { peer.drain(); });
        RunOptions options;
        options.keep_stdin_open = true;
        const auto r =
            run_dera({"bridge", "--timeout", c.secs, "--socket", daemon.path()}, options);
        EXPECT_EQ(r.status, 3) << c.secs << " " << r.err;
        EXPECT_EQ(r.err, "dera bridge: nothing from the client in " + c.shown + "s; closing\n");
        // The daemon sends nothing, so stdout holds only the marker.
        EXPECT_EQ(r.out, kMarker);
        EXPECT_GE(r.took, c.at_least) << c.secs;
        EXPECT_LT(r.took, c.at_least + 1500ms) << c.secs;
    }
}

// A pipe stands in for stdin, so the test decides when client bytes arrive. Meanwhile the daemon
// keeps talking every 100 ms.
TEST(BridgeTimeout, InputKeepsItAliveAndDaemonOutputDoesNot) {
    int feed[2];
    ASSERT_EQ(::pipe2(feed, O_CLOEXEC), 0);
    std::atomic<bool> daemon_done{false};
    FakeDaemon daemon;
    std::string got;
    daemon.serve([&](Peer& peer) {
        // Output every 100 ms all along: it does not count as the client's activity.
        std::thread talker([&] {
            while (!daemon_done) {
                if (!send_all(peer.fd.get(), std::string_view("tick")).ok()) break;
                std::this_thread::sleep_for(100ms);
            }
        });
        got = peer.drain();
        daemon_done = true;
        talker.join();
    });
    std::thread feeder([&] {
        // Eight bytes are written at 0, 0.2, up to 1.4 s, and each one resets the 0.8 s watchdog.
        for (int i = 0; i < 8; ++i) {  // a byte every 200 ms for 1.6 s
            (void)!::write(feed[1], "k", 1);
            std::this_thread::sleep_for(200ms);
        }
    });
    RunOptions options;
    options.stdin_fd = feed[0];
    const auto r = run_dera({"bridge", "--timeout", "0.8", "--socket", daemon.path()}, options);
    feeder.join();
    ::close(feed[0]);
    ::close(feed[1]);
    daemon.join();
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.err, "dera bridge: nothing from the client in 1s; closing\n");
    EXPECT_EQ(got, "kkkkkkkk");
    // The last byte at 1.4 s, then 0.8 s of quiet; daemon output alone would have ended it
    // after about 0.8 s.
    EXPECT_GE(r.took, 2000ms);
    EXPECT_LT(r.took, 4000ms);
    // "tick" directly after the marker shows that daemon output was relayed, even though it never
    // counted as activity.
    EXPECT_TRUE(r.out.starts_with(kMarker + "tick"));
}

// The socket's parent path is a regular file, so every attempt to connect or start a daemon fails.
// The result is status 1, nothing on stdout and exactly one stderr line. That line carries one
// "dera: " prefix, with the daemon's own copy removed.
TEST(BridgeStart, ADaemonThatCannotStartIsReportedWithItsOwnText) {
    char tmpl[] = "/tmp/dera-bridge-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // The socket's folder is a plain file: no daemon can start there.
    const std::string file = std::string(tmpl) + "/file";
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const std::string socket = file + "/dera.sock";

    const auto r = run_dera({"bridge", "--socket", socket});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    ASSERT_TRUE(r.err.starts_with("dera: ")) << r.err;
    EXPECT_FALSE(r.err.starts_with("dera: dera: ")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n"));
    // The only newline is the last character, so stderr is a single line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_GE(r.took, 900ms);  // eleven tries 100 ms apart
    ::unlink(file.c_str());
    ::rmdir(tmpl);
}

// A socket owned by uid 65534 is refused: status 1, and a message naming the test's own uid 0.
// finish() returning 0 shows there was one connection, closed without a byte and never retried.
TEST(BridgeStart, AnotherUsersDaemonStartsNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    testing::ForeignDaemon foreign;
    const auto r = run_dera({"bridge", "--socket", foreign.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dera: " + foreign.path() +
                         " is another user's (uid 65534, not 0); not connecting\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(foreign.finish(), 0);  // one connection, closed unused: no daemon, no retries
}

}  // namespace
}  // namespace dera
