// Notifications through the real curl, posting to the test's own HTTP server on
// 127.0.0.1; fake curl scripts only where a real one cannot show the case (one that
// never ends, one that floods stderr, one that lists its descriptors).
#include "alert/ntfy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "alert/http_server.h"
#include "alert/test_support.h"
#include "process/child_run.h"
#include "util/descriptors.h"
#include "util/helpers.h"

namespace dera {
namespace {

using namespace std::chrono_literals;
using testing::HttpReply;
using testing::HttpServer;

// The token is left empty unless a test passes one, and an empty token means no Authorization
// header, as WithoutATokenNoAuthorization checks.
AlertsConfig settings_for(const std::string& server, std::string token = {}) {
    AlertsConfig config;
    config.server = server;
    config.topic = "topic_1";
    config.token = std::move(token);
    return config;
}

// Every field is set, and the text holds a line feed, brackets and a URL query, so the expected
// bodies below pin each field's escaping and its place in the JSON.
AlertMessage sample_message() {
    AlertMessage m;
    m.title = "Codex needs you";
    m.message = "Proceed? [y/N]\n~/src/app on box";
    m.click = "rux://session?host=box&daemon=ab&id=7";
    m.tag = "bell";
    m.priority = 4;
    return m;
}

// A file that cannot be opened yields an empty string; the /proc check below reads that as a
// process that is gone.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Made executable so that PATH lookup finds it and runs it as curl.
void write_script(const std::filesystem::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
}

// A temporary HOME, no proxy, SIGPIPE ignored as in the daemon; PATH restored after.
class NtfyTest : public ::testing::Test {
  protected:
    // With SIGPIPE ignored, a write to a pipe whose reader has left fails with an error instead of
    // ending the test. PATH is saved because fake_curl and MissingCurl overwrite it.
    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN);
        saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        testing::isolate_curl_environment(home_.path());
    }
    void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

    // A folder holding a script named curl, put first on PATH.
    void fake_curl(const std::string& body) {
        // The folder lives in the temporary HOME and is removed with it. Building PATH from the
        // saved value, not the current one, makes a second fake replace the first.
        const auto dir = home_.path() / "fake-bin";
        std::filesystem::create_directories(dir);
        write_script(dir / "curl", body);
        ::setenv("PATH", (dir.string() + ":" + saved_path_).c_str(), 1);
    }

    // Removed with its contents when the fixture is destroyed, after TearDown.
    TempDir home_;
    std::string saved_path_;
};

TEST(JsonQuote, Table) {
    const std::pair<std::string, std::string> cases[] = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"a\\b", R"("a\\b")"},
        {"l1\nl2\r\tx", R"("l1\nl2\r\tx")"},
        {"\x1b[1m", R"("\u001b[1m")"},
        {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f é …", "\"\x7f é …\""},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(json_quote(text), want) << want;
}

TEST(CurlConfigQuote, EscapesBackslashesFirst) {
    EXPECT_EQ(replace_char_with_escape("a.b.c", '.', "\\."), "a\\.b\\.c");
    EXPECT_EQ(replace_char_with_escape("", '.', "xx"), "");
    EXPECT_EQ(curl_config_quote(""), R"("")");
    // A tab is kept as a literal tab, while backslash, quote, line feed and return are escaped.
    EXPECT_EQ(curl_config_quote("a\\\"b\nc\rd\te"), R"("a\\\"b\nc\rd	e")");
    // A JSON string's escapes are escaped once more, never twice.
    EXPECT_EQ(curl_config_quote(json_quote("x\"\n")), R"("\"x\\\"\\n\"")");
}

// The expected body fixes the key order topic, title, message, tags, priority, click, and shows
// the single tag sent as a one-element array.
TEST_F(NtfyTest, PostsTheJsonToTheServerWithTheToken) {
    HttpServer server;
    ASSERT_NE(server.port(), 0);
    ASSERT_TRUE(send_ntfy_alert(settings_for(server.url(), "tk_secret"), sample_message()).ok());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Authorization"), "Bearer tk_secret");
    EXPECT_EQ(
        r.body,
        R"({"topic":"topic_1","title":"Codex needs you","message":"Proceed? [y/N]\n~/src/app on box","tags":["bell"],"priority":4,"click":"rux://session?host=box&daemon=ab&id=7"})");
}

TEST_F(NtfyTest, WithoutATokenNoAuthorization) {
    HttpServer server;
    // A path after the host is kept as the request target.
    ASSERT_TRUE(send_ntfy_alert(settings_for(server.url() + "/base"), sample_message()).ok());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/base");
    EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
}

TEST_F(NtfyTest, AwkwardTextsArriveExactly) {
    HttpServer server;
    AlertMessage m = sample_message();
    m.title = "a \"quoted\" \\ title\nsecond line\r\n";
    m.message = "\x1b[31mred\x1b[0m\ttab é … 😀 \\n";
    ASSERT_TRUE(send_ntfy_alert(settings_for(server.url()), m).ok());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].body.find("\"title\":" + json_quote(m.title) + ","), std::string::npos)
        << requests[0].body;
    EXPECT_NE(requests[0].body.find("\"message\":" + json_quote(m.message) + ","),
              std::string::npos)
        << requests[0].body;
    EXPECT_NE(requests[0].body.find("\\u001b[31mred"), std::string::npos);
}

