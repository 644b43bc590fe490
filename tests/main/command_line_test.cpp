// The built executable, run as a user runs it: usage text, exit statuses and the
// "dera: " failures of the command line.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "main/run_dera.h"
#include "main/usage.h"
#include "util/version.h"

namespace dera {
namespace {

using testing::run_dera;
using testing::RunOptions;

// The usage text as the user sees it, from the fixture (which ends in the newline that
// printing adds).
std::string expected_usage() {
    // DERA_USAGE_FIXTURE is a path supplied at build time; the file is read in binary mode so the
    // comparison is byte for byte.
    std::ifstream file(DERA_USAGE_FIXTURE, std::ios::binary);
    EXPECT_TRUE(file.good()) << "can't read " << DERA_USAGE_FIXTURE;
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(text.ends_with('\n')) << DERA_USAGE_FIXTURE;
    // Drops the one newline that printing adds, so the result compares equal to usage_text(); the
    // process tests add "\n" back when checking stdout and stderr.
    if (text.ends_with('\n')) text.pop_back();
    return text;
}

TEST(Usage, TextToTheByte) {
    EXPECT_EQ(usage_text(), expected_usage());
    // The descriptions of show, link, alerts and alerts test start in column 37.
    for (const char* start :
         {"print a session's", "print the rux://", "how this host", "send one now"}) {
        const std::string text(usage_text());
        const size_t at = text.find(start);
        ASSERT_NE(at, std::string::npos);
        // The column is the offset from the line's start, found as the previous newline's position
        // plus one; 36 counted from zero is column 37. On the first line rfind returns npos, and
        // npos + 1 wraps to 0.
        EXPECT_EQ(at - (text.rfind('\n', at) + 1), 36u) << start;
    }
}

// Help wins over everything that follows it, including a bad value, and goes only to stdout with
// status 0.
TEST(Usage, HelpGoesToStdoutWithStatusZero) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-h"},
                                                 {"--help"},
                                                 {"ls", "--help"},
                                                 {"-h", "--timeout", "x"},
                                                 {"--signal", "3", "-h", "--signal", "x"}}) {
        const auto r = run_dera(args);
        EXPECT_EQ(r.status, 0) << ::testing::PrintToString(args);
        EXPECT_EQ(r.out, expected_usage() + "\n");
        EXPECT_EQ(r.err, "");
    }
}

// With no recognized command, usage goes to stderr with status 2. This covers an empty list, flags
// only, an unknown or wrongly cased name, a "--" before the command, the empty string, and -x
// placed before ls.
TEST(Usage, NoCommandGoesToStderrWithStatusTwo) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                                 {"--daemon"},
                                                 {"--socket", "/x", "--force"},
                                                 {"frobnicate"},
                                                 {"--", "version"},
                                                 {"Version"},
                                                 {"LS"},
                                                 {""},
                                                 {"-x", "ls"}}) {
        const auto r = run_dera(args);
        EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, expected_usage() + "\n");
    }
}

// version ignores extra positionals and other options, and it answers even with a socket that does
// not exist.
TEST(Version, PrintsTheWholeVersionAndTheProtocol) {
    const std::string want = std::string("dera ") + version_string() + " (protocol 0)\n";
    EXPECT_TRUE(std::string(version_string()).starts_with("0.1.0+"));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"version"},
          {"version", "--"},
          {"--job", "version", "extra"},
          {"version", "--socket", "/nowhere", "--timeout", "3"}}) {
        const auto r = run_dera(args);
        EXPECT_EQ(r.status, 0) << ::testing::PrintToString(args);
        EXPECT_EQ(r.out, want);
        EXPECT_EQ(r.err, "");
    }
}

// Every failure prints "dera: " plus the message and exits 1. A scan failure wins even for
// version. A session argument must be a decimal that fits the range: an empty string, -5 and
// 4294967296 are all refused.
TEST(Failures, PrintDeraFirstAndExitOne) {
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--timeout", "x", "-h"}, "dera: bad --timeout\n"},
        {{"ls", "--signal", "x"}, "dera: bad --signal\n"},
        {{"ls", "--socket"}, "dera: --socket needs a value\n"},
        {{"bridge", "--timeout", "0"}, "dera: --timeout wants a number of seconds\n"},
        {{"bridge", "--timeout", "5s"}, "dera: bad --timeout\n"},
        {{"serve", "--idle-exit", "Never"}, "dera: bad --idle-exit\n"},
        {{"serve", "--ready-fd", "-1"}, "dera: bad --ready-fd\n"},
        {{"serve", "--resume", "-1"}, "dera: bad --resume\n"},
        {{"version", "--signal", "2147483648"}, "dera: bad --signal\n"},
        {{"upgrade", "--signal", "x"}, "dera: bad --signal\n"},
        {{"kill", "x"}, "dera: which session? (a number from `dera ls`)\n"},
        {{"kill"}, "dera: which session? (a number from `dera ls`)\n"},
        {{"show", ""}, "dera: which session? (a number from `dera ls`)\n"},
        {{"link", "-5"}, "dera: which session? (a number from `dera ls`)\n"},
        {{"link", "4294967296"}, "dera: which session? (a number from `dera ls`)\n"},
        {{"ls", "\xff"}, "dera: argument 2 isn't UTF-8\n"},
    };
    for (const auto& c : cases) {
        const auto r = run_dera(c.args);
        EXPECT_EQ(r.status, 1) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.out, "");
    }
}

// Each test gets an empty temporary folder whose socket path is never created, so connecting fails
// with "No such file or directory". rmdir in TearDown succeeds only while the folder stays empty.
class NoDaemon : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/dera-cli-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        socket_ = dir_ + "/dera.sock";
    }
    void TearDown() override { ::rmdir(dir_.c_str()); }
    std::string dir_, socket_;
};

TEST_F(NoDaemon, CommandsThatNeedADaemonSaySoWithTheSocketPath) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"ls"}, {"kill", "5"}, {"link", "+5"}, {"show", "1"}}) {
        std::vector<std::string> full = args;
        // The socket option is appended after the command and its argument, relying on the scan
        // accepting options after positionals.
        full.insert(full.end(), {"--socket", socket_});
        const auto r = run_dera(full);
        EXPECT_EQ(r.status, 1) << ::testing::PrintToString(args);
        EXPECT_EQ(r.err, "dera: can't reach ruxd at " + socket_ +
                             ": No such file or directory (os error 2)\n");
        EXPECT_EQ(r.out, "");
    }
}

// broken_stdout makes writing the output fail; even help and version, which need no daemon, must
// then exit with a status other than zero.
TEST(Output, AClosedStdoutIsNeverSuccess) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"version"}, {"-h"}}) {
        RunOptions options;
        options.broken_stdout = true;
        const auto r = run_dera(args, options);
        EXPECT_NE(r.status, 0) << ::testing::PrintToString(args);
    }
}

}  // namespace
}  // namespace dera
