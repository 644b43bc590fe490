// The upgrade in place end to end: a real daemon hands its sessions to the same build,
// to a build of another version and to executables that answer badly; the programs in
// the sessions must never notice. And `serve --resume` given damaged handoffs.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "awake/fake_tasks_api.h"
#include "e2e/test_client.h"
#include "files/temp_folder.h"
#include "handoff/handoff_format.h"
#include "session/session.h"
#include "term/terminal.h"
#include "util/version.h"

namespace dera::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kOtherVersion = "0.1.0+other";

// A child of the test's, killed and reaped when the test leaves its scope.
struct KilledAtEnd {
    pid_t pid;
    ~KilledAtEnd() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

std::optional<TestClient> connect(const std::string& socket) {
    auto client = TestClient::connect_hello(socket);
    if (!client) return std::nullopt;
    return std::move(*client);
}

// Connects again and again, 50 ms apart, until the daemon answers.
std::optional<TestClient> reconnect(const std::string& socket) {
    const auto deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline) {
        if (auto client = connect(socket)) return client;
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

proto::Create create_request(uint32_t req, std::vector<std::string> argv) {
    proto::Create create;
    create.req = req;
    create.cols = 80;
    create.rows = 24;
    create.argv = std::move(argv);
    create.env = {"PATH=/usr/bin:/bin", "HOME=/", "PS1=$ "};
    return create;
}

proto::Created create_session(TestClient& client, uint32_t req, std::vector<std::string> argv) {
    client.send(create_request(req, std::move(argv)));
    auto created = client.wait_for<proto::Created>([req](auto& c) { return c.req == req; });
    EXPECT_TRUE(created.has_value());
    return created.value_or(proto::Created{});
}

std::vector<proto::SessionInfo> list(TestClient& client) {
    static uint32_t req = 5000;
    const uint32_t mine = ++req;
    client.send(proto::List{mine});
    auto sessions = client.wait_for<proto::Sessions>([mine](auto& s) { return s.req == mine; });
    return sessions ? sessions->sessions : std::vector<proto::SessionInfo>{};
}

SessionView attach(TestClient& client, uint32_t id) {
    client.send(proto::Attach{90, id, 80, 24, 8, 16});
    SessionView view;
    view.id = id;
    EXPECT_TRUE(follow(client, view, [&] { return view.snapshot_done; }));
    return view;
}

std::vector<uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// The screen and history a client rebuilds from a snapshot.
std::string snapshot_text(const std::vector<uint8_t>& snapshot) {
    auto terminal = decode_snapshot(snapshot);
    return terminal ? screen_text(*terminal) : "(undecodable)";
}

// A plain terminal of the sessions' size fed `data`, as text.
std::string plain_terminal_text(std::string_view data) {
    auto terminal = new_terminal(80, 24, 10'000'000);
    if (!terminal) return "(no terminal)";
    terminal->write(data);
    return screen_text(*terminal);
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

void write_script(const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0700);
}

// A command line run to its end: status and both streams together.
struct Ran {
    int status = -1;
    std::string out;
};
Ran run(const std::string& command) {
    Ran ran;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return ran;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) ran.out.append(buf, n);
    const int status = ::pclose(pipe);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

// Puts `data` into a part of the session's notepad on `base`; what the daemon answers.
std::optional<proto::Notepad> put_notepad(TestClient& client, uint32_t id, uint8_t part,
                                          uint64_t base, std::vector<uint8_t> data) {
    client.send(proto::NotepadPut{id, part, base, std::move(data)});
    return client.wait_for<proto::Notepad>([&](auto& n) { return n.id == id && n.part == part; });
}

// Both parts of the session's notepad, as a new watcher gets them.
std::vector<proto::Notepad> watch_notepad(TestClient& client, uint32_t id) {
    client.send(proto::NotepadWatch{id});
    std::vector<proto::Notepad> parts;
    for (uint8_t part = 0; part < 2; ++part) {
        auto got =
            client.wait_for<proto::Notepad>([&](auto& n) { return n.id == id && n.part == part; });
        if (!got) break;
        parts.push_back(std::move(*got));
    }
    return parts;
}

// Whether `got` holds the parts of `want`, told without printing megabytes.
::testing::AssertionResult same_parts(const std::vector<proto::Notepad>& got,
                                      const std::vector<proto::Notepad>& want) {
    if (got.size() != want.size()) {
        return ::testing::AssertionFailure() << got.size() << " part(s), not " << want.size();
    }
    for (size_t i = 0; i < got.size(); ++i) {
        const auto& g = got[i];
        const auto& w = want[i];
        if (g.id != w.id || g.part != w.part || g.rev != w.rev) {
            return ::testing::AssertionFailure()
                   << "session " << g.id << " part " << int(g.part) << " revision " << g.rev
                   << ", not session " << w.id << " part " << int(w.part) << " revision " << w.rev;
        }
        if (g.data != w.data) {
            const auto differ =
                std::mismatch(g.data.begin(), g.data.end(), w.data.begin(), w.data.end());
            return ::testing::AssertionFailure()
                   << "part " << int(g.part) << ": " << g.data.size() << " bytes, not "
                   << w.data.size() << ", first differing at " << (differ.first - g.data.begin());
        }
    }
    return ::testing::AssertionSuccess();
}

size_t count(const std::string& text, std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

struct Target {
    const char* name;
    std::string exe;
    std::string version;
};

class UpgradeInPlace : public ::testing::TestWithParam<Target> {};

// Three kinds of session go through an upgrade whose rehearsal is slowed down (a wrapper
// sleeps before the new executable reads the handoff), so the sessions stay frozen long
// enough for a program to exit and for output and input to pile up meanwhile.
TEST_P(UpgradeInPlace, EverySessionCarriesOn) {
    const Target& target = GetParam();
    auto daemon = start_daemon();
    ASSERT_TRUE(daemon);
    const std::string dir = daemon->folder();
    const std::string wrapper = dir + "/new-dera";
    const std::string exits_pid = dir + "/exits.pid";
    // The rehearsal runs while every session is frozen: the program of session 4 is
    // ended then, and the freeze lasts a while.
    write_script(wrapper, "[ \"$1 $3\" = \"handoff-check read\" ] && { kill $(cat " + exits_pid +
                              "); sleep 1.5; }\nexec " + target.exe + " \"$@\"");

    auto client = connect(daemon->socket_path());
    ASSERT_TRUE(client);
    const proto::Welcome old = *client->welcome;

    // 1: a shell; 2: a program that writes a numbered line every few milliseconds;
    // 3: a program that takes its input only after the upgrade; 4: one that ends while
    // the sessions are frozen, still listed when they are handed over.
    const std::string got = dir + "/got";
    const auto shell = create_session(*client, 1, {"/bin/sh"});
    const auto flood = create_session(
        *client, 2,
        {"/bin/sh", "-c",
         "i=0; while [ $i -lt 300 ]; do echo \"line $i\"; i=$((i+1)); sleep 0.01; done; "
         "echo done; exec sleep 600"});
    const auto late_reader = create_session(
        *client, 3,
        {"/bin/sh", "-c",
         "stty raw -echo; echo ready; sleep 5; head -c 30000 > " + got + "; exec sleep 600"});
    SessionView shell_view = attach(*client, shell.id);
    SessionView flood_view = attach(*client, flood.id);
    client->send(proto::Input{shell.id, bytes("echo before-$((6*7))\n")});
    ASSERT_TRUE(
        follow(*client, shell_view, [&] { return count(shell_view.output, "before-42") > 0; }));

    // Input the program does not read yet: most of it waits in the daemon.
    std::string typed;
    for (int i = 0; typed.size() < 30000; ++i) typed += "input " + std::to_string(i) + ";";
    typed.resize(30000);
    SessionView reader_view = attach(*client, late_reader.id);
    ASSERT_TRUE(follow(*client, reader_view, [&] {
        return count(reader_view.output, "ready") > 0 ||
               snapshot_text(reader_view.snapshot).find("ready") != std::string::npos;
    }));
    client->send(proto::Input{late_reader.id, bytes(typed)});
    const auto exits = create_session(
        *client, 4, {"/bin/sh", "-c", "echo $$ > " + exits_pid + "; exec sleep 600"});
    EXPECT_EQ(exits.id, 4u);
    ASSERT_TRUE(wait_until([&] { return !read_file(exits_pid).empty(); }));

    auto asker = connect(daemon->socket_path());
    ASSERT_TRUE(asker);
    asker->send(proto::Upgrade{77, wrapper});
    // Typed while the upgrade is under way: it reaches the program at most once.
    std::this_thread::sleep_for(500ms);
    client->send(proto::Input{shell.id, bytes("echo during-$((6*7))\n")});
    ASSERT_TRUE(asker->wait_closed()) << daemon->log();
    auto refusal = std::find_if(asker->skipped.begin(), asker->skipped.end(),
                                [](auto& m) { return std::holds_alternative<proto::Error>(m); });
    ASSERT_EQ(refusal, asker->skipped.end()) << std::get<proto::Error>(*refusal).message;
    // Everything the old daemon sent before the exec.
    follow(*client, flood_view, [&] { return client->ended(); });

    auto after = reconnect(daemon->socket_path());
    ASSERT_TRUE(after) << daemon->log();
    EXPECT_EQ(after->welcome->pid, old.pid);
    EXPECT_EQ(after->welcome->instance, old.instance);
    EXPECT_EQ(after->welcome->version, target.version);
    EXPECT_TRUE(daemon->wait_log("handing 4 session(s) to " + wrapper));
    EXPECT_TRUE(daemon->wait_log("took over 4 session(s) from ruxd " + old.version))
        << daemon->log();
    // The program that ended while frozen was not reaped by the old daemon: the new one
    // reaps it and records its status.
    EXPECT_TRUE(daemon->wait_log("ruxd: session 4: its program was ended by signal 15"))
        << daemon->log();

    const auto sessions = list(*after);
    std::map<uint32_t, uint32_t> pids;
    for (const auto& s : sessions) pids[s.id] = s.pid;
    EXPECT_EQ(pids[shell.id], shell.pid);
    EXPECT_EQ(pids[flood.id], flood.pid);
    EXPECT_EQ(pids[late_reader.id], late_reader.pid);

    // The flood's every line, once and in order: the screen and scrollback after the
    // upgrade are those of a plain terminal fed what the program wrote.
    std::string written;
    for (int i = 0; i < 300; ++i) written += "line " + std::to_string(i) + "\r\n";
    written += "done\r\n";
    SessionView flood_after;
    ASSERT_TRUE(wait_until([&] {
        flood_after = attach(*after, flood.id);
        after->send(proto::Detach{flood.id});
        return snapshot_text(flood_after.snapshot).find("done") != std::string::npos;
    }));
    EXPECT_EQ(snapshot_text(flood_after.snapshot), plain_terminal_text(written));

    // The input that waited for its program arrives whole and once.
    EXPECT_TRUE(wait_until([&] { return read_file(got).size() >= typed.size(); }, 20s));
    EXPECT_EQ(read_file(got), typed);

    // The shell still answers; what was typed during the upgrade came at most once.
    SessionView shell_after = attach(*after, shell.id);
    after->send(proto::Input{shell.id, bytes("echo after-$((6*7))\n")});
    ASSERT_TRUE(follow(*after, shell_after, [&] {
        return count(shell_after.output, "after-42") > 0;
    })) << shell_after.output;
    const std::string screen = snapshot_text(attach(*after, shell.id).snapshot);
    EXPECT_EQ(count(screen, "before-42"), 1u) << screen;
    EXPECT_LE(count(screen, "during-42"), 1u) << screen;

    // New sessions continue the numbering.
    const auto fresh = create_session(*after, 9, {"/bin/sh", "-c", "exec sleep 600"});
    EXPECT_EQ(fresh.id, 5u);
}

INSTANTIATE_TEST_SUITE_P(Targets, UpgradeInPlace,
                         ::testing::Values(Target{"itself", DERA_E2E_EXE, version_string()},
                                           Target{"another_version", DERA_OTHER_EXE,
                                                  kOtherVersion}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(UpgradeCommand, UpgradesAndReportsWithTheCommandLine) {
    auto daemon = start_daemon();
    ASSERT_TRUE(daemon);
    auto client = connect(daemon->socket_path());
    ASSERT_TRUE(client);
    const auto sleeper = create_session(*client, 1, {"/bin/sh", "-c", "exec sleep 600"});
    // The session's notepad, some revisions on: part 0 text, part 1 as large as a part
    // may be, of every byte value.
    std::vector<uint8_t> binary(4u << 20);
    for (size_t i = 0; i < binary.size(); ++i)
        binary[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
    const std::vector<proto::Notepad> notepad = {
        {sleeper.id, 0, 3, bytes("third\nline two\n")},
        {sleeper.id, 1, 2, binary},
    };
    const struct {
        uint8_t part;
        uint64_t base;
        std::vector<uint8_t> data;
    } puts[] = {
        {0, 0, bytes("first")},  {1, 0, {0x00, 0xff, 0x80, 0x0a}}, {0, 1, bytes("second")},
        {1, 1, notepad[1].data}, {0, 2, notepad[0].data},
    };
    for (const auto& put : puts) {
        const auto accepted = put_notepad(*client, sleeper.id, put.part, put.base, put.data);
        ASSERT_TRUE(accepted);
        ASSERT_EQ(accepted->rev, put.base + 1);
    }
    client.reset();
    const std::string socket = " --socket " + daemon->socket_path();
    const std::string self = DERA_E2E_EXE;
    const std::string other = DERA_OTHER_EXE;

    auto same = run(self + " upgrade" + socket);
    EXPECT_EQ(same.status, 0);
    EXPECT_EQ(same.out, "dera " + std::string(version_string()) + " is running already\n");

    auto forced = run(self + " upgrade --force" + socket);
    EXPECT_EQ(forced.status, 0) << forced.out << daemon->log();
    const std::string v = version_string();
    EXPECT_TRUE(
        forced.out.starts_with("dera upgraded: " + v + " -> " + v + ", 1 session(s) kept ("))
        << forced.out;

    // The notepad came through whole, and an update on its last revision is accepted.
    {
        auto after = connect(daemon->socket_path());
        ASSERT_TRUE(after);
        EXPECT_TRUE(same_parts(watch_notepad(*after, sleeper.id), notepad));
        const auto accepted = put_notepad(*after, sleeper.id, 1, notepad[1].rev, bytes("\x01\x02"));
        ASSERT_TRUE(accepted);
        EXPECT_TRUE(
            same_parts({*accepted}, {{sleeper.id, 1, notepad[1].rev + 1, bytes("\x01\x02")}}));
    }

    auto to_other = run(other + " upgrade" + socket);
    EXPECT_EQ(to_other.status, 0) << to_other.out << daemon->log();
    EXPECT_TRUE(to_other.out.starts_with("dera upgraded: " + v + " -> " + kOtherVersion +
                                         ", 1 session(s) kept ("))
        << to_other.out;

    auto back = run(self + " upgrade" + socket);
    EXPECT_EQ(back.status, 0) << back.out;
    EXPECT_TRUE(back.out.starts_with("dera upgraded: " + kOtherVersion + " -> " + v)) << back.out;

    auto again = connect(daemon->socket_path());
    ASSERT_TRUE(again);
    const auto sessions = list(*again);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].pid, sleeper.pid);
    // Through two more upgrades, one to another version, the notepad is as last put.
    EXPECT_TRUE(same_parts(watch_notepad(*again, sleeper.id),
                           {notepad[0], {sleeper.id, 1, 3, bytes("\x01\x02")}}));
}

// Input given with Create waits until its program leaves canonical mode, 5 s at most. An
// upgrade within those seconds hands it over still held, and the program reads it once.
TEST(UpgradeHeldInput, ReachesTheProgramOnceAfterAnEarlyUpgrade) {
    auto daemon = start_daemon();
    ASSERT_TRUE(daemon);
    auto client = connect(daemon->socket_path());
    ASSERT_TRUE(client);
    // `read` leaves the terminal in canonical mode: the input is held to its deadline.
    proto::Create create = create_request(
        1, {"/bin/sh", "-c", "read a; echo \"got:$a\"; read b; echo \"then:$b\"; exec sleep 600"});
    create.input = bytes("held-line\n");
    const auto asked = Clock::now();
    client->send(create);
    const auto created = client->wait_for<proto::Created>([](auto& c) { return c.req == 1; });
    ASSERT_TRUE(created);

    auto asker = connect(daemon->socket_path());
    ASSERT_TRUE(asker);
    asker->send(proto::Upgrade{2, DERA_E2E_EXE});
    ASSERT_TRUE(asker->wait_closed()) << daemon->log();
    auto refusal = std::find_if(asker->skipped.begin(), asker->skipped.end(),
                                [](auto& m) { return std::holds_alternative<proto::Error>(m); });
    ASSERT_EQ(refusal, asker->skipped.end()) << std::get<proto::Error>(*refusal).message;
    if (Clock::now() - asked >= kHeldInputWait) {
        GTEST_SKIP() << "the upgrade came after the held input's deadline";
    }

    auto after = reconnect(daemon->socket_path());
    ASSERT_TRUE(after) << daemon->log();
    SessionView view = attach(*after, created->id);
    auto seen = [&](std::string_view text) {
        return count(view.output, text) + count(snapshot_text(view.snapshot), text);
    };
    ASSERT_TRUE(follow(*after, view, [&] { return seen("got:held-line") > 0; }))
        << snapshot_text(view.snapshot) << view.output;
    after->send(proto::Input{created->id, bytes("typed-line\n")});
    ASSERT_TRUE(follow(*after, view, [&] { return count(view.output, "then:") > 0; }))
        << view.output;
    const std::string screen = snapshot_text(attach(*after, created->id).snapshot);
    EXPECT_EQ(count(screen, "got:held-line"), 1u) << screen;
    EXPECT_EQ(count(screen, "then:typed-line"), 1u) << screen;
    ::kill(static_cast<pid_t>(created->pid), SIGKILL);
}

// Refused upgrades change nothing: every session runs on and answers, and new sessions
// can be created again.
TEST(UpgradeRefused, EverySessionRunsOn) {
    auto daemon = start_daemon();
    ASSERT_TRUE(daemon);
    const std::string dir = daemon->folder();
    auto client = connect(daemon->socket_path());
    ASSERT_TRUE(client);
    const auto shell = create_session(*client, 1, {"/bin/sh"});
    SessionView view = attach(*client, shell.id);

    const std::string missing = dir + "/missing";
    const std::string plain = dir + "/plain";
    std::ofstream(plain) << "not a program\n";
    const std::string wrong = dir + "/wrong";
    write_script(wrong, "echo 'dera 9 read the handoff: 0 session(s), 1 bytes'");
    const std::string miscounts = dir + "/miscounts";
    write_script(miscounts,
                 "[ \"$3\" = read ] && { echo 'dera 9 read the handoff: 7 session(s), 1 bytes'; "
                 "exit 0; }\nexec " DERA_E2E_EXE " \"$@\"");
    const std::string hangs = dir + "/hangs";
    write_script(hangs, "[ \"$3\" = read ] && exec sleep 60\nexec " DERA_E2E_EXE " \"$@\"");
    struct Case {
        std::string path;
        std::string refusal;
    };
    const Case cases[] = {
        {missing, "can't run " + missing + ": No such file or directory (os error 2)"},
        {plain, "can't run " + plain + ": Permission denied (os error 13)"},
        {"dera", "can't run dera: not an absolute path"},
        {wrong, wrong + " doesn't answer as ruxd does"},
        // The count of live sessions varies: the one-shot session of the case before may
        // still be running.
        {miscounts, miscounts + " read the handoff wrong: 7 session(s) in 1 bytes, of "},
        {hangs, hangs + " didn't answer"},
    };
    uint32_t req = 100;
    for (const auto& c : cases) {
        client->send(proto::Upgrade{++req, c.path});
        auto refused = client->wait_for<proto::Error>([&](auto& e) { return e.req == req; });
        ASSERT_TRUE(refused) << c.path;
        EXPECT_EQ(refused->code, 6);
        EXPECT_TRUE(refused->message.starts_with(c.refusal)) << refused->message;
        EXPECT_TRUE(daemon->wait_log("ruxd: upgrade to " + c.path + " refused: " + c.refusal));

        // The session answers and Create works again.
        const std::string mark = "alive-" + std::to_string(req);
        client->send(proto::Input{shell.id, bytes("echo " + mark + "\n")});
        EXPECT_TRUE(follow(*client, view, [&] { return count(view.output, mark) >= 2; })) << c.path;
        const auto created = create_session(*client, req + 1000, {"/bin/sh", "-c", "exit 0"});
        EXPECT_GT(created.id, 0u) << c.path;
    }
    // A refused upgrade leaves no handoff file behind.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".handoff-")) << entry.path();
    }
}

// ---- what the connections and threads held when the exec came ---------------------

// Everything under `folder`, relative to it, sorted.
std::vector<std::string> entries_under(const std::string& folder) {
    std::vector<std::string> found;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        found.push_back(it->path().lexically_relative(folder).string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

// A daemon that keeps dropped files in a folder of the test's, and a client to send them.
class UpgradeInTransit : public ::testing::Test {
  protected:
    void SetUp() override {
        daemon = start_daemon("never", {"DERA_DROPPED_DIR=" + dropped});
        ASSERT_TRUE(daemon);
        sender = connect(daemon->socket_path());
        ASSERT_TRUE(sender);
    }

    const TempFolder base;
    const std::string dropped = base / "dropped";
    std::unique_ptr<TestDaemon> daemon;
    std::optional<TestClient> sender;
};

// A file still in transit goes with its connection, and the exec ends every connection:
// its part file and its folder must not be left for the new daemon. A refused upgrade
// keeps it, for the connection lives on and can finish it.
TEST_F(UpgradeInTransit, AHalfReceivedFileGoesAndARefusalKeepsIt) {
    auto acked = [&](uint32_t xfer, uint64_t got) {
        return sender->wait_for<proto::FileAck>(
            [&](auto& a) { return a.xfer == xfer && a.got == got; });
    };
    sender->send(proto::FileBegin{1, "half.bin", 100});
    ASSERT_TRUE(acked(1, 0));
    sender->send(proto::FileData{1, 0, bytes("some of it")});
    ASSERT_TRUE(acked(1, 10));
    const auto in_transit = entries_under(dropped);
    ASSERT_EQ(in_transit.size(), 2u);
    EXPECT_TRUE(in_transit[1].ends_with("/.half.bin.part")) << in_transit[1];

    auto asker = connect(daemon->socket_path());
    ASSERT_TRUE(asker);
    // Refused at the last check: its rehearsal misreads the handoff.
    const std::string miscounts = daemon->folder() + "/miscounts";
    write_script(miscounts,
                 "[ \"$3\" = read ] && { echo 'dera 9 read the handoff: 7 session(s), 1 bytes'; "
                 "exit 0; }\nexec " DERA_E2E_EXE " \"$@\"");
    asker->send(proto::Upgrade{1, miscounts});
    const auto refused = asker->wait_for<proto::Error>([](auto& e) { return e.req == 1; });
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->message.starts_with(miscounts + " read the handoff wrong"))
        << refused->message;
    EXPECT_EQ(entries_under(dropped), in_transit);
    sender->send(proto::FileData{1, 0, bytes(" and more")});
    ASSERT_TRUE(acked(1, 19));

    asker->send(proto::Upgrade{2, DERA_E2E_EXE});
    ASSERT_TRUE(asker->wait_closed()) << daemon->log();
    auto after = reconnect(daemon->socket_path());
    ASSERT_TRUE(after) << daemon->log();
    EXPECT_TRUE(daemon->wait_log("took over 0 session(s)")) << daemon->log();
    EXPECT_EQ(entries_under(dropped), std::vector<std::string>{});
}

// An exec that fails after the files in transit were dropped is no refusal: their
// senders are told, the log says what went, and the daemon goes on with its sessions
// and takes new files. The new executable passes its rehearsal and then loses its
// execute bit, so the exec itself fails.
TEST_F(UpgradeInTransit, AnExecThatFailsTellsTheSendersAndRunsOn) {
    const auto shell = create_session(*sender, 1, {"/bin/sh"});
    SessionView view = attach(*sender, shell.id);
    sender->send(proto::FileBegin{1, "half.bin", 100});
    ASSERT_TRUE(sender->wait_for<proto::FileAck>([](auto& a) { return a.xfer == 1; }));
    sender->send(proto::FileData{1, 0, bytes("some of it")});
    ASSERT_TRUE(
        sender->wait_for<proto::FileAck>([](auto& a) { return a.xfer == 1 && a.got == 10; }));

    const auto write_loses_x = [&](const std::string& path) {
        write_script(
            path, "if [ \"$1 $3\" = \"handoff-check read\" ]; then\n  " DERA_E2E_EXE
                  " \"$@\"\n  status=$?\n  chmod a-x \"$0\"\n  exit $status\nfi\nexec " DERA_E2E_EXE
                  " \"$@\"");
    };
    const std::string loses_x = daemon->folder() + "/loses-x";
    write_loses_x(loses_x);
    auto asker = connect(daemon->socket_path());
    ASSERT_TRUE(asker);
    asker->send(proto::Upgrade{1, loses_x});
    const std::string cant_run = "can't run " + loses_x + ": Permission denied (os error 13)";
    const auto failed = asker->wait_for<proto::Error>([](auto& e) { return e.req == 1; });
    ASSERT_TRUE(failed) << daemon->log();
    EXPECT_EQ(failed->code, 6);
    EXPECT_EQ(failed->message, cant_run);

    const auto done = sender->wait_for<proto::FileDone>([](auto& d) { return d.xfer == 1; });
    ASSERT_TRUE(done);
    EXPECT_FALSE(done->ok);
    EXPECT_EQ(done->text, "it was dropped for an upgrade that failed");
    EXPECT_EQ(entries_under(dropped), std::vector<std::string>{});
    EXPECT_TRUE(daemon->wait_log("ruxd: upgrade to " + loses_x + " failed at its exec: " +
                                 cant_run + "; 1 file(s) in transit were dropped"))
        << daemon->log();
    const std::string log = daemon->log();
    EXPECT_NE(log.find("handing 1 session(s) to " + loses_x), std::string::npos) << log;
    EXPECT_EQ(log.find("upgrade to " + loses_x + " refused"), std::string::npos) << log;

    // A new file is saved, and the shell answers.
    sender->send(proto::FileBegin{2, "after.txt", 5});
    sender->send(proto::FileData{2, 1, bytes("hello")});
    const auto saved = sender->wait_for<proto::FileDone>([](auto& d) { return d.xfer == 2; });
    ASSERT_TRUE(saved);
    ASSERT_TRUE(saved->ok) << saved->text;
    EXPECT_EQ(read_file(saved->text), "hello");
    sender->send(proto::Input{shell.id, bytes("echo still-$((6*7))\n")});
    EXPECT_TRUE(follow(*sender, view, [&] { return count(view.output, "still-42") > 0; }))
        << view.output;

    // Failing so again with no file in transit, the line counts no files.
    const std::string again = daemon->folder() + "/loses-x-again";
    write_loses_x(again);
    asker->send(proto::Upgrade{2, again});
    ASSERT_TRUE(asker->wait_for<proto::Error>([](auto& e) { return e.req == 2; }));
    EXPECT_TRUE(daemon->wait_log("ruxd: upgrade to " + again + " failed at its exec: can't run " +
                                 again + ": Permission denied (os error 13)\n"))
        << daemon->log();
}

// A job that printed just before an upgrade and now works in silence (a build, an agent
// waiting on its model) keeps the Kestle awake across the upgrade: the new executable,
// which cannot tell whether the host is held, holds it while the job runs and lets go
// only once the job has ended.
TEST(UpgradeKeepAwake, ASilentJobKeepsTheHoldUntilItEnds) {
    test::FakeTasksApi api;
    auto daemon = start_daemon("never", {"DERA_KESTLE_API=" + api.path(), "DERA_AWAKE_EVERY_MS=100",
                                         "XDG_CONFIG_HOME=/nonexistent/dera-e2e"});
    ASSERT_TRUE(daemon);
    const std::string ended = daemon->folder() + "/ended";
    auto client = connect(daemon->socket_path());
    ASSERT_TRUE(client);
    // A job of its own group holds the terminal, prints once, works in silence for a while
    // and ends by itself; the file is its last act.
    create_session(
        *client, 1,
        {"/bin/sh", "-c",
         "set -m; sh -c 'echo working; sleep 5; : > " + ended + "'; echo resting; exec sleep 600"});
    ASSERT_TRUE(api.wait_requests(1));
    ASSERT_TRUE(daemon->wait_log("ruxd: holding this Kestle awake: 1 session working"));
    EXPECT_EQ(api.requests().size(), 1u);  // held, not let go, before the upgrade

    auto asker = connect(daemon->socket_path());
    ASSERT_TRUE(asker);
    asker->send(proto::Upgrade{1, DERA_E2E_EXE});
    ASSERT_TRUE(asker->wait_closed()) << daemon->log();
    ASSERT_TRUE(daemon->wait_log("took over 1 session(s)")) << daemon->log();
    if (std::filesystem::exists(ended)) {
        GTEST_SKIP() << "the job ended before the upgrade was over";
    }

    // Pass after pass (one every 100 ms) the hold stays while the job runs; the release
    // comes once it has ended. The requests are looked at before the file, so a release
    // seen with the file still missing came while the job ran.
    auto methods = [&] {
        std::vector<std::string> seen;
        for (const std::string& request : api.requests())
            seen.push_back(request.substr(0, request.find(' ')));
        return seen;
    };
    bool released_while_working = false;
    ASSERT_TRUE(wait_until([&] {
        const auto seen = methods();
        const bool released = std::find(seen.begin(), seen.end(), "DELETE") != seen.end();
        if (released && !std::filesystem::exists(ended)) released_while_working = true;
        return released;
    })) << daemon->log();
    EXPECT_FALSE(released_while_working) << daemon->log();
    // The new executable's first pass may hold the host again, for a session works.
    const std::vector<std::string> held_once = {"PUT", "DELETE"};
    const std::vector<std::string> held_again = {"PUT", "PUT", "DELETE"};
    const auto seen = methods();
    EXPECT_TRUE(seen == held_once || seen == held_again)
        << ::testing::PrintToString(seen) << daemon->log();
    ASSERT_TRUE(daemon->wait_log("ruxd: letting this Kestle sleep"));
    const std::string log = daemon->log();
    EXPECT_GT(log.find("ruxd: letting this Kestle sleep"), log.find("took over 1 session(s)"))
        << log;
}

// What a client sees soonest of a session after an upgrade: its creation time in the
// list, and the colours it sent, with which the terminal answers a program that asks for
// its background colour and its colour scheme.
TEST(UpgradeKeeps, TheCreationTimeAndTheColoursAClientSent) {
    auto daemon = start_daemon();
    ASSERT_TRUE(daemon);
    const std::string ready = daemon->folder() + "/ready";
    const std::string answered = daemon->folder() + "/answered";
    auto client = connect(daemon->socket_path());
    ASSERT_TRUE(client);
    // For every byte typed, the program asks for the background colour (OSC 11) and the
    // colour scheme (DSR 996) and writes the two answers, 24 and 9 bytes, to a file.
    const std::string program = "stty raw -echo; : > " + ready +
                                "; while head -c 1 > /dev/null; do"
                                " printf '\\033]11;?\\007\\033[?996n';"
                                " head -c 33 > " +
                                answered + ".part; mv " + answered + ".part " + answered + "; done";
    const auto asker = create_session(*client, 1, {"/bin/sh", "-c", program});
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(ready); }));
    // A light scheme, which a new terminal would not answer with: the colours also travel
    // in the terminal's snapshot, the scheme only with what the session kept of Colors.
    std::vector<uint8_t> rgb(57);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(0x40 + i);
    rgb[3] = 0x12;  // the background
    rgb[4] = 0x34;
    rgb[5] = 0x56;
    client->send(proto::Colors{asker.id, false, rgb});
    auto ask = [&](TestClient& c) {
        std::filesystem::remove(answered);
        c.send(proto::Input{asker.id, bytes("?")});
        EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(answered); }));
        return read_file(answered);
    };
    const std::string answer = "\x1b]11;rgb:1212/3434/5656\x07\x1b[?997;2n";
    ASSERT_EQ(ask(*client), answer);
    const auto listed = list(*client);
    ASSERT_EQ(listed.size(), 1u);
    const uint64_t created = listed[0].created;
    EXPECT_GT(created, 0u);

    auto upgrader = connect(daemon->socket_path());
    ASSERT_TRUE(upgrader);
    upgrader->send(proto::Upgrade{1, DERA_E2E_EXE});
    ASSERT_TRUE(upgrader->wait_closed()) << daemon->log();
    auto after = reconnect(daemon->socket_path());
    ASSERT_TRUE(after) << daemon->log();
    ASSERT_TRUE(daemon->wait_log("took over 1 session(s)")) << daemon->log();

    const auto relisted = list(*after);
    ASSERT_EQ(relisted.size(), 1u);
    EXPECT_EQ(relisted[0].created, created);
    EXPECT_EQ(ask(*after), answer);
}

