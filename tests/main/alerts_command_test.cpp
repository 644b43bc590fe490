// `dera alerts`: the options of `alerts ntfy` in-process, and every action through the
// built executable with its own settings folder; `alerts test` posts with the real curl
// to the test's HTTP server.
#include "main/alerts_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "alert/http_server.h"
#include "alert/test_support.h"
#include "main/run_dera.h"
#include "main/usage.h"

namespace dera {
namespace {

namespace fs = std::filesystem;
using testing::run_dera;
using testing::RunOptions;

// Copies string literals into owned strings, so a table case can hold an argument list of any
// length.
std::vector<std::string> words(std::initializer_list<const char*> list) {
    return std::vector<std::string>(list.begin(), list.end());
}

// A token reader that must not be called.
Result<std::string> no_stdin() {
    // ADD_FAILURE marks the test failed without stopping it, and the empty token it returns lets
    // ntfy_settings carry on to its own checks.
    ADD_FAILURE() << "stdin read";
    return std::string();
}

// Every field here differs from what a fresh "alerts ntfy" writes (delay 60, long 120, screen yes,
// no token), so a test can tell a kept stored value from a default.
AlertsConfig stored_settings() {
    AlertsConfig c;
    c.server = "https://ntfy.sh";
    c.topic = "old";
    c.token = "tk_old";
    c.delay_secs = 5;
    c.long_secs = 6;
    c.screen = false;
    return c;
}

// One leading plus and leading zeros are allowed, and the whole uint64_t range parses. One past
// UINT64_MAX, 18446744073709551616, overflows and gives nullopt, as do a bare sign, a minus, a
// fraction, a leading space, an exponent and a doubled plus.
TEST(ParseSeconds, Table) {
    const std::pair<const char*, std::optional<uint64_t>> cases[] = {
        {"0", 0},
        {"+30", 30},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"-1", std::nullopt},
        {"1.5", std::nullopt},
        {" 1", std::nullopt},
        {"1e3", std::nullopt},
        {"++1", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_seconds(text), want) << text;
}

// Each case must come back as the string side of the variant, holding exactly this error text. The
// URLs with a dot in the topic or CR LF in the server, and the token with CR LF, are refused by
// the URL check and the token check.
TEST(NtfySettings, OptionErrors) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {words({}), "dera alerts ntfy URL (https://ntfy.sh/your-topic)"},
        {words({"ntfy.sh/t"}),
         "a topic's URL: https://ntfy.sh/your-topic (letters, digits, - and _)"},
        {words({"https://ntfy.sh/a.b"}),
         "a topic's URL: https://ntfy.sh/your-topic (letters, digits, - and _)"},
        {words({"https://ntfy.sh\r\nX-A: b/t"}),
         "a topic's URL: https://ntfy.sh/your-topic (letters, digits, - and _)"},
        {words({"https://ntfy.sh/t", "--delay"}), "--delay needs a value"},
        {words({"https://ntfy.sh/t", "--long"}), "--long needs a value"},
        {words({"https://ntfy.sh/t", "--token"}), "--token needs a value"},
        {words({"https://ntfy.sh/t", "--delay", "1.5"}), "seconds, as a number"},
        {words({"https://ntfy.sh/t", "--delay", "-1"}), "seconds, as a number"},
        {words({"https://ntfy.sh/t", "--delay", ""}), "seconds, as a number"},
        {words({"https://ntfy.sh/t", "--long", "99999999999999999999"}), "seconds, as a number"},
        {words({"https://ntfy.sh/t", "--verbose"}), "not an option of ruxd alerts ntfy: --verbose"},
        {words({"https://ntfy.sh/t", "--Screen"}), "not an option of ruxd alerts ntfy: --Screen"},
        {words({"https://ntfy.sh/t", "extra"}), "not an option of ruxd alerts ntfy: extra"},
        // The first bad word decides, even after a good one.
        {words({"https://ntfy.sh/t", "--delay", "5", "--nope", "--delay", "x"}),
         "not an option of ruxd alerts ntfy: --nope"},
        {words({"https://ntfy.sh/t", "--token", "a b"}),
         "a token can't hold white space or control characters"},
        {words({"https://ntfy.sh/t", "--token", "a\r\nX-Evil: 1"}),
         "a token can't hold white space or control characters"},
    };
    for (const auto& [args, want] : cases) {
        // With nothing stored and a reader that fails the test if called, any error here comes
        // from the arguments alone.
        const auto got = ntfy_settings(args, std::nullopt, no_stdin);
        ASSERT_TRUE(std::holds_alternative<std::string>(got)) << want;
        EXPECT_EQ(std::get<std::string>(got), want);
    }
}