TEST_F(NtfyTest, OnlyStatus200IsSuccess) {
    HttpServer server;
    // Each pass scripts one reply. Every status but 200, including 201, fails with the URL and the
    // status.
    for (int status : {201, 403, 429, 500}) {
        server.script({HttpReply::with_status(status)});
        const auto sent = send_ntfy_alert(settings_for(server.url()), sample_message());
        ASSERT_FALSE(sent.ok()) << status;
        EXPECT_EQ(sent.error().text(), server.url() + " said " + std::to_string(status));
    }
}

TEST_F(NtfyTest, NoServerIsNoAnswerWithCurlsMessage) {
    int port = 0;
    {
        // Destroyed at the end of the block, so connecting to its port is expected to be refused
        // and curl fails with exit 7.
        HttpServer gone;  // a port that was free a moment ago, now closed
        port = gone.port();
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    const auto sent = send_ntfy_alert(settings_for(url), sample_message());
    ASSERT_FALSE(sent.ok());
    EXPECT_TRUE(sent.error().text().starts_with("no answer from " + url + " (curl: (7) "))
        << sent.error().text();
    EXPECT_TRUE(sent.error().text().ends_with(")"));
}

TEST_F(NtfyTest, TheUsersCurlrcIsNotRead) {
    HttpServer server;
    // Both curlrc places in the temporary HOME add a header. The request must arrive without it,
    // which the fixed -q argument checked below brings about.
    std::ofstream(home_.path() / ".curlrc") << "header = \"X-From-Curlrc: yes\"\n";
    std::filesystem::create_directories(home_.path() / ".config");
    std::ofstream(home_.path() / ".config" / ".curlrc") << "header = \"X-From-Curlrc: yes\"\n";
    ASSERT_TRUE(send_ntfy_alert(settings_for(server.url()), sample_message()).ok());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("X-From-Curlrc"), std::nullopt);
}

TEST_F(NtfyTest, AHangingServerIsGivenUpAtTheDeadline) {
    HttpServer server;
    // The server holds the connection without replying. The 300 ms passed here replaces the
    // default and is quoted in the error. The 10 s bound shows that the call did not wait for
    // curl's own --max-time of 15 s.
    server.set_fallback(HttpReply::never());
    const auto start = std::chrono::steady_clock::now();
    const auto sent = send_ntfy_alert(settings_for(server.url()), sample_message(), 300ms);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().text(),
              "no answer from " + server.url() + " (curl still running after 300 ms, stopped)");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(NtfyTest, ADelayedAnswerWithinTheDeadlineCounts) {
    HttpServer server;
    server.script({HttpReply::after(200ms)});
    EXPECT_TRUE(send_ntfy_alert(settings_for(server.url()), sample_message(), 5s).ok());
}

// A slow server still gets the alert through the deadline every sender uses.
TEST_F(NtfyTest, AnAnswerAfterThreeSecondsIsWithinTheDefaultDeadline) {
    HttpServer server;
    // No deadline is passed, so the default applies, and a reply after 3 s must still count.
    server.script({HttpReply::after(3s)});
    const auto sent = send_ntfy_alert(settings_for(server.url()), sample_message());
    EXPECT_TRUE(sent.ok()) << sent.error().text();
}

