// Alerts and keep-awake end to end: a real `dera serve` whose sessions run real
// programs, the real curl posting to the suite's HTTP server on 127.0.0.1, and a fake
// Tasks API on a Unix socket.
#include <stdlib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "alert/http_server.h"
#include "awake/fake_tasks_api.h"
#include "e2e/test_client.h"
#include "util/helpers.h"

namespace dera::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A home of its own for the daemon: its configuration folder holds the alerts and
// stay-awake settings, curl finds no ~/.curlrc there, and no proxy is in the way.
class PrivateHome {
  public:
    PrivateHome() {
        char pattern[] = "/tmp/dera-home-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern;
        std::filesystem::create_directories(path_ / ".config/rux");
        std::filesystem::create_directories(path_ / "proj");
        ::dera::testing::isolate_curl_environment(path_);
    }
    ~PrivateHome() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    PrivateHome(const PrivateHome&) = delete;
    PrivateHome& operator=(const PrivateHome&) = delete;

    void write_setting(const std::string& name, const std::string& text) const {
        std::ofstream(path_ / ".config/rux" / name) << text;
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// An interactive bash with job control in the project folder, typing `command`.
uint32_t create_shell(TestClient& client, uint32_t req, const std::filesystem::path& cwd,
                      const std::string& command) {
    proto::Create create;
    create.req = req;
    create.cols = 80;
    create.rows = 24;
    create.cwd = cwd.string();
    create.argv = {"/bin/bash", "--norc", "--noprofile", "-i"};
    create.env = {"PATH=/usr/bin:/bin", "HOME=/", "PS1=$ "};
    create.input.assign(command.begin(), command.end());
    client.send(std::move(create));
    auto created = client.wait_for<proto::Created>([req](auto& c) { return c.req == req; });
    EXPECT_TRUE(created.has_value()) << "no Created";
    return created ? created->id : 0;
}

std::string short_host() {
    return hostname();
}

// ---- alerts --------------------------------------------------------------------------

struct AlertCase {
    const char* what;
    std::string command;
    std::string title;
    std::string tag;
    int priority;
    std::string body;  // the message before "\n{where}"; empty for none
};

// Each case runs in a session of its own (alerts of one session are 30 s apart), all on
// one daemon at once, while a client lists the sessions all the time: a listing must not
// hide the end of a command from the session's own refresh.
TEST(Alerts, RealProgramsReachTheTopic) {
    PrivateHome home;
    ::dera::testing::HttpServer ntfy;
    ASSERT_NE(ntfy.port(), 0);
    home.write_setting("alerts", "ntfy " + ntfy.url() + "/dera-e2e\ndelay 0\nlong 1\n");

    // Every program runs under `sh -c` ending in a builtin, so that the foreground
    // program is "sh" throughout (no last command is run in sh's place).
    const AlertCase cases[] = {
        {"a long command finishes", "sh -c 'echo started; sleep 2; :'\n", "sh finished",
         "checkered_flag", 3, "After "},
        {"a bell while a command runs",
         "sh -c 'echo working; sleep 0.6; printf \"\\a\"; sleep 5; :'\n", "A program needs you",
         "bell", 4, ""},
        {"a question",
         "sh -c 'echo checking; sleep 0.6; printf \"\\033[H\\033[2JOverwrite "
         "config.toml?\\nProceed? [y/N] \\a\"; read a'\n",
         "A program needs you", "bell", 4, "Overwrite config.toml?"},
        {"a desktop notification",
         "sh -c 'sleep 0.3; printf \"\\033]777;notify;Build;  Tests passed \\a\"; sleep 5; :'\n",
         "A program needs you", "bell", 4, "Tests passed"},
        {"a progress report that fails",
         "sh -c 'printf \"\\033]0;deploy site\\a\\033]9;4;1;50\\a\"; sleep 0.5; "
         "printf \"\\033]9;4;2;50\\a\"; sleep 5; :'\n",
         "A program failed", "x", 4, "deploy site"},
    };

    auto daemon = start_daemon("never", {});
    ASSERT_TRUE(daemon);
    TestClient client = connect(*daemon);
    std::map<uint32_t, const AlertCase*> by_session;
    uint32_t req = 1;
    for (const AlertCase& c : cases)
        by_session[create_shell(client, req++, home.path() / "proj", c.command)] = &c;

    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (ntfy.requests().size() < std::size(cases) && std::chrono::steady_clock::now() < until) {
        client.send(proto::List{req++});
        std::this_thread::sleep_for(50ms);
    }
    const auto requests = ntfy.requests();
    ASSERT_EQ(requests.size(), std::size(cases)) << daemon->log();

    const std::string host = short_host();
    const std::string where = "~/proj on " + host;
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "POST");
        const json body = json::parse(request.body);
        const std::string click = body.at("click");
        const std::string prefix = "rux://session?host=" + host + "&daemon=";
        ASSERT_TRUE(click.starts_with(prefix)) << click;
        const uint32_t id = static_cast<uint32_t>(std::stoul(click.substr(click.find("&id=") + 4)));
        ASSERT_TRUE(by_session.contains(id)) << click;
        const AlertCase& c = *by_session[id];
        SCOPED_TRACE(c.what);
        EXPECT_EQ(body.at("topic"), "dera-e2e");
        EXPECT_EQ(body.at("title"), c.title);
        EXPECT_EQ(body.at("tags"), json::array({c.tag}));
        EXPECT_EQ(body.at("priority"), c.priority);
        const std::string message = body.at("message");
        if (c.body == "After ") {
            // The duration is the command's as the session saw it: about 2 s.
            EXPECT_TRUE(message.starts_with("After ") && message.ends_with("s\n" + where))
                << message;
        } else {
            EXPECT_EQ(message, c.body.empty() ? where : c.body + "\n" + where);
        }
    }
    // The daemon logs each alert once curl has returned, which can be after the server
    // has the request.
    const auto logged = [&] {
        const std::string log = daemon->log();
        size_t sent = 0;
        for (size_t at = log.find(", sent\n"); at != std::string::npos;
             at = log.find(", sent\n", at + 1))
            ++sent;
        return sent == std::size(cases);
    };
    const auto patience = std::chrono::steady_clock::now() + kPatience;
    while (!logged() && std::chrono::steady_clock::now() < patience)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(logged()) << daemon->log();
    EXPECT_EQ(daemon->log().find("not sent"), std::string::npos) << daemon->log();
    EXPECT_NE(daemon->log().find("alerts: session 1: Finished, sent"), std::string::npos);
}

