/*
 * Tests the serve command's helpers and its wiring into a daemon. log_path_for derives a log path
 * from the socket path, dropped_files_dir picks a folder from DERA_DROPPED_DIR or HOME, and
 * build_serve_config turns CLI options into a ServeConfig. run_serve is then run in death tests
 * with ServeEntries whose daemon entry prints what it received to stderr and returns an error
 * chosen by the test. Each EXPECT_EXIT matches that printed report with a regex, and EnvVar puts
 * each variable back after its case.
 */
#include "main/serve_command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "server/startup/private_dir.h"

namespace dera {
namespace {

// The cases show the rule. The part after the last dot of the final name is replaced by "log", and
// ".log" is appended when there is no such dot. So "/run/x/a.b.c" loses ".c" and becomes
// "/run/x/a.b.log". A leading dot alone does not count, so ".hidden" becomes ".hidden.log". A
// trailing slash is dropped first. "/", "" and "/run/.." come back unchanged.
TEST(LogPathFor, TheLogFileBesideTheSocket) {
    const struct {
        const char* path;
        const char* want;
    } cases[] = {
        {"/tmp/rux-1000/dera.sock", "/tmp/rux-1000/dera.log"},
        {"dera.sock", "dera.log"},
        {"/run/x/sock", "/run/x/sock.log"},
        {"/run/x/a.b.c", "/run/x/a.b.log"},
        {"/run/x/.hidden", "/run/x/.hidden.log"},
        {"/run/x/..sock", "/run/x/..log"},  // the last dot starts the extension
        {"/run/x.d/sock", "/run/x.d/sock.log"},
        {"/run/x/sock/", "/run/x/sock.log"},
        {"/run/x/name.", "/run/x/name.log"},
        {"/", "/"},
        {"", ""},
        {"/run/..", "/run/.."},
    };
    for (const auto& c : cases) EXPECT_EQ(log_path_for(c.path), c.want) << c.path;
}

// Sets or removes a variable for the life of one test.
class EnvVar {
  public:
    // The old value is saved before anything changes, so the destructor can restore it exactly. A
    // null value unsets the variable instead of setting it.
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = ::getenv(name)) old_ = old;
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Restores the saved value, or removes the variable if it had none, so each case leaves the
    // environment as it found it.
    ~EnvVar() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }

  private:
    std::string name_;
    // Empty when the variable was unset at construction.
    std::optional<std::string> old_;
};

// A nonempty DERA_DROPPED_DIR wins as given, even a relative one. An empty or unset one falls back
// to HOME plus ".cache/rux/dropped", and a trailing slash on HOME is not doubled. An empty or
// unset HOME then gives nullopt.
TEST(DroppedFilesDir, TheVariableThenHomeThenNone) {
    const struct {
        const char* dropped;
        const char* home;
        std::optional<std::string> want;
    } cases[] = {
        {"/srv/drops", "/home/u", "/srv/drops"},
        {"", "/home/u", "/home/u/.cache/rux/dropped"},
        {nullptr, "/home/u/", "/home/u/.cache/rux/dropped"},
        {nullptr, "rel", "rel/.cache/rux/dropped"},
        {"", nullptr, std::nullopt},
        {nullptr, "", std::nullopt},
        {"relative", nullptr, "relative"},
    };
    for (const auto& c : cases) {
        // Both EnvVar objects end with each loop pass, so every case starts from the environment
        // outside the loop.
        EnvVar dropped("DERA_DROPPED_DIR", c.dropped);
        EnvVar home("HOME", c.home);
        EXPECT_EQ(dropped_files_dir(), c.want)
            << (c.dropped ? c.dropped : "(unset)") << " " << (c.home ? c.home : "(unset)");
    }
}

TEST(BuildServeConfig, CarriesTheOptionsAndTheFixedLimits) {
    CliOptions options;
    options.socket = "/s/dera.sock";
    // A Duration of 0 and 250'000'000 comes out as 250 milliseconds, so its second field counts
    // nanoseconds.
    options.idle_exit = Duration{0, 250'000'000};
    options.compress = false;
    ServeConfig config = build_serve_config(options, "/d");
    EXPECT_EQ(config.socket_path, "/s/dera.sock");
    EXPECT_EQ(config.dropped_dir, "/d");
    EXPECT_EQ(config.idle_exit, std::chrono::milliseconds(250));
    // These limits are fixed and do not come from the options: 8'388'608 is 8 MiB of output and
    // 16'777'216 is 16 MiB of input.
    EXPECT_EQ(config.output_limit, 8'388'608u);
    EXPECT_EQ(config.input_limit, 16'777'216u);
    EXPECT_FALSE(config.compress);

    // An unset idle_exit carries through as an empty idle_exit, and a nullopt dropped folder as an
    // empty dropped_dir.
    options.idle_exit.reset();  // never
    config = build_serve_config(options, std::nullopt);
    EXPECT_FALSE(config.idle_exit);
    EXPECT_FALSE(config.dropped_dir);
}