TEST(NtfySettings, DefaultsStoredValuesAndOverrides) {
    // On an error this records the failure and returns a default AlertsConfig, so the EXPECT_EQ
    // after it still runs and shows the difference.
    auto settings = [](std::vector<std::string> args, std::optional<AlertsConfig> stored) {
        auto got = ntfy_settings(args, stored, no_stdin);
        EXPECT_TRUE(std::holds_alternative<AlertsConfig>(got));
        return std::holds_alternative<AlertsConfig>(got) ? std::get<AlertsConfig>(got)
                                                         : AlertsConfig{};
    };
    // Without stored settings, only the server and topic come from the URL, and every other field
    // keeps AlertsConfig's default.
    AlertsConfig want;
    want.server = "https://ntfy.sh";
    want.topic = "t";
    EXPECT_EQ(settings(words({"https://ntfy.sh/t"}), std::nullopt), want);

    // Stored values stay; the token too while the server is the same.
    want = stored_settings();
    want.topic = "t";
    // A trailing slash after the topic is accepted. The server matches the stored one, so delay,
    // long, screen and the token are all kept.
    EXPECT_EQ(settings(words({"https://ntfy.sh/t/"}), stored_settings()), want);
    // Another server never gets the stored token.
    want.server = "https://other.example";
    want.token.clear();
    EXPECT_EQ(settings(words({"https://other.example/t"}), stored_settings()), want);
    want.server = "https://ntfy.sh/sub";
    EXPECT_EQ(settings(words({"https://ntfy.sh/sub/t"}), stored_settings()), want);

    // Later options override earlier ones; an empty token means none.
    want = stored_settings();
    want.topic = "t";
    want.delay_secs = 45;
    want.long_secs = 0;
    want.screen = false;
    want.token.clear();
    // Traced left to right: delay 30 then 45 leaves 45, "+0" gives long 0, --screen then
    // --no-screen leaves false, and token "x" then "" leaves no token.
    EXPECT_EQ(settings(words({"https://ntfy.sh/t", "--delay", "30", "--delay", "45", "--long", "+0",
                              "--screen", "--no-screen", "--token", "x", "--token", ""}),
                       stored_settings()),
              want);
}

TEST(NtfySettings, TokenFromStdinOnlyWhenTheLastTokenSaysSo) {
    int reads = 0;
    auto reader = [&]() -> Result<std::string> {
        ++reads;
        return std::string("tk_stdin");
    };
    // "-" as the token's value makes ntfy_settings take the token from the reader instead.
    auto got = ntfy_settings(words({"https://ntfy.sh/t", "--token", "-"}), std::nullopt, reader);
    ASSERT_TRUE(std::holds_alternative<AlertsConfig>(got));
    EXPECT_EQ(std::get<AlertsConfig>(got).token, "tk_stdin");
    got = ntfy_settings(words({"https://ntfy.sh/t", "--token", "-", "--token", "tk_arg"}),
                        std::nullopt, reader);
    ASSERT_TRUE(std::holds_alternative<AlertsConfig>(got));
    EXPECT_EQ(std::get<AlertsConfig>(got).token, "tk_arg");
    // Only the first call read stdin: in the second, a later --token replaced the "-", and the
    // reader was never called.
    EXPECT_EQ(reads, 1);

    // Checked like any token; a read failure is reported.
    got = ntfy_settings(words({"https://ntfy.sh/t", "--token", "-"}), std::nullopt,
                        []() -> Result<std::string> { return std::string("two words"); });
    // A token read from stdin goes through the same white-space check as one given as an argument.
    ASSERT_TRUE(std::holds_alternative<std::string>(got));
    got = ntfy_settings(words({"https://ntfy.sh/t", "--token", "-"}), std::nullopt,
                        []() -> Result<std::string> { return Error::invalid_data("not UTF-8"); });
    ASSERT_TRUE(std::holds_alternative<std::string>(got));
    // A failed read comes back as an error prefixed with "--token -: ".
    EXPECT_EQ(std::get<std::string>(got), "--token -: not UTF-8");
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The executable with its own settings folder, HOME and no proxy.
class AlertsCommand : public ::testing::Test {
  protected:
    // XDG_CONFIG_HOME, HOME and CURL_HOME all point into the test's own folder, so the settings
    // file lands under conf/rux and curl reads no user's config. With the proxy variables unset,
    // curl's requests go straight to the local server. "alerts" is put before the given words.
    testing::RunResult alerts(std::vector<std::string> args, std::string input = {}) {
        RunOptions options;
        options.env["XDG_CONFIG_HOME"] = (dir_.path() / "conf").string();
        options.env["HOME"] = dir_.path().string();
        options.env["CURL_HOME"] = dir_.path().string();
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                 "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
            options.env[name] = std::nullopt;
        }
        // Becomes the executable's standard input, which "--token -" reads.
        options.input = std::move(input);
        args.insert(args.begin(), "alerts");
        return run_dera(args, options);
    }
    // Where the executable keeps its settings, under the XDG_CONFIG_HOME given in alerts().
    fs::path file() const { return dir_.path() / "conf" / "rux" / "alerts"; }

    TempDir dir_;
};