// Commands that print nothing while they run, typed into interactive shells the way a
// user does (Enter a moment after the line, or the line pasted whole), in five shells at
// once: each end is told, under the command's name, with nobody listing the sessions.
TEST(Alerts, SilentCommandsTypedIntoShellsAreToldByName) {
    PrivateHome home;
    ::dera::testing::HttpServer ntfy;
    ASSERT_NE(ntfy.port(), 0);
    home.write_setting("alerts", "ntfy " + ntfy.url() + "/dera-e2e\ndelay 0\nlong 2\n");

    struct Typed {
        std::string line;
        bool enter_apart;
    };
    const Typed typed[] = {
        {"sleep 3", true},       {"sleep 3", false},       {"sleep 3 | cat", true},
        {"sleep 3; true", true}, {"sleep 3; true", false},
    };
    auto daemon = start_daemon("never", {});
    ASSERT_TRUE(daemon);
    TestClient client = connect(*daemon);
    std::vector<uint32_t> ids;
    for (uint32_t req = 1; req <= std::size(typed); ++req)
        ids.push_back(create_shell(client, req, home.path() / "proj", ""));
    // Each shell has shown its prompt and then been left alone for half a second.
    std::this_thread::sleep_for(1500ms);
    const auto input = [&](uint32_t id, const std::string& text) {
        client.send(proto::Input{id, std::vector<uint8_t>(text.begin(), text.end())});
    };
    for (size_t i = 0; i < ids.size(); ++i)
        input(ids[i], typed[i].enter_apart ? typed[i].line : typed[i].line + "\r");
    std::this_thread::sleep_for(500ms);
    for (size_t i = 0; i < ids.size(); ++i)
        if (typed[i].enter_apart) input(ids[i], "\r");

    const auto requests = ntfy.wait_for_requests(std::size(typed), kPatience);
    ASSERT_EQ(requests.size(), std::size(typed)) << daemon->log();
    std::set<uint32_t> told;
    for (const auto& request : requests) {
        const json body = json::parse(request.body);
        const std::string click = body.at("click");
        told.insert(static_cast<uint32_t>(std::stoul(click.substr(click.find("&id=") + 4))));
        EXPECT_EQ(body.at("title"), "sleep finished") << click;
        EXPECT_EQ(body.at("tags"), json::array({"checkered_flag"}));
        EXPECT_TRUE(std::string(body.at("message")).starts_with("After ")) << body.at("message");
    }
    EXPECT_EQ(told, std::set<uint32_t>(ids.begin(), ids.end()));
}