TEST_F(NtfyTest, ACurlThatNeverEndsIsKilledWithWhatItStarted) {
    const auto pid_file = home_.path() / "child.pid";
    // The script starts a sleeping child, writes its pid, then waits, so it never ends on its own.
    fake_curl("sleep 1000 &\necho $! > '" + pid_file.string() + "'\nwait");
    const auto sent =
        send_ntfy_alert(settings_for("http://example.invalid"), sample_message(), 300ms);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().text(),
              "no answer from http://example.invalid (curl still running after 300 ms, stopped)");
    // The script's own child went with it (its group was killed): gone, or a zombie
    // waiting for init.
    const std::string pid = read_file(pid_file);
    ASSERT_FALSE(pid.empty());
    std::string state;
    // Polls up to 100 times, 10 ms apart, about one second, for the child to vanish or become a
    // zombie.
    for (int i = 0; i < 100; ++i) {
        // echo leaves a line feed after the pid, so only the text before it is used.
        const std::string stat = read_file("/proc/" + pid.substr(0, pid.find('\n')) + "/stat");
        // The state letter sits two characters after the last ')', so a command name containing
        // spaces or parentheses cannot shift it.
        state = stat.empty() ? "gone" : stat.substr(stat.rfind(')') + 2, 1);
        if (state == "gone" || state == "Z") break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(state == "gone" || state == "Z") << state;
}

TEST_F(NtfyTest, AFloodOnStderrDoesNotStallTheRun) {
    // 1 MiB on stderr before the status: read together, neither pipe fills up.
    fake_curl("head -c 1048576 /dev/zero | tr '\\0' x >&2\necho 200");
    EXPECT_TRUE(send_ntfy_alert(settings_for("http://x.invalid"), sample_message(), 10s).ok());

    // A child left behind that writes on and on: what it writes after curl's end is
    // not waited for.
    fake_curl("yes >&2 &\necho 200");
    EXPECT_TRUE(send_ntfy_alert(settings_for("http://x.invalid"), sample_message(), 10s).ok());

    // run_child is called directly. Stderr gets 1 MiB of y and stdout 100000 z's afterwards, and
    // each comes back cut to exactly kMaxChildOutput, so reading went on past the cap and dropped
    // the rest.
    const std::string args[] = {"sh", "-c",
                                "head -c 1048576 /dev/zero | tr '\\0' y >&2; "
                                "head -c 100000 /dev/zero | tr '\\0' z"};
    ChildSpec spec;
    spec.program = "sh";
    spec.search_path = true;
    spec.argv.assign(std::begin(args), std::end(args));
    spec.deadline = 10s;
    auto run = run_child(spec);
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run->err, std::string(kMaxChildOutput, 'y'));
    EXPECT_EQ(run->out, std::string(kMaxChildOutput, 'z'));
}

TEST_F(NtfyTest, CurlInheritsNoDescriptor) {
    // A descriptor this process leaves open across exec on purpose.
    const int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    const auto list = home_.path() / "fds";
    // cat drains stdin first, so the config the sender writes is read in full before the listing.
    fake_curl("cat > /dev/null\nls -l /proc/self/fd/ > '" + list.string() + "'\necho 200");
    EXPECT_TRUE(send_ntfy_alert(settings_for("http://x.invalid"), sample_message()).ok());
    ::close(leaky);
    // 0 to 2, and the listing's own folder; ls's stdout is the file.
    std::istringstream lines(read_file(list));
    std::vector<std::string> fds;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("total")) continue;
        // Each ls -l entry ends with "fd -> target"; the fd is the word just before the arrow.
        const size_t arrow = line.find(" -> ");
        ASSERT_NE(arrow, std::string::npos) << line;
        // Searching back from the character before the arrow finds the space that starts the fd
        // number.
        const size_t name = line.rfind(' ', arrow - 1) + 1;
        const std::string fd = line.substr(name, arrow - name);
        const std::string target = line.substr(arrow + 4);
        // Stdin and stderr must be pipes and stdout the list file. Any other entry may only be the
        // /proc fd folder ls has open, so at most 4 entries means the leaky descriptor did not
        // reach curl.
        if (fd == "0" || fd == "2") {
            EXPECT_TRUE(target.starts_with("pipe:")) << line;
        } else if (fd != "1") {
            EXPECT_TRUE(target.starts_with("/proc/") && target.ends_with("/fd")) << line;
        }
        fds.push_back(fd);
    }
    EXPECT_LE(fds.size(), 4u);
}

