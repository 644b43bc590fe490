/*
 * Tests spawn_in_pty and its helpers by starting real programs in a pty, usually through /bin/sh,
 * and checking what they print. run_to_end and run_shell start a program, drain the master with
 * read_until_hangup until every slave holder is gone, and then reap the child, so output and wait
 * status come back together. TempDir and ScopedHome set up folders and HOME for the working-folder
 * fallback. The table-driven cases cover window-size arithmetic, the close limit, arguments,
 * environment, sessions, descriptors, signals and failed starts.
 */
#include "pty/spawn.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pty/pty_child.h"

namespace dera {
namespace {

using ::testing::ElementsAre;
using namespace dera::test_support;
namespace fs = std::filesystem;

// Columns, rows, then cell width and height in pixels, so a child gets an 800 by 480 pixel window.
constexpr PtySize kSize{80, 24, 10, 20};
// Children get only a search path, so nothing from the test process's own environment reaches
// them.
const std::vector<std::string> kPathOnly = {"PATH=/usr/bin:/bin"};

// status stays -1 when the spawn failed, the same value reap gives for a child it cannot wait for,
// so a failed start never looks like exit 0.
struct Finished {
    std::string output;
    int status = -1;
};

// Starts a program, collects everything it writes and reaps it.
Finished run_to_end(const std::string& path, const std::vector<std::string>& argv,
                    const std::vector<std::string>& env = kPathOnly, const std::string& cwd = "/",
                    PtySize size = kSize) {
    auto child = spawn_in_pty(path, argv, env, cwd, size);
    // A failed start is recorded as a test failure but does not stop the test, and the caller gets
    // empty output with status -1.
    if (!child) {
        ADD_FAILURE() << "spawn failed: " << child.error().text();
        return {};
    }
    Finished f;
    // Draining before waitpid lets a child that writes more than the pty buffers finish instead of
    // blocking on a full terminal.
    f.output = read_until_hangup(child->master.get());
    f.status = reap(child->pid);
    return f;
}

Finished run_shell(const std::string& script, const std::vector<std::string>& env = kPathOnly,
                   const std::string& cwd = "/") {
    return run_to_end("/bin/sh", {"sh", "-c", script}, env, cwd);
}

// Splits on newlines, and a trailing newline adds no empty element: "a\nb\n" gives {"a","b"} and
// "" gives an empty vector.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A private folder under the system's temporary folder, removed at the end.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp overwrites the six X characters in place, so the template must be a writable
        // buffer.
        std::string tmpl = (fs::temp_directory_path() / "dera-pty-XXXXXX").string();
        // canonical resolves links in the temporary folder's path, so it matches what pwd -P
        // prints in the child.
        path = fs::canonical(::mkdtemp(tmpl.data()));
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Sets HOME for one test and puts the old value back.
struct ScopedHome {
    std::string old;
    // Whether HOME existed at all, so the destructor can unset it rather than leave it set to an
    // empty string.
    bool had;
    explicit ScopedHome(const std::string& value) {
        const char* v = ::getenv("HOME");
        had = v != nullptr;
        if (had) old = v;
        ::setenv("HOME", value.c_str(), 1);
    }
    ~ScopedHome() {
        if (had) {
            ::setenv("HOME", old.c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }
};

// Pixels are cells times cell size, capped at 65535 because winsize fields are unsigned short:
// 80*10 gives 800, 1000*100=100000 gives 65535, and 2*4294967295 also saturates instead of
// wrapping.
TEST(PtyWindowSize, PixelsAreCellsTimesCellSizeSaturating) {
    struct Case {
        PtySize size;
        unsigned short xpixel, ypixel;
    };
    const Case cases[] = {
        {{80, 24, 10, 20}, 800, 480},
        {{1000, 24, 100, 20}, 65535, 480},
        {{2, 3, 4'294'967'295u, 4'294'967'295u}, 65535, 65535},
        {{65535, 65535, 65535, 65535}, 65535, 65535},
        {{80, 24, 0, 0}, 0, 0},
    };
    for (const auto& c : cases) {
        struct winsize ws = pty_window_size(c.size);
        EXPECT_EQ(ws.ws_col, c.size.cols);
        EXPECT_EQ(ws.ws_row, c.size.rows);
        EXPECT_EQ(ws.ws_xpixel, c.xpixel) << c.size.cols << "x" << c.size.cell_w;
        EXPECT_EQ(ws.ws_ypixel, c.ypixel) << c.size.rows << "x" << c.size.cell_h;
    }
}

TEST(ChildCloseLimit, FollowsTheSoftLimitUpTo65536) {
    struct Case {
        rlim_t soft;
        int want;
    };
    const Case cases[] = {
        {1'048'576, 65536},
        {RLIM_INFINITY, 65536},
        {65536, 65536},
        {20000, 20000},
        {1024, 1024},
        {3, 3},
        {0, 0},
    };
    for (const auto& c : cases) {
        // The hard limit is infinite in every case, so only the soft limit decides the result.
        struct rlimit limit {
            c.soft, RLIM_INFINITY
        };
        // A null limit gives 1024, checked after the loop.
        EXPECT_EQ(child_close_limit(&limit), c.want) << c.soft;
    }
    EXPECT_EQ(child_close_limit(nullptr), 1024);
}

TEST(SpawnInPty, ArgumentsReachTheProgramExactly) {
    // $0 takes "zero", and the empty third argument prints as [], so spaces and empty strings
    // reach the program unsplit and undropped.
    auto f =
        run_to_end("/bin/sh", {"sh", "-c", "printf '[%s]' \"$0\" \"$@\"", "zero", "a b", "", "c"});
    EXPECT_EQ(f.output, "[zero][a b][][c]");
    EXPECT_EQ(f.status, 0);
}

TEST(SpawnInPty, EnvironmentIsExactlyTheList) {
    // A duplicate name and an empty value are kept as given and in order: the child's environment
    // is the list itself, not a map built from it.
    const std::vector<std::string> env = {"ONE=1", "TWO=two words", "EMPTY=", "ONE=again"};
    auto f = run_to_end("/usr/bin/env", {"env"}, env);
    EXPECT_EQ(lines(f.output), env);
}

TEST(SpawnInPty, WorkingFolderFallsBackToHomeThenRoot) {
    TempDir wanted;
    TempDir home;
    std::string missing = (wanted.path / "missing").string();
    struct Case {
        std::string cwd, home, want;
    };
    // An existing folder is used; a missing or empty one falls back to HOME; with HOME missing
    // too, the child starts in the root.
    const Case cases[] = {
        {wanted.path.string(), home.path.string(), wanted.path.string()},
        {missing, home.path.string(), home.path.string()},
        {"", home.path.string(), home.path.string()},
        {missing, (home.path / "missing").string(), "/"},
    };
    for (const auto& c : cases) {
        // HOME is changed in this process, not in the child's environment, which holds only PATH,
        // so the fallback follows the starting process's HOME.
        ScopedHome scoped(c.home);
        auto f = run_shell("pwd -P", kPathOnly, c.cwd);
        EXPECT_EQ(f.output, c.want + "\n") << "cwd " << c.cwd << ", HOME " << c.home;
    }
}

TEST(SpawnInPty, WindowSizeReachesTheTerminal) {
    auto child =
        spawn_in_pty("/bin/sh", {{"sh", "-c", "stty size"}}, kPathOnly, "/", {132, 43, 9, 18});
    ASSERT_TRUE(child) << child.error().text();
    struct winsize ws {};
    // The size is read from the master before the output is drained: 132*9=1188 and 43*18=774
    // pixels.
    ASSERT_EQ(::ioctl(child->master.get(), TIOCGWINSZ, &ws), 0);
    EXPECT_EQ(ws.ws_col, 132);
    EXPECT_EQ(ws.ws_row, 43);
    EXPECT_EQ(ws.ws_xpixel, 132 * 9);
    EXPECT_EQ(ws.ws_ypixel, 43 * 18);
    // stty size prints rows before columns.
    EXPECT_EQ(read_until_hangup(child->master.get()), "43 132\n");
    EXPECT_EQ(reap(child->pid), 0);
}

TEST(SpawnInPty, ProgramLeadsANewSessionOnThePty) {
    // The program names its terminal, then waits for a line.
    auto child = spawn_in_pty("/bin/sh", {{"sh", "-c", "tty; read line"}}, kPathOnly, "/", kSize);
    ASSERT_TRUE(child) << child.error().text();
    int master = child->master.get();
    pid_t pid = child->pid;

    // The child leads its own session and process group and is the pty's foreground group, while
    // the test process stays in another session.
    EXPECT_EQ(::getsid(pid), pid);
    EXPECT_EQ(::getpgid(pid), pid);
    EXPECT_EQ(::tcgetpgrp(master), pid);
    EXPECT_NE(::getsid(0), pid);

    // The terminal's name first; only then the line that ends the program.
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + kGenerousTimeout;
    // Reads of 20 ms repeat until a full line arrives; a single long read would only return at
    // hangup, which never comes while the shell waits in read.
    while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        out += read_until_hangup(master, std::chrono::milliseconds(20));
    }
    EXPECT_EQ(out, std::string(::ptsname(master)) + "\n");
    // The newline ends the shell's read; the terminal echoes it, and with the carriage return
    // dropped only "\n" is left.
    ASSERT_EQ(::write(master, "\n", 1), 1);
    EXPECT_EQ(read_until_hangup(master), "\n");  // the echo
    EXPECT_EQ(reap(pid), 0);
}

TEST(SpawnInPty, MasterIsNonBlockingAndCloseOnExec) {
    auto child = spawn_in_pty("/bin/sh", {{"sh", "-c", "exit 7"}}, kPathOnly, "/", kSize);
    ASSERT_TRUE(child) << child.error().text();
    EXPECT_TRUE(::fcntl(child->master.get(), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(child->master.get(), F_GETFD) & FD_CLOEXEC);
    read_until_hangup(child->master.get());
    int status = reap(child->pid);
    // Exit code 7 from the script comes back unchanged in the raw wait status.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(SpawnInPty, ProgramHoldsOnlyThePtyOnItsFirstThreeDescriptors) {
    // Descriptors the daemon holds: another session's master, a close-on-exec pipe, and
    // one that is not close-on-exec at all.
    auto earlier = spawn_in_pty("/bin/sh", {{"sh", "-c", "read line"}}, kPathOnly, "/", kSize);
    ASSERT_TRUE(earlier) << earlier.error().text();
    auto pipe = pipe_cloexec();
    ASSERT_TRUE(pipe) << pipe.error().text();
    // F_DUPFD clears close-on-exec on the copy, so descriptor 700 or above stays open across exec
    // unless spawn_in_pty closes it in the child.
    UniqueFd inheritable(::fcntl(pipe->read_end.get(), F_DUPFD, 700));
    ASSERT_TRUE(inheritable.valid());
    ASSERT_FALSE(::fcntl(inheritable.get(), F_GETFD) & FD_CLOEXEC);

    // `; :` keeps the shell from replacing itself with ls, so ls lists the shell's table.
    auto child = spawn_in_pty(
        "/bin/sh",
        {{"sh", "-c", "ls -1 /proc/$$/fd; readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2; :"}},
        kPathOnly, "/", kSize);
    ASSERT_TRUE(child) << child.error().text();
    std::string tty = ::ptsname(child->master.get());
    std::string out = read_until_hangup(child->master.get());
    EXPECT_EQ(reap(child->pid), 0);
    // The shell has only 0, 1 and 2 open, all on its own pty slave, so the earlier master, the
    // pipe and the copy above 700 are all absent.
    EXPECT_THAT(lines(out), ElementsAre("0", "1", "2", tty, tty, tty));

    // The earlier session is still waiting in read; a newline ends it so it can be reaped.
    ASSERT_EQ(::write(earlier->master.get(), "\n", 1), 1);
    read_until_hangup(earlier->master.get());
    EXPECT_EQ(reap(earlier->pid), 0);
}

TEST(SpawnInPty, SignalsAreDefaultAndUnblockedInTheProgram) {
    // SIGPIPE and SIGHUP ignored and SIGUSR1 and SIGTERM blocked in this thread survive fork and
    // exec unless spawn_in_pty resets them in the child.
    struct sigaction ignore {
    }, old_pipe{}, old_hup{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old_pipe);
    ::sigaction(SIGHUP, &ignore, &old_hup);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

    // grep reads its own /proc/self/status, so the lines show the signal state the program started
    // with.
    auto f = run_to_end("/bin/grep", {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"});

    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ::sigaction(SIGHUP, &old_hup, nullptr);
    // All-zero masks: nothing blocked, nothing ignored.
    EXPECT_THAT(lines(f.output),
                ElementsAre("SigBlk:\t0000000000000000", "SigIgn:\t0000000000000000"));
}

TEST(SpawnInPty, FailedStartIsTheChildsErrorAndLeavesNothingBehind) {
    TempDir dir;
    std::string plain = (dir.path / "plain").string();
    { std::ofstream(plain) << "not a program\n"; }
    struct Case {
        std::string path;
        int code;
    };
    // A missing program gives ENOENT; a file without execute permission and a folder both give
    // EACCES.
    const Case cases[] = {
        {"/nonexistent/dera-test-program", ENOENT},
        {plain, EACCES},
        {dir.path.string(), EACCES},
    };
    for (const auto& c : cases) {
        // Counting before each attempt shows any master or pipe a failed start leaves open as a
        // difference.
        int before = open_descriptor_count();
        auto child = spawn_in_pty(c.path, {{"program"}}, kPathOnly, "/", kSize);
        ASSERT_FALSE(child) << c.path;
        // The exec error number comes back as an Os error, with the number in os_code and
        // strerror's message in the text.
        EXPECT_EQ(child.error().kind(), ErrorKind::Os);
        EXPECT_EQ(child.error().os_code(), c.code) << c.path;
        EXPECT_EQ(child.error().text(), std::string(std::strerror(c.code)) + " (os error " +
                                            std::to_string(c.code) + ")");
        EXPECT_EQ(open_descriptor_count(), before) << c.path;
        // No child may be left to wait for, so the failed child must already have been reaped.
        EXPECT_TRUE(no_children_left()) << c.path;
    }
    EXPECT_EQ(Error::os(ENOENT).text(), "No such file or directory (os error 2)");
}

TEST(SpawnInPty, NulInAnyTextStartsNothing) {
    using namespace std::string_literals;
    struct Case {
        const char* what;
        std::string path;
        std::vector<std::string> argv, env;
        std::string cwd;
    };
    // A NUL inside path, argv, env or cwd would cut the string short at the C boundary, so each is
    // refused as InvalidInput before any descriptor is opened or any child forked.
    const Case cases[] = {
        {"path", "/bin/sh\0x"s, {"sh"}, kPathOnly, "/"},
        {"argv", "/bin/sh", {"sh", "-c", "true\0false"s}, kPathOnly, "/"},
        {"env", "/bin/sh", {"sh"}, {"A=1", "B=\0"s}, "/"},
        {"cwd", "/bin/sh", {"sh"}, kPathOnly, "/tmp\0/x"s},
    };
    for (const auto& c : cases) {
        int before = open_descriptor_count();
        auto child = spawn_in_pty(c.path, c.argv, c.env, c.cwd, kSize);
        ASSERT_FALSE(child) << c.what;
        EXPECT_EQ(child.error().kind(), ErrorKind::InvalidInput) << c.what;
        EXPECT_EQ(child.error().text(), "NUL in argument") << c.what;
        EXPECT_EQ(open_descriptor_count(), before) << c.what;
        EXPECT_TRUE(no_children_left()) << c.what;
    }
}

}  // namespace
}  // namespace dera
