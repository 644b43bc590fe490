/*
 * Tests how a new session's environment is built and which shell it starts. build_session_env
 * takes the request's list, or the daemon's own pairs when that list is empty. It drops entries
 * without '=', private names and the terminal names the daemon sets, keeps the last of duplicate
 * names at its own place, and appends four fixed entries. choose_login_shell prefers the session's
 * RUX_SHELL, then the daemon's own value, then the account's, and falls back to /bin/sh. It marks
 * a login shell by a leading '-' on argv[0].
 */
#include "server/startup/session_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace dera {
namespace {

using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::Not;
using Env = std::vector<std::string>;

// Every built environment ends with these four entries in this order.
const Env kAdded = {"TERM=xterm-256color", "COLORTERM=truecolor", "TERM_PROGRAM=rux",
                    "TERM_PROGRAM_VERSION=0.1.0"};

Env with_added(Env env) {
    env.insert(env.end(), kAdded.begin(), kAdded.end());
    return env;
}

TEST(SessionEnv, FromTheRequestsList) {
    struct Case {
        const char* name;
        Env request;
        Env expected;  // before the four added entries
    };
    // Entries without '=' are dropped and the rest are split at the first '='. Of duplicate names
    // only the last entry survives, at the position of that last occurrence, and names match
    // case-sensitively.
    const Case cases[] = {
        {"terminal names replaced, private dropped, last PATH wins",
         {"TERM=dumb", "PATH=/bin", "TMUX=/tmp/x", "PATH=/usr/bin"},
         {"PATH=/usr/bin"}},
        {"split at the first '='", {"NOEQUALS", "A=b=c"}, {"A=b=c"}},
        {"empty name", {"=x"}, {"=x"}},
        {"empty value", {"A="}, {"A="}},
        {"last occurrence at its own place", {"A=1", "B=2", "A=3"}, {"B=2", "A=3"}},
        {"prefixes and near misses",
         {"GHOSTTY_RESOURCES_DIR=/r", "WEZTERM_PANE=3", "GHOSTTY=1", "KITTY_INSTALLATION_DIR=/k",
          "tmux=1", "GHOSTTY_=x"},
         {"GHOSTTY=1", "KITTY_INSTALLATION_DIR=/k", "tmux=1"}},
        {"every name the daemon sets or keeps to itself",
         {"COLORTERM=24bit", "TERM_PROGRAM=WezTerm", "TERM_PROGRAM_VERSION=9", "TERMINFO=/t",
          "RUX_TRACE=1", "RUX_TRACE_BYTES=1", "ORVANECODE=1", "HOME=/home/u", "term=x"},
         {"HOME=/home/u", "term=x"}},
        {"nothing usable: the four alone", {"NOEQUALS"}, {}},
    };
    // The daemon's own environment must not leak into a request that brings a list.
    const std::vector<EnvPair> own = {{"PATH", "/daemon/bin"}, {"HOME", "/root"}};
    // own is ignored whenever the request brings a non-empty list.
    for (const Case& c : cases) {
        EXPECT_THAT(build_session_env(c.request, own), ElementsAreArray(with_added(c.expected)))
            << c.name;
    }
}

TEST(SessionEnv, EmptyRequestTakesTheDaemonsOwn) {
    const std::vector<EnvPair> own = {{"PATH", "/bin"},       {"TERM", "screen"},
                                      {"TMUX", "/tmp/t,1,0"}, {"HOME", "/root"},
                                      {"TERMINFO", "/x"},     {"PATH", "/sbin:/bin"}};
    // The daemon's TERM, TERMINFO and private names are dropped; of its two PATH entries the last
    // is kept, and it lands after HOME.
    EXPECT_THAT(build_session_env({}, own),
                ElementsAreArray(with_added({"HOME=/root", "PATH=/sbin:/bin"})));
    // With nothing from either side, the four added entries stand alone.
    EXPECT_THAT(build_session_env({}, {}), ElementsAreArray(kAdded));
}

TEST(SessionEnv, ProcessEnvironmentIsTheDefaultSource) {
    ASSERT_EQ(::setenv("DERA_TEST_MARKER", "a=b", 1), 0);
    ASSERT_EQ(::setenv("TERM", "screen-256color", 1), 0);
    // An empty list makes the one-argument form read this process's environment, and values may
    // contain '=' after the first one.
    Env env = build_session_env(Env{});
    EXPECT_THAT(env, Contains("DERA_TEST_MARKER=a=b"));
    EXPECT_THAT(env, Not(Contains("TERM=screen-256color")));
    // A non-empty request list replaces the process environment here too.
    EXPECT_THAT(build_session_env(Env{"X=1"}), Not(Contains("DERA_TEST_MARKER=a=b")));
    ::unsetenv("DERA_TEST_MARKER");
}

TEST(SessionEnv, PrivateNames) {
    // Private names match exactly, except the two ending in '_': they match any name starting with
    // them, the bare prefix included.
    const char* private_names[] = {
        "STY", "TMUX", "ZELLIJ", "TMUX_PANE", "KITTY_PID", "ORVANECODE", "ORVANE_PID",
        "LC_TERMINAL", "ORVANE_EFFORT", "ITERM_PROFILE", "ZELLIJ_PANE_ID", "TERM_SESSION_ID",
        "KITTY_WINDOW_ID", "ITERM_SESSION_ID", "ORVANE_PROJECT_DIR", "ZELLIJ_SESSION_NAME",
        "LC_TERMINAL_VERSION", "ORVANE_CODE_EXECPATH", "ORVANE_CODE_ENTRYPOINT",
        "ORVANE_CODE_SESSION_ID", "ORVANE_CODE_CHILD_SESSION", "ORVANE_CODE_MESSAGING_TOKEN",
        "ORVANE_CODE_MESSAGING_SOCKET", "ORVANE_CODE_SESSION_ATTENDED",
        "ORVANE_CODE_LAUNCHED_BY_SESSION_IDS",
        // by prefix
        "GHOSTTY_", "GHOSTTY_RESOURCES_DIR", "WEZTERM_", "WEZTERM_PANE"};
    for (const char* name : private_names) EXPECT_TRUE(env_name_is_private(name)) << name;

    // These are near misses: the prefixes without their '_', other case, extra characters before
    // or after an exact name, and the empty name.
    const char* public_names[] = {"",
                                  "GHOSTTY",
                                  "WEZTERM",
                                  "tmux",
                                  "TMUX_",
                                  "STY2",
                                  "ORVANE_CODE",
                                  "ghostty_x",
                                  "PATH",
                                  "TERM",
                                  "KITTY_INSTALLATION_DIR",
                                  "XGHOSTTY_A"};
    for (const char* name : public_names) EXPECT_FALSE(env_name_is_private(name)) << name;

    // TERM is not private (the daemon's own is kept) but never reaches a session.
    EXPECT_FALSE(keep_env_entry("TERM"));
    // keep_env_entry rejects private names as well as TERM and accepts the rest.
    EXPECT_FALSE(keep_env_entry("TMUX"));
    EXPECT_TRUE(keep_env_entry("PATH"));
}

TEST(SessionEnv, ScrubRemovesPrivateVariablesOnly) {
    ASSERT_EQ(::setenv("TMUX", "/tmp/tmux-0/default,1,0", 1), 0);
    ASSERT_EQ(::setenv("GHOSTTY_BIN_DIR", "/g", 1), 0);
    ASSERT_EQ(::setenv("ORVANE_CODE_SESSION_ID", "s", 1), 0);
    ASSERT_EQ(::setenv("DERA_KEEP_ME", "1", 1), 0);
    ASSERT_EQ(::setenv("TERM", "xterm", 1), 0);
    // Private names are unset from this process, while DERA_KEEP_ME and TERM, which are not
    // private, stay.
    scrub_own_environment();
    EXPECT_EQ(::getenv("TMUX"), nullptr);
    EXPECT_EQ(::getenv("GHOSTTY_BIN_DIR"), nullptr);
    EXPECT_EQ(::getenv("ORVANE_CODE_SESSION_ID"), nullptr);
    EXPECT_STREQ(::getenv("DERA_KEEP_ME"), "1");
    EXPECT_STREQ(::getenv("TERM"), "xterm");
    ::unsetenv("DERA_KEEP_ME");
}

TEST(SessionEnv, FirstEnvValue) {
    // The first entry named exactly PATH with an '=' wins. PATHX does not match and a bare "PATH"
    // is skipped; an empty value is still a value, unlike a missing name.
    const Env env = {"PATHX=/x", "PATH", "PATH=/a", "PATH=/b", "EMPTY="};
    EXPECT_EQ(first_env_value(env, "PATH"), "/a");
    EXPECT_EQ(first_env_value(env, "EMPTY"), "");
    EXPECT_EQ(first_env_value(env, "PATHX"), "/x");
    EXPECT_EQ(first_env_value(env, "HOME"), std::nullopt);
}

TEST(LoginShell, ChoiceTable) {
    struct Case {
        const char* name;
        Env session_env;
        std::optional<std::string> own;
        std::optional<std::string> account;
        std::string path;
        std::string argv0;
    };
    // own and account come after the session's entry in that order of preference, and an empty
    // value at any level is passed over.
    const Case cases[] = {
        {"session's RUX_SHELL first",
         {"RUX_SHELL=/opt/bin/fish"},
         "/bin/zsh",
         "/bin/bash",
         "/opt/bin/fish",
         "-fish"},
        {"an empty one does not count",
         {"RUX_SHELL="},
         "/bin/zsh",
         "/bin/bash",
         "/bin/zsh",
         "-zsh"},
        {"then the user's shell", {}, std::nullopt, "/usr/bin/zsh", "/usr/bin/zsh", "-zsh"},
        {"empty everywhere", {"RUX_SHELL="}, "", "", "/bin/sh", "-sh"},
        {"nothing known", {}, std::nullopt, std::nullopt, "/bin/sh", "-sh"},
        {"similar names do not count",
         {"XRUX_SHELL=/x", "RUX_SHELLX=/y"},
         std::nullopt,
         "/bin/bash",
         "/bin/bash",
         "-bash"},
        {"the first entry wins",
         {"RUX_SHELL=/a/one", "RUX_SHELL=/b/two"},
         std::nullopt,
         std::nullopt,
         "/a/one",
         "-one"},
        {"a bare name is kept as it is",
         {"RUX_SHELL=zsh"},
         std::nullopt,
         std::nullopt,
         "zsh",
         "-zsh"},
    };
    // argv holds only argv[0]: "-" plus the basename of the chosen path.
    for (const Case& c : cases) {
        LoginShell shell = choose_login_shell(c.session_env, c.own, c.account);
        EXPECT_EQ(shell.path, c.path) << c.name;
        EXPECT_THAT(shell.argv, ElementsAreArray({c.argv0})) << c.name;
    }
}

TEST(LoginShell, ProgramBasename) {
    EXPECT_EQ(program_basename("/bin/bash"), "bash");
    EXPECT_EQ(program_basename("zsh"), "zsh");
    // A path ending in '/' has an empty basename.
    EXPECT_EQ(program_basename("/odd/"), "");
    EXPECT_EQ(program_basename(""), "");
}

TEST(LoginShell, DaemonsOwnRuxShellThenPasswordEntry) {
    // RUX_SHELL in the process environment is the own value login_shell uses. Once it is empty,
    // the password entry or /bin/sh is chosen.
    ASSERT_EQ(::setenv("RUX_SHELL", "/usr/local/bin/own-shell", 1), 0);
    EXPECT_EQ(login_shell({}).path, "/usr/local/bin/own-shell");
    ASSERT_EQ(::setenv("RUX_SHELL", "", 1), 0);
    // The expected value repeats the fallback: the account's shell if it is set and non-empty,
    // otherwise /bin/sh.
    struct passwd* entry = ::getpwuid(::getuid());
    const std::string expected =
        entry != nullptr && entry->pw_shell != nullptr && *entry->pw_shell != '\0' ? entry->pw_shell
                                                                                   : "/bin/sh";
    EXPECT_EQ(login_shell({}).path, expected);
    ::unsetenv("RUX_SHELL");
}

}  // namespace
}  // namespace dera
