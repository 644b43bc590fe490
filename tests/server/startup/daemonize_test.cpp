/*
 * Exercises the daemon start-up handshake. The forked daemon writes "1" or an error text to a
 * ready pipe, and the starter's wait_for_ready turns that into success or a printed failure.
 * start_daemon forks a starter child that calls daemonize, so the test process itself never
 * detaches; the daemon then runs a given body with the ready descriptor. Further tests check what
 * daemonize does to the daemon: a new session, the root folder, null stdin and stdout, and a
 * private log that is appended to. Others cover a log folder of another user, a symlinked log, and
 * a socket that is already claimed.
 */
#include "server/startup/daemonize.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "server/startup/private_dir.h"
#include "server/startup/socket_claim.h"
#include "test_support.h"
#include "util/helpers.h"

namespace dera {
namespace {

using namespace std::chrono_literals;
using test_support::ScratchDir;

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

// O_CLOEXEC is the default so these pipes don't leak into exec'd programs; flags 0 lets a test
// start from a descriptor without it.
Pipe make_pipe(int flags = O_CLOEXEC) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, flags), 0);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Reads until read returns 0 or fails, so it only returns once every write end is closed.
std::string read_to_end(int fd) {
    std::string text;
    char buf[512];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ReadyProtocol, ReportsWriteOneMessageAndClose) {
    {
        Pipe pipe = make_pipe();
        report_ready(std::move(pipe.write_end));
        EXPECT_EQ(read_to_end(pipe.read_end.get()), "1");  // and end of file: it was closed
    }
    {
        Pipe pipe = make_pipe();
        // A failure travels as "dera: " plus the error text with no newline; the starter adds the
        // newline when it prints it (see StarterPrintsTheDaemonsFailure).
        report_start_failure(std::move(pipe.write_end),
                             Error::other("another ruxd is running on /tmp/rux-0/dera.sock"));
        EXPECT_EQ(read_to_end(pipe.read_end.get()),
                  "dera: another ruxd is running on /tmp/rux-0/dera.sock");
    }
    // Without a ready descriptor there is nobody to tell.
    report_ready(UniqueFd());
    report_start_failure(UniqueFd(), Error::other("x"));
}

