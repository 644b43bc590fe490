// The built executable, run as a user runs it: usage text, exit statuses and the
// "dera: " failures of the command line.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "main/run_dera.h"
#include "main/usage.h"

namespace dera {
namespace {

using testing::run_dera;
using testing::RunOptions;

// The usage text, written out line by line as leading spaces and text.
std::string expected_usage() {
    const struct {
        int indent;
        const char* text;
    } lines[] = {
        {0, "usage:"},
        {2, "dera serve [--socket PATH] [--idle-exit SECS|never] [--daemon] [--no-compress]"},
        {2, "dera bridge [--socket PATH] [--timeout SECS]"},
        {36, "the daemon over stdin/stdout (`ssh host ruxd bridge`),"},
        {36, "started if need be; --timeout: exit when the client"},
        {36, "sends nothing for that long"},
        {2, "dera ls [--socket PATH]"},
        {2, "dera show ID [--socket PATH]      print a session's screen and history as text"},
        {2, "dera kill ID [--signal N] [--socket PATH]   (signal 0: hang up, as closing a pane)"},
        {2,
         "dera link ID [--socket PATH]      print the rux:// link that opens the session in rux,"},
        {36, "as an alert about it carries (for a notifier of yours)"},
        {2, "dera upgrade [--socket PATH] [--force]"},
        {36, "the running daemon becomes this binary, its sessions"},
        {36, "and programs carrying on (clients reconnect); --force:"},
        {36, "even if it's this version already. Exit status 3: it's"},
        {36, "too old to hand over (it runs on until its sessions end)"},
        {2,
         "dera alerts                       how this host tells you an agent needs you (or off)"},
        {2, "dera alerts ntfy URL [--token T] [--delay SECS] [--long SECS] [--no-screen]"},
        {36, "send them to an ntfy topic (https://ntfy.sh/your-topic, or"},
        {36, "your own server's): --delay, how long one waits for"},
        {36, "you to answer at a screen (60); --long, a command this"},
        {36, "long is told of when it finishes (120); --no-screen,"},
        {36, "say who and where but not what's asked"},
        {2, "dera alerts test                  send one now, to see it arrive"},
        {2, "dera alerts off"},
        {2, "dera version"},
    };
    std::string text;
    for (const auto& line : lines) {
        if (!text.empty()) text += '\n';
        text += std::string(static_cast<size_t>(line.indent), ' ') + line.text;
    }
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
        EXPECT_EQ(at - (text.rfind('\n', at) + 1), 36u) << start;
    }
}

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

TEST(Version, PrintsTheWholeVersionAndTheProtocol) {
    const std::string want = std::string("dera ") + DERA_VERSION_STRING + " (protocol 0)\n";
    EXPECT_TRUE(std::string(DERA_VERSION_STRING).starts_with("0.1.0+"));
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
        full.insert(full.end(), {"--socket", socket_});
        const auto r = run_dera(full);
        EXPECT_EQ(r.status, 1) << ::testing::PrintToString(args);
        EXPECT_EQ(r.err, "dera: can't reach ruxd at " + socket_ +
                             ": No such file or directory (os error 2)\n");
        EXPECT_EQ(r.out, "");
    }
}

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