TEST_F(NtfyTest, HowCurlEndedIsTheReasonWhenItSaysNothing) {
    // With no status on stdout and nothing on stderr, the reason is how curl ended: its exit code,
    // or its signal with its name.
    fake_curl("exit 3");
    auto sent = send_ntfy_alert(settings_for("http://x.invalid"), sample_message());
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().text(), "no answer from http://x.invalid (exit status: 3)");

    // $$ is the script's own shell, so the fake curl dies by signal 9.
    fake_curl("kill -9 $$");
    sent = send_ntfy_alert(settings_for("http://x.invalid"), sample_message());
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().text(), "no answer from http://x.invalid (signal: 9 (SIGKILL))");

    // 000 with curl's message: the last line of stderr, trimmed.
    fake_curl(
        "printf '000'\nprintf 'first\\n  curl: (28) Operation timed out  \\n\\n' >&2\nexit 28");
    sent = send_ntfy_alert(settings_for("http://x.invalid"), sample_message());
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().text(),
              "no answer from http://x.invalid (curl: (28) Operation timed out)");

    // A status followed by a line feed is trimmed; stderr that is not UTF-8 is empty.
    fake_curl("printf '200\\n'");
    EXPECT_TRUE(send_ntfy_alert(settings_for("http://x.invalid"), sample_message()).ok());
    // Byte 0xff is not UTF-8, so stderr is treated as empty and the exit status is reported
    // instead.
    fake_curl("printf '\\377\\n' >&2\nexit 6");
    sent = send_ntfy_alert(settings_for("http://x.invalid"), sample_message());
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().text(), "no answer from http://x.invalid (exit status: 6)");
}

TEST_F(NtfyTest, CurlGetsOnlyTheFixedArgumentsAndTheConfigOnStdin) {
    const auto args = home_.path() / "args";
    const auto config = home_.path() / "config";
    // The script writes its arguments one per line to one file and its stdin to another.
    fake_curl("printf '%s\\n' \"$@\" > '" + args.string() + "'\ncat > '" + config.string() +
              "'\necho 200");
    ASSERT_TRUE(
        send_ntfy_alert(settings_for("https://ntfy.example", "tk\"x"), sample_message()).ok());
    // The URL and token never appear among the arguments. "-K -" makes curl read them from stdin,
    // and --max-time 15 is curl's own limit.
    EXPECT_EQ(read_file(args), "-q\n-sS\n--max-time\n15\n-o\n/dev/null\n-w\n%{http_code}\n-K\n-\n");
    EXPECT_EQ(
        read_file(config),
        "url = \"https://ntfy.example\"\n"
        "header = \"Content-Type: application/json\"\n"
        "header = \"Authorization: Bearer tk\\\"x\"\n"
        "data-binary = " +
            curl_config_quote(
                R"({"topic":"topic_1","title":"Codex needs you","message":"Proceed? [y/N]\n~/src/app on box","tags":["bell"],"priority":4,"click":"rux://session?host=box&daemon=ab&id=7"})") +
            "\n");
}

TEST_F(NtfyTest, MissingCurl) {
    const auto empty = home_.path() / "empty-bin";
    std::filesystem::create_directories(empty);
    ::setenv("PATH", empty.c_str(), 1);
    const auto sent = send_ntfy_alert(settings_for("http://x.invalid"), sample_message());
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().text(), "curl: No such file or directory (os error 2)");
}

TEST_F(NtfyTest, TheTestNotification) {
    HttpServer server;
    // The title and click link come from hostname(), so the expectation quotes the same host with
    // json_quote.
    ASSERT_TRUE(send_test_alert(settings_for(server.url())).ok());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string host = hostname();
    EXPECT_EQ(requests[0].body, "{\"topic\":\"topic_1\",\"title\":" +
                                    json_quote("rux on " + host + " can reach you") +
                                    ",\"message\":\"Alerts from this host will come here when an "
                                    "agent needs you.\",\"tags\":[\"wave\"],\"priority\":3,"
                                    "\"click\":" +
                                    json_quote("rux://session?host=" + host) + "}");
}

TEST_F(NtfyTest, TheDescriptorLockIsFreeWhileCurlRuns) {
    HttpServer server;
    // The server never answers, so curl is still running when the lock is taken.
    server.set_fallback(HttpReply::never());
    // Long enough for curl to reach the server on a loaded machine.
    auto sending = std::async(std::launch::async, [&] {
        return send_ntfy_alert(settings_for(server.url()), sample_message(), 3s);
    });
    // Once the request has reached the server, curl is running: a session could start.
    ASSERT_EQ(server.wait_for_requests(1, 5s).size(), 1u);
    const auto start = std::chrono::steady_clock::now();
    { std::lock_guard lock(fd_mutex); }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_FALSE(sending.get().ok());
}

}  // namespace
}  // namespace dera