// The wiring runs to its end and exits; each case runs in a child of its own. The
// fake daemon writes what it was given to stderr, where the test reads it back.
class RunServe : public ::testing::Test {
  protected:
    // In threadsafe style, each EXPECT_EXIT re-executes the test binary to run its statement. The
    // child does not carry the forked state of this process, but it does inherit the environment
    // the EnvVar objects set.
    static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

    // The fixed socket and five-second idle exit are what the patterns below match, such as
    // idle=5000000000.
    static CliOptions options(std::vector<std::string> positionals = {"serve"}) {
        CliOptions o;
        o.socket = "/tmp/rux-test/dera.sock";
        o.idle_exit = Duration{5, 0};
        o.positionals = std::move(positionals);
        return o;
    }

    // A daemon that reports its configuration, its environment and its descriptors.
    static ServeEntries reporting_entries(Error outcome) {
        // The daemonize entry prints the log path it is handed and returns a descriptor on
        // /dev/null. The serve entry prints the config, whether it got a ready descriptor and
        // whether that descriptor has FD_CLOEXEC, the resume flag, the handoff descriptor and
        // which variables survived. It then returns `outcome`, so the test decides how run_serve
        // ends.
        return ServeEntries{
            [](std::string_view log_path) -> Result<UniqueFd> {
                std::fprintf(stderr, "daemonize(%.*s) ", static_cast<int>(log_path.size()),
                             log_path.data());
                return UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
            },
            [outcome](const ServeConfig& c, int ready_fd, bool resume, int handoff_fd) {
                // F_GETFD is asked only when a ready descriptor was passed; otherwise flags stays
                // 0 and cloexec prints as 0.
                const int flags = ready_fd >= 0 ? ::fcntl(ready_fd, F_GETFD) : 0;
                std::fprintf(
                    stderr,
                    "socket=%s dropped=%s idle=%lld compress=%d ready=%s cloexec=%d resume=%d:%d "
                    "TMUX=%s GHOSTTY_X=%s tmux=%s KEEP=%s ",
                    c.socket_path.c_str(), c.dropped_dir ? c.dropped_dir->c_str() : "(none)",
                    c.idle_exit ? static_cast<long long>(c.idle_exit->count()) : -1LL,
                    c.compress ? 1 : 0, ready_fd >= 0 ? "yes" : "no",
                    (flags & FD_CLOEXEC) != 0 ? 1 : 0, resume ? 1 : 0, handoff_fd,
                    ::getenv("TMUX") ? "kept" : "gone", ::getenv("GHOSTTY_X") ? "kept" : "gone",
                    ::getenv("tmux") ? "kept" : "gone", ::getenv("KEEP") ? "kept" : "gone");
                return outcome;
            },
        };
    }
};

// The report shows TMUX and GHOSTTY_X removed while the lowercase tmux and KEEP survive, so the
// scrub goes by exact names. In the foreground the returned error is printed as "dera: it broke"
// and the exit code is 1.
TEST_F(RunServe, ScrubsTheEnvironmentAndHandsTheConfigurationOver) {
    EnvVar tmux("TMUX", "/tmp/tmux-0/default,1,0");
    EnvVar ghostty("GHOSTTY_X", "1");
    EnvVar lower("tmux", "1");
    EnvVar keep("KEEP", "1");
    EnvVar dropped("DERA_DROPPED_DIR", "/drops");
    EXPECT_EXIT(run_serve(options(), reporting_entries(Error::other("it broke"))),
                ::testing::ExitedWithCode(1),
                "^socket=/tmp/rux-test/dera.sock dropped=/drops idle=5000000000 compress=1 "
                "ready=no cloexec=0 resume=0:-1 TMUX=gone GHOSTTY_X=gone tmux=kept KEEP=kept "
                "dera: it broke\n$");
}

TEST_F(RunServe, WithoutDroppedFolderOrIdleExit) {
    // An empty DERA_DROPPED_DIR with HOME unset leaves no dropped folder, which prints as
    // "(none)". The parentheses are escaped because the expectation is a regex.
    EnvVar dropped("DERA_DROPPED_DIR", "");
    EnvVar home("HOME", nullptr);
    CliOptions o = options();
    o.idle_exit.reset();
    o.compress = false;
    EXPECT_EXIT(run_serve(o, reporting_entries(Error::other("x"))), ::testing::ExitedWithCode(1),
                "dropped=\\(none\\) idle=-1 compress=0 ");
}