// ---- serve --resume with damaged handoffs -------------------------------------------

// What a daemon would inherit: a listening socket and a locked lock file, both open
// across the exec, in a private folder.
struct Inheritance {
    std::string dir;
    std::string socket;
    UniqueFd listener;
    UniqueFd lock;

    Inheritance() {
        char tmpl[] = "/tmp/dera-resume-XXXXXX";
        dir = ::mkdtemp(tmpl);
        socket = dir + "/d.sock";
        listener.reset(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener.get(), 16), 0);
        lock.reset(::open((dir + "/d.lock").c_str(), O_RDWR | O_CREAT, 0600));
        EXPECT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
    }
    ~Inheritance() { std::filesystem::remove_all(dir); }
};

struct Resumed {
    pid_t pid = -1;
    std::string log_path;
};

// Starts `serve --resume` on a memory file holding `file`, with the inherited descriptors
// (and `extra` open too) in the child.
Resumed resume(const Inheritance& from, const std::vector<uint8_t>& file,
               const std::vector<int>& extra = {}) {
    Resumed r;
    r.log_path = from.dir + "/log-" + std::to_string(Clock::now().time_since_epoch().count());
    const int memory = ::memfd_create("handoff", 0);
    EXPECT_EQ(::write(memory, file.data(), file.size()), static_cast<ssize_t>(file.size()));
    const std::string exe = DERA_E2E_EXE;
    std::vector<std::string> args = {exe,           "serve", "--socket", from.socket,
                                     "--idle-exit", "never", "--resume", std::to_string(memory)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    r.pid = ::fork();
    if (r.pid == 0) {
        const int log = ::open(r.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(log, 2);
        ::fcntl(from.listener.get(), F_SETFD, 0);
        ::fcntl(from.lock.get(), F_SETFD, 0);
        for (const int fd : extra) ::fcntl(fd, F_SETFD, 0);
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(memory);
    return r;
}

std::optional<int> exit_status(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

HandoffSession session_record(uint32_t id, uint32_t pid, int32_t fd) {
    HandoffSession s;
    s.state.id = id;
    s.state.pid = pid;
    s.pty_fd = fd;
    s.state.argv = {"sleep"};
    s.state.cols = 0;  // taken as 1
    s.state.rows = 24;
    s.state.cell_w = 1'000'000;  // capped
    s.snapshot = {9, 9, 9};      // cannot be decoded: the session starts empty
    s.state.notepad = {{4, bytes("zero")}, {5, bytes("one")}, {6, bytes("two")}};
    return s;
}

TEST(Resume, DamagedHandoffsAreRefusedOrAdoptNothingBad) {
    // A process that is not the daemon's child; nothing may signal it.
    const pid_t bystander = ::fork();
    if (bystander == 0) {
        ::pause();
        ::_exit(0);
    }
    const KilledAtEnd reaped{bystander};
    Inheritance from;
    auto base = [&] {
        Handoff h;
        h.version = "0.1.0+old";
        h.daemon_id = 0x5eed;
        h.next_session_id = 3;
        h.listener_fd = from.listener.get();
        h.lock_fd = from.lock.get();
        return h;
    };
    auto file_of = [](const Handoff& h) { return write_handoff(h).value(); };

    struct Refused {
        const char* name;
        std::vector<uint8_t> file;
        std::string error;
    };
    std::vector<Refused> refused;
    {
        Handoff h = base();
        h.sessions.push_back(session_record(1, 0, 90));
        refused.push_back({"pid 0", file_of(h), "dera: handoff: session 1 has pid 0\n"});
    }
    {
        Handoff h = base();
        h.sessions.push_back(session_record(1, static_cast<uint32_t>(bystander), 90));
        h.sessions.push_back(session_record(1, static_cast<uint32_t>(bystander), 91));
        refused.push_back(
            {"one id twice", file_of(h), "dera: handoff: session 1 is there twice\n"});
    }
    {
        Handoff h = base();
        auto file = file_of(h);
        // The session count becomes huge.
        file[file.size() - 4] = 0xff;
        file[file.size() - 3] = 0xff;
        refused.push_back({"a huge session count", file, "dera: handoff: session count\n"});
    }
    {
        Handoff h = base();
        h.listener_fd = 200;  // not open in the new process
        refused.push_back({"a closed listener", file_of(h),
                           "dera: handoff: the listener (descriptor 200) isn't open\n"});
    }
    for (const auto& c : refused) {
        Resumed r = resume(from, c.file);
        const auto status = exit_status(r.pid, 10s);
        ASSERT_TRUE(status) << c.name;
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << c.name;
        EXPECT_EQ(read_file(r.log_path), c.error) << c.name;
    }

    // Sessions whose pty is closed, whose descriptor is no pty, or whose program is not
    // the daemon's child are lost; the daemon serves on without them.
    int not_a_pty[2];
    ASSERT_EQ(::pipe(not_a_pty), 0);
    Handoff h = base();
    h.sessions.push_back(session_record(1, static_cast<uint32_t>(bystander), 150));
    h.sessions.push_back(session_record(2, static_cast<uint32_t>(bystander), not_a_pty[0]));
    h.stray_pids = {static_cast<uint32_t>(bystander)};
    Resumed r = resume(from, file_of(h), {not_a_pty[0]});
    ::close(not_a_pty[0]);
    ::close(not_a_pty[1]);
    auto client = reconnect(from.socket);
    ASSERT_TRUE(client) << read_file(r.log_path);
    EXPECT_EQ(client->welcome->instance, 0x5eedu);
    EXPECT_TRUE(list(*client).empty());
    const auto fresh = create_session(*client, 1, {"/bin/sh", "-c", "exec sleep 600"});
    EXPECT_EQ(fresh.id, 3u);
    const std::string log = read_file(r.log_path);
    EXPECT_NE(log.find("ruxd: session 1 is lost: its pty (descriptor 150) isn't open"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("ruxd: session 2 is lost: descriptor " + std::to_string(not_a_pty[0]) +
                       " isn't a pty"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("took over 2 session(s) from ruxd 0.1.0+old"), std::string::npos) << log;

    ::kill(r.pid, SIGKILL);
    ::waitpid(r.pid, nullptr, 0);
    // The bystander was never signalled.
    EXPECT_EQ(::waitpid(bystander, nullptr, WNOHANG), 0);
}

// A real session handed over with a snapshot that cannot be decoded: it is not lost but
// starts with an empty terminal of the recorded size, and the program's output reaches it.
TEST(Resume, AnUndecodableSnapshotGivesAnEmptyTerminal) {
    Inheritance from;
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    constexpr uint32_t kPlaceholderPid = 0x7abc'def0;
    Handoff h;
    h.version = "0.1.0+old";
    h.daemon_id = 0xfeed;
    h.next_session_id = 3;
    h.listener_fd = from.listener.get();
    h.lock_fd = from.lock.get();
    h.sessions.push_back(session_record(7, kPlaceholderPid, master));
    const auto file = write_handoff(h).value();
    // Where the pid sits, to be filled in by the process that starts the program.
    size_t pid_at = 0;
    for (size_t i = 0; i + 4 <= file.size(); ++i) {
        uint32_t v = 0;
        std::memcpy(&v, file.data() + i, 4);
        if (v == kPlaceholderPid) pid_at = i;
    }
    ASSERT_GT(pid_at, 0u);
    const int memory = ::memfd_create("handoff", 0);
    ASSERT_EQ(::write(memory, file.data(), file.size()), static_cast<ssize_t>(file.size()));
    const std::string log_path = from.dir + "/log";
    const std::string exe = DERA_E2E_EXE;
    std::vector<std::string> args = {exe,           "serve", "--socket", from.socket,
                                     "--idle-exit", "never", "--resume", std::to_string(memory)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The daemon's process starts the program first, as the previous executable did.
    const pid_t daemon = ::fork();
    if (daemon == 0) {
        const pid_t program = ::fork();
        if (program == 0) {
            ::setsid();
            ::ioctl(slave, TIOCSCTTY, 0);
            ::dup2(slave, 0);
            ::dup2(slave, 1);
            ::dup2(slave, 2);
            ::close(master);
            ::execl("/bin/sh", "sh", "-c", "echo hello-after; exec sleep 600", nullptr);
            ::_exit(127);
        }
        const uint32_t pid = static_cast<uint32_t>(program);
        if (::pwrite(memory, &pid, 4, static_cast<off_t>(pid_at)) != 4) ::_exit(126);
        ::close(slave);
        const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(log, 2);
        ::fcntl(from.listener.get(), F_SETFD, 0);
        ::fcntl(from.lock.get(), F_SETFD, 0);
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(memory);
    ::close(master);
    ::close(slave);
    const KilledAtEnd killed{daemon};

    auto client = reconnect(from.socket);
    ASSERT_TRUE(client) << read_file(log_path);
    EXPECT_EQ(client->welcome->instance, 0xfeedu);
    EXPECT_EQ(client->welcome->pid, static_cast<uint32_t>(daemon));
    const auto sessions = list(*client);
    ASSERT_EQ(sessions.size(), 1u) << read_file(log_path);
    EXPECT_EQ(sessions[0].id, 7u);
    EXPECT_EQ(sessions[0].cols, 1u);
    EXPECT_EQ(sessions[0].rows, 24u);
    EXPECT_NE(read_file(log_path).find("ruxd: session 7: its terminal couldn't be restored ("),
              std::string::npos)
        << read_file(log_path);
    SessionView view;
    ASSERT_TRUE(wait_until([&] {
        view = attach(*client, 7);
        client->send(proto::Detach{7});
        return snapshot_text(view.snapshot).find("hello-after") != std::string::npos;
    })) << snapshot_text(view.snapshot);
    // The next new session comes after every adopted one.
    const auto fresh = create_session(*client, 1, {"/bin/sh", "-c", "exec sleep 600"});
    EXPECT_EQ(fresh.id, 8u);
    ::kill(static_cast<pid_t>(sessions[0].pid), SIGKILL);
}

}  // namespace
}  // namespace dera::e2e