// A shell that works a while before each command (a prompt framework's hook), so that a
// silent command starts well after the echo of its Enter: the command is still seen, and
// its time is its own, not counted from the Enter.
TEST(Alerts, ASilentCommandAfterASlowPromptHookIsToldWithItsOwnTime) {
    PrivateHome home;
    ::dera::testing::HttpServer ntfy;
    ASSERT_NE(ntfy.port(), 0);
    home.write_setting("alerts", "ntfy " + ntfy.url() + "/dera-e2e\ndelay 0\nlong 2\n");

    const auto hook = [](int micros) {
        return "trap 'e=$(( ${EPOCHREALTIME/./} + " + std::to_string(micros) +
               " )); while (( ${EPOCHREALTIME/./} < e )); do :; done' DEBUG\n";
    };
    auto daemon = start_daemon("never", {});
    ASSERT_TRUE(daemon);
    TestClient client = connect(*daemon);
    const std::vector<uint32_t> ids = {
        create_shell(client, 1, home.path() / "proj", hook(500'000)),
        create_shell(client, 2, home.path() / "proj", hook(1'200'000)),
    };
    std::this_thread::sleep_for(1500ms);  // each shell has its hook and is left alone
    const std::string line = "sleep 4\r";
    for (const uint32_t id : ids)
        client.send(proto::Input{id, std::vector<uint8_t>(line.begin(), line.end())});

    const auto requests = ntfy.wait_for_requests(ids.size(), kPatience);
    ASSERT_EQ(requests.size(), ids.size()) << daemon->log();
    for (const auto& request : requests) {
        const json body = json::parse(request.body);
        SCOPED_TRACE(std::string(body.at("click")));
        EXPECT_EQ(body.at("title"), "sleep finished");
        // Four seconds: counted from the Enter it would read five.
        EXPECT_TRUE(std::string(body.at("message")).starts_with("After 4s\n"))
            << body.at("message");
    }
}

// The children of `pid` and their state letters, found through every process's parent
// in /proc (a kernel need not list a task's children).
std::map<pid_t, char> children_of(pid_t pid) {
    std::map<pid_t, char> children;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(it->path() / "stat");
        std::string line;
        std::getline(stat, line);
        const size_t paren = line.rfind(')');
        if (paren == std::string::npos) continue;
        std::istringstream rest(line.substr(paren + 2));
        char state = '?';
        pid_t parent = 0;
        if (rest >> state >> parent && parent == pid) children[std::stoi(name)] = state;
    }
    return children;
}

std::string command_name(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// An alert whose curl still waits for the server when the daemon upgrades: the curl
// outlives the old executable, and the new one reaps it once it ends.
TEST(Alerts, ACurlInFlightAtAnUpgradeIsReapedAfterIt) {
    PrivateHome home;
    std::optional<::dera::testing::HttpServer> ntfy(std::in_place);
    ASSERT_NE(ntfy->port(), 0);
    ntfy->set_fallback(::dera::testing::HttpReply::never());  // until the server goes
    home.write_setting("alerts", "ntfy " + ntfy->url() + "/dera-e2e\ndelay 0\nlong 1\n");

    auto daemon = start_daemon("never", {});
    ASSERT_TRUE(daemon);
    TestClient client = connect(*daemon);
    create_shell(client, 1, home.path() / "proj", "sh -c 'sleep 2; :'\n");
    ASSERT_EQ(ntfy->wait_for_requests(1, kPatience).size(), 1u) << daemon->log();
    pid_t curl = -1;
    for (const auto& [child, state] : children_of(daemon->pid()))
        if (command_name(child) == "curl") curl = child;
    ASSERT_GT(curl, 0) << "no curl among the daemon's children";

    TestClient asker = connect(*daemon);
    asker.send(proto::Upgrade{7, dera_executable()});
    ASSERT_TRUE(asker.wait_closed()) << daemon->log();
    for (const auto& message : asker.skipped)
        ASSERT_FALSE(std::holds_alternative<proto::Error>(message))
            << std::get<proto::Error>(message).message;
    ASSERT_TRUE(daemon->wait_log("took over 1 session(s)")) << daemon->log();
    EXPECT_TRUE(children_of(daemon->pid()).contains(curl));

    // The server goes: curl's request ends, and so does curl.
    ntfy.reset();
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (children_of(daemon->pid()).contains(curl) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    const auto children = children_of(daemon->pid());
    EXPECT_FALSE(children.contains(curl))
        << "curl " << curl << " is still a child of the daemon, in state "
        << (children.contains(curl) ? children.at(curl) : '?');
}

// ---- keep-awake ----------------------------------------------------------------------

std::vector<std::string> methods(const test::FakeTasksApi& api) {
    std::vector<std::string> out;
    for (const std::string& request : api.requests())
        out.push_back(request.substr(0, request.find(' ')));
    return out;
}

TEST(KeepAwake, HoldsWhileASessionExistsAndLetsGoAfter) {
    PrivateHome home;
    home.write_setting("stay-awake", "always\n");
    test::FakeTasksApi api;
    auto daemon =
        start_daemon("never", {"DERA_KESTLE_API=" + api.path(), "DERA_AWAKE_EVERY_MS=100"});
    ASSERT_TRUE(daemon);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(api.requests().empty());  // no session: nothing held

    TestClient client = connect(*daemon);
    const uint32_t id = create_shell(client, 1, home.path(), "");
    ASSERT_TRUE(api.wait_requests(1));
    EXPECT_TRUE(daemon->wait_log("ruxd: holding this Kestle awake: always, as Settings says"));

    client.send(proto::Kill{id, 9});
    ASSERT_TRUE(api.wait_requests(2));
    EXPECT_TRUE(daemon->wait_log("ruxd: letting this Kestle sleep"));
    EXPECT_EQ(methods(api), (std::vector<std::string>{"PUT", "DELETE"}));
}

TEST(KeepAwake, TheIdleExitLetsGo) {
    test::FakeTasksApi api;
    auto daemon = start_daemon("1", {"DERA_KESTLE_API=" + api.path(), "DERA_AWAKE_EVERY_MS=100"});
    ASSERT_TRUE(daemon);
    const auto status = daemon->wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_EQ(methods(api), (std::vector<std::string>{"DELETE"}));
}

// A host whose Tasks API stops accepting holds the idle exit up for one request's
// deadline, no longer.
TEST(KeepAwake, AHostThatNeverAnswersDoesNotKeepTheDaemonAlive) {
    test::FakeTasksApi api(test::FakeTasksApi::Mode::NeverAccept);
    auto daemon = start_daemon("1", {"DERA_KESTLE_API=" + api.path(), "DERA_AWAKE_EVERY_MS=100"});
    ASSERT_TRUE(daemon);
    const auto status = daemon->wait_exit();
    ASSERT_TRUE(status.has_value()) << daemon->log();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_NE(daemon->log().find("exiting"), std::string::npos);
}

}  // namespace
}  // namespace dera::e2e