TEST_F(RunServe, AReadyDescriptorIsMarkedCloseOnExecAndCountsAsDetached) {
    CliOptions o = options();
    // The descriptor is opened without O_CLOEXEC, so cloexec=1 in the report can only come from
    // run_serve setting the flag.
    const int fd = ::open("/dev/null", O_WRONLY);  // inheritable until the wiring marks it
    ASSERT_GE(fd, 0);
    o.ready_fd = fd;
    // The pattern starts with "^socket=", with no "daemonize(" before it, which proves daemonize
    // is skipped when a ready descriptor is given.
    o.daemon = true;  // the ready descriptor wins
    // Shows up as resume=1:9: the flag is set and 9 is passed on as the handoff descriptor.
    o.resume = 9;
    EXPECT_EXIT(run_serve(o, reporting_entries(Error::other("x"))), ::testing::ExitedWithCode(1),
                "^socket=[^ ]* dropped=[^ ]* idle=5000000000 compress=1 ready=yes cloexec=1 "
                "resume=1:9 ");
    // Detached, another daemon on the socket ends the process silently.
    EXPECT_EXIT(run_serve(o, reporting_entries(Error::os(EADDRINUSE))),
                ::testing::ExitedWithCode(1), "resume=1:9 [^\n]*KEEP=gone $");
    // The text error about another daemon is silenced too. Both patterns end at "KEEP=gone $", so
    // no "dera:" line follows the report.
    EXPECT_EXIT(run_serve(o, reporting_entries(Error::other("another ruxd is running on /x"))),
                ::testing::ExitedWithCode(1), "resume=1:9 [^\n]*KEEP=gone $");
    ::close(fd);
}

// With daemon set and no ready descriptor, daemonize runs first with the log path beside the
// socket. The serve entry then reports a ready descriptor marked close-on-exec.
TEST_F(RunServe, DaemonDetachesWithTheLogBesideTheSocket) {
    CliOptions o = options();
    o.daemon = true;
    EXPECT_EXIT(run_serve(o, reporting_entries(Error::os(EADDRINUSE))),
                ::testing::ExitedWithCode(1),
                "^daemonize\\(/tmp/rux-test/dera.log\\) socket=[^\n]*ready=yes cloexec=1 [^\n]* $");

    ServeEntries entries = reporting_entries(Error::other("x"));
    // When daemonize fails the serve entry never runs: only that error is printed, with its OS
    // text and code, and the process exits 1.
    entries.daemonize = [](std::string_view) -> Result<UniqueFd> { return Error::os(EAGAIN); };
    EXPECT_EXIT(run_serve(o, entries), ::testing::ExitedWithCode(1),
                "^dera: Resource temporarily unavailable \\(os error 11\\)\n$");
}

// A relative socket path is made absolute before anything else, so the detached daemon,
// which works from "/", keeps its log and its socket where the path was given.
TEST_F(RunServe, ARelativeSocketPathIsResolvedAgainstTheWorkingFolder) {
    // The death-test statement first changes to "/tmp", so "run/dera.sock" must resolve to
    // "/tmp/run/dera.sock" before daemonize is given the log path.
    CliOptions o = options();
    o.socket = "run/dera.sock";
    o.daemon = true;
    EXPECT_EXIT(
        {
            if (::chdir("/tmp") != 0) std::_Exit(3);
            run_serve(o, reporting_entries(Error::other("x")));
        },
        ::testing::ExitedWithCode(1),
        "^daemonize\\(/tmp/run/dera.log\\) socket=/tmp/run/dera.sock dropped=");

    // An absolute path and the empty string come back unchanged; only a relative path gets the
    // current working folder prefixed.
    EXPECT_EQ(*absolute_socket_path("/s/d.sock"), "/s/d.sock");
    EXPECT_EQ(*absolute_socket_path(""), "");
    char folder[PATH_MAX];
    ASSERT_NE(::getcwd(folder, sizeof folder), nullptr);
    EXPECT_EQ(*absolute_socket_path("d.sock"), std::string(folder) + "/d.sock");
}

// In the foreground, the "another ruxd" error that a detached run swallows is printed after the
// report, and the process exits 1.
TEST_F(RunServe, InTheForegroundAnotherDaemonIsReported) {
    EXPECT_EXIT(
        run_serve(options(), reporting_entries(Error::other("another ruxd is running on /x"))),
        ::testing::ExitedWithCode(1), "ready=no [^\n]*dera: another ruxd is running on /x\n$");
}

}  // namespace
}  // namespace dera