TEST(ReadyProtocol, WaitTellsReadyFromFailure) {
    struct Case {
        const char* name;
        std::string written;
        bool ready;
        std::string message;
    };
    // Only exactly the one byte "1" means ready. "11" and "1 failed" are failures whose text is
    // passed through, and an empty read becomes the died-before-ready message. Invalid UTF-8 comes
    // back with the replacement character in place of the bad byte.
    const Case cases[] = {
        {"ready", "1", true, ""},
        {"failure text", "dera: another ruxd is running on /s", false,
         "dera: another ruxd is running on /s"},
        {"died first", "", false, "dera: the daemon died before it was ready"},
        {"more than the one byte", "11", false, "11"},
        {"a failure that begins with 1", "1 failed", false, "1 failed"},
        {"invalid UTF-8", "dera: bad \xff", false, "dera: bad \xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        Pipe pipe = make_pipe();
        ASSERT_EQ(::write(pipe.write_end.get(), c.written.data(), c.written.size()),
                  static_cast<ssize_t>(c.written.size()));
        // Closing the write end gives end of file, so cases other than a lone "1" finish instead
        // of blocking.
        pipe.write_end.reset();
        ReadyWait wait = wait_for_ready(pipe.read_end.get());
        EXPECT_EQ(wait.ready, c.ready) << c.name;
        EXPECT_EQ(wait.message, c.message) << c.name;
    }
}

TEST(ReadyProtocol, ReadyWithoutWaitingForThePipeToClose) {
    Pipe pipe = make_pipe();
    ASSERT_EQ(::write(pipe.write_end.get(), "1", 1), 1);
    // The daemon keeps the pipe open; were the wait to need end of file, it would take 5 s.
    std::promise<void> done;
    // The closer holds the write end until done is set or 5 s pass, so a wait that needed end of
    // file would break the 2 s bound below.
    std::thread closer([fd = pipe.write_end.release(), finished = done.get_future()] {
        finished.wait_for(5s);
        ::close(fd);
    });
    const auto start = std::chrono::steady_clock::now();
    ReadyWait wait = wait_for_ready(pipe.read_end.get());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(wait.ready);
    done.set_value();
    closer.join();
}

TEST(ReadyProtocol, AdoptedReadyFdIsCloseOnExec) {
    // Flags 0 gives a descriptor without FD_CLOEXEC, as an inherited one would be; adopt_ready_fd
    // must set it so programs the daemon execs don't hold the pipe.
    Pipe pipe = make_pipe(0);
    ASSERT_EQ(::fcntl(pipe.write_end.get(), F_GETFD) & FD_CLOEXEC, 0);
    UniqueFd ready = adopt_ready_fd(pipe.write_end.release());
    EXPECT_EQ(::fcntl(ready.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

// What the starting process did: its exit status and what it printed on stderr.
struct Started {
    // This stays -1 when the starter did not exit normally, for instance when it was killed by a
    // signal.
    int exit_status = -1;
    std::string stderr_text;
    std::chrono::steady_clock::duration took{};
};

// Runs `daemonize` in a child of the test as `dera serve --daemon` would; the daemon it
// forks runs `daemon_body` with the ready descriptor and ends.
Started start_daemon(const std::string& log_path,
                     const std::function<void(UniqueFd)>& daemon_body) {
    Pipe err = make_pipe();
    const auto start = std::chrono::steady_clock::now();
    // The starter is a child, so whatever daemonize does to its process happens outside the test
    // process.
    pid_t starter = ::fork();
    // The starter's stderr goes to the err pipe. Both original ends are then closed so that only
    // fd 2 holds the write side.
    if (starter == 0) {
        ::dup2(err.write_end.get(), STDERR_FILENO);
        err.write_end.reset();
        err.read_end.reset();
        auto ready = daemonize(log_path);
        // 99 marks a daemonize that returned no descriptor, apart from the 0 and 1 the tests
        // expect.
        if (!ready) ::_exit(99);
        daemon_body(std::move(*ready));
        ::_exit(0);
    }
    // The parent drops its write end; otherwise read_to_end below would never see end of file.
    err.write_end.reset();
    Started started;
    int status = 0;
    // The starter is reaped before stderr is read, so took measures only the time until the
    // starter exits. The short messages wait in the pipe buffer meanwhile.
    EXPECT_EQ(::waitpid(starter, &status, 0), starter);
    started.took = std::chrono::steady_clock::now() - start;
    started.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    started.stderr_text = read_to_end(err.read_end.get());
    return started;
}

// The same device and inode, and rdev for device nodes, mean that fd refers to the file at path.
bool same_file(int fd, const char* path) {
    struct stat a {};
    struct stat b {};
    return ::fstat(fd, &a) == 0 && ::stat(path, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino && a.st_rdev == b.st_rdev;
}

// Waits up to 10 s for the daemon to finish writing its log.
std::string wait_for_log(const std::string& path, const std::string& last_word) {
    std::string text;
    // 1000 tries of 10 ms make the 10 s bound; on timeout the last read is returned for the
    // failure message.
    for (int i = 0; i < 1000; ++i) {
        text = read_file(path);
        if (text.find(last_word) != std::string::npos) break;
        std::this_thread::sleep_for(10ms);
    }
    return text;
}

TEST(Daemonize, StarterExitsZeroOnceReadyAndDaemonIsDetached) {
    ScratchDir scratch;
    const std::string folder = scratch / "rux";
    const std::string log = folder + "/dera.log";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    std::ofstream(log) << "an earlier run\n";

    // The body writes its findings to stderr, which the checks below then look for in the log
    // file.
    Started started = start_daemon(log, [](UniqueFd ready) {
        char cwd[256] = {};
        // getsid(0) equals getpid() only for a session leader, that is, after setsid.
        const bool detached = ::getsid(0) == ::getpid();
        const bool in_root = ::getcwd(cwd, sizeof cwd) != nullptr && std::string(cwd) == "/";
        const bool null_io = same_file(0, "/dev/null") && same_file(1, "/dev/null");
        std::string line =
            "pid " + std::to_string(::getpid()) + " detached=" + std::to_string(detached) +
            " root=" + std::to_string(in_root) + " null=" + std::to_string(null_io) + " end\n";
        (void)!::write(STDERR_FILENO, line.data(), line.size());
        // Ready, while the pipe stays open for a good while: the starter must not wait for it.
        UniqueFd still_open(::dup(ready.get()));
        report_ready(std::move(ready));
        ::sleep(10);
    });
    EXPECT_EQ(started.exit_status, 0);
    EXPECT_EQ(started.stderr_text, "");
    // Under 5 s shows the starter returned on the "1" without waiting out the daemon's 10 s sleep.
    EXPECT_LT(started.took, 5s);

    const std::string text = wait_for_log(log, " end\n");
    // rfind at position 0 tests for a prefix.
    EXPECT_EQ(text.rfind("an earlier run\n", 0), 0u) << text;  // appended, not truncated
    EXPECT_NE(text.find("detached=1 root=1 null=1 end"), std::string::npos) << text;
    struct stat folder_stat {};
    ASSERT_EQ(::stat(folder.c_str(), &folder_stat), 0);
    EXPECT_EQ(folder_stat.st_mode & 07777, 0700u);  // the log's folder was made private
    // The daemon outlives the starter, so it is killed by the pid it logged; the + 4 skips "pid ".
    const pid_t daemon_pid = std::atoi(text.substr(text.find("pid ") + 4).c_str());
    if (daemon_pid > 0) ::kill(daemon_pid, SIGKILL);
}

TEST(Daemonize, NewLogFileIsPrivate) {
    ScratchDir scratch;
    const std::string log = scratch / "dera.log";
    // With umask 0, a 0600 log can only come from daemonize itself. The umask is restored right
    // after because it applies to the whole process.
    const mode_t old_umask = ::umask(0);
    Started started = start_daemon(log, [](UniqueFd ready) { report_ready(std::move(ready)); });
    ::umask(old_umask);
    EXPECT_EQ(started.exit_status, 0);
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(Daemonize, StarterPrintsTheDaemonsFailure) {
    ScratchDir scratch;
    Started failed = start_daemon(scratch / "dera.log", [](UniqueFd ready) {
        report_start_failure(std::move(ready),
                             Error::other("another ruxd is running on /tmp/rux-0/dera.sock"));
        ::_exit(1);
    });
    EXPECT_EQ(failed.exit_status, 1);
    EXPECT_EQ(failed.stderr_text, "dera: another ruxd is running on /tmp/rux-0/dera.sock\n");

    // A daemon that exits without reporting leaves an empty pipe. The starter then prints the
    // died-before-ready text and exits 1, whatever the daemon's own status (3 here).
    Started died = start_daemon(scratch / "dera.log", [](UniqueFd) { ::_exit(3); });
    EXPECT_EQ(died.exit_status, 1);
    EXPECT_EQ(died.stderr_text, "dera: the daemon died before it was ready\n");
}

TEST(Daemonize, LogFolderOfAnotherUserStopsTheStart) {
    // Giving the folder to another uid needs root; 12345 only has to differ from the test's uid.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
    ScratchDir scratch;
    const std::string theirs = scratch / "theirs";
    ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
    ASSERT_EQ(::chown(theirs.c_str(), 12345, 12345), 0);
    Started started = start_daemon(theirs + "/dera.log", [](UniqueFd ready) {
        report_ready(std::move(ready));  // never reached
    });
    EXPECT_EQ(started.exit_status, 1);
    EXPECT_EQ(started.stderr_text, "dera: " + theirs + " belongs to uid 12345, not " +
                                       std::to_string(::getuid()) + "\n");
    // No log file may be created in a folder of another user.
    EXPECT_NE(::access((theirs + "/dera.log").c_str(), F_OK), 0);
}

// A log path that is a symbolic link is not followed; the daemon runs with its stderr on
// the null device instead.
TEST(Daemonize, LogSymlinkIsNotFollowed) {
    ScratchDir scratch;
    const std::string target = scratch / "elsewhere";
    const std::string log = scratch / "dera.log";
    ASSERT_EQ(::symlink(target.c_str(), log.c_str()), 0);
    Started started = start_daemon(log, [](UniqueFd ready) {
        const bool err_is_null = same_file(STDERR_FILENO, "/dev/null");
        // Reporting ready only when stderr is the null device turns this check into the starter's
        // exit status.
        if (err_is_null) report_ready(std::move(ready));
    });
    EXPECT_EQ(started.exit_status, 0) << started.stderr_text;
    // Nothing was created at the link's target.
    EXPECT_NE(::access(target.c_str(), F_OK), 0);
}

// `dera serve --daemon` on a socket that another daemon serves: the new daemon's claim
// fails at the lock, its starter prints why and exits 1, and the first daemon's socket
// stays as it was.
TEST(Daemonize, SecondDaemonOnAServedSocketReportsTheLock) {
    ScratchDir scratch;
    const std::string socket = scratch / "dera.sock";
    // first holds the claim for the whole test, so the second daemon's claim meets the lock.
    auto first = claim_socket(socket);
    ASSERT_TRUE(first.ok()) << first.error().text();

    Started second = start_daemon(log_path_for(socket), [&](UniqueFd ready) {
        auto claimed = claim_socket(socket);
        if (claimed) {
            report_ready(std::move(ready));
            return;
        }
        // The claim's error is forwarded as it is and becomes the stderr text checked below.
        report_start_failure(std::move(ready), claimed.error());
        ::_exit(1);
    });
    EXPECT_EQ(second.exit_status, 1);
    EXPECT_EQ(second.stderr_text, "dera: another ruxd is running on " + socket + "\n");
    // After the failed second start, the first claim's socket still accepts connections.
    EXPECT_TRUE(connect_unix_stream(socket).ok());
}

}  // namespace
}  // namespace dera