// Extra words after "test" are ignored here. Without settings, "test" fails with status 1 and
// writes nothing to standard output.
TEST_F(AlertsCommand, WithoutSettings) {
    auto r = alerts({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "alerts are off (ruxd alerts ntfy URL to turn them on)\n");
    r = alerts({"off"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "alerts were off\n");
    r = alerts({"test", "ignored"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dera: alerts are off (ruxd alerts ntfy URL first)\n");
    EXPECT_EQ(r.out, "");
}

TEST_F(AlertsCommand, TurnOnShowChangeAndOff) {
    auto r = alerts({"ntfy", "https://ntfy.sh/topic_1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "alerts go to https://ntfy.sh/topic_1 (ruxd alerts test to try one)\n");
    // One "key value" per line, with no token line when there is no token. Mode 0600 is checked
    // because the file can hold a token.
    EXPECT_EQ(read_file(file()), "ntfy https://ntfy.sh/topic_1\ndelay 60\nlong 120\nscreen yes\n");
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The token is read from standard input without its trailing newline, so the file holds
    // "tk_from_stdin".
    r = alerts({"ntfy", "https://ntfy.sh/topic_1", "--token", "-", "--delay", "30", "--no-screen"},
               "tk_from_stdin\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(file()),
              "ntfy https://ntfy.sh/topic_1\ntoken tk_from_stdin\ndelay 30\nlong 120\nscreen no\n");
    r = alerts({});
    EXPECT_EQ(
        r.out,
        "alerts go to https://ntfy.sh/topic_1, with a token\n"
        "after 30s without an answer; commands told of after 120s; not saying what's asked\n");

    // Another topic on the same server keeps everything; another server drops the token.
    r = alerts({"ntfy", "https://ntfy.sh/topic_2"});
    EXPECT_EQ(read_file(file()),
              "ntfy https://ntfy.sh/topic_2\ntoken tk_from_stdin\ndelay 30\nlong 120\nscreen no\n");
    // A different server drops the stored token but keeps delay and long, and --screen sets screen
    // back to yes.
    r = alerts({"ntfy", "https://elsewhere.example/topic_2", "--screen"});
    EXPECT_EQ(read_file(file()),
              "ntfy https://elsewhere.example/topic_2\ndelay 30\nlong 120\nscreen yes\n");
    r = alerts({});
    EXPECT_EQ(r.out,
              "alerts go to https://elsewhere.example/topic_2\n"
              "after 30s without an answer; commands told of after 120s; saying what's asked\n");

    // A failing option writes nothing.
    const std::string before = read_file(file());
    // Each failure comes from a different check (seconds, unknown option, token), and after each
    // one the file is compared byte for byte with what was there before.
    for (const auto& args : {words({"ntfy", "https://ntfy.sh/x", "--delay", "1.5"}),
                             words({"ntfy", "https://ntfy.sh/x", "--verbose"}),
                             words({"ntfy", "https://ntfy.sh/x", "--token", "a b"})}) {
        r = alerts(std::vector<std::string>(args.begin(), args.end()));
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.starts_with("dera: ")) << r.err;
        EXPECT_EQ(read_file(file()), before);
    }

    // With settings present, "off" says "are off" (it says "were off" when there were none) and
    // removes the file.
    r = alerts({"off"});
    EXPECT_EQ(r.out, "alerts are off\n");
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(AlertsCommand, UnknownWordShowsTheUsage) {
    // Command words are case-sensitive, so "Off" is an unknown command, and the full usage text
    // follows the error.
    const auto r = alerts({"Off"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dera: dera alerts: not a command: Off\n" + std::string(usage_text()) + "\n");
}

TEST_F(AlertsCommand, FileErrorsNameThePath) {
    // A directory in the settings file's place makes both actions fail with an error naming the
    // path. Only "off" pins the OS text, EISDIR (21).
    fs::create_directories(file() / "inside");
    auto r = alerts({"off"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dera: " + file().string() + ": Is a directory (os error 21)\n");
    r = alerts({"ntfy", "https://ntfy.sh/t"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("dera: " + file().string() + ": ")) << r.err;
}

TEST_F(AlertsCommand, TestNotificationThroughCurl) {
    testing::HttpServer server;
    ASSERT_NE(server.port(), 0);
    // The test server's URL stands in for ntfy's, so the settings point curl at the local server.
    auto r = alerts({"ntfy", server.url() + "/topic_1", "--token", "tk_1"});
    ASSERT_EQ(r.status, 0) << r.err;

    r = alerts({"test"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "sent to " + server.url() + "/topic_1\n");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The stored token is sent as a Bearer Authorization header, and the JSON body carries the
    // test's wave tag and priority 3.
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer tk_1");
    EXPECT_NE(requests[0].body.find("\"tags\":[\"wave\"],\"priority\":3"), std::string::npos);

    // The server's next reply is a 403. A non-success status gives exit status 1, and the error
    // names the server and the status code.
    server.script({testing::HttpReply::with_status(403)});
    r = alerts({"test"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dera: " + server.url() + " said 403\n");
    EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace dera
