// The daemon end to end: a real `serve` process on a socket in a private temporary
// folder, driven by the test suite's own protocol client.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/test_client.h"
#include "proto/frame.h"
#include "term/terminal.h"
#include "util/helpers.h"

namespace dera::e2e {
namespace {

using namespace std::chrono_literals;
using proto::Message;

// Builds an 80x24 Create request with a bare environment (only PATH and HOME=/); callers change
// fields such as key, cwd, flags, env or input before sending, and argv may be empty.
proto::Create create_request(std::vector<std::string> argv, uint32_t req = 1) {
    proto::Create create;
    create.req = req;
    create.cols = 80;
    create.rows = 24;
    create.argv = std::move(argv);
    create.env = {"PATH=/usr/bin:/bin", "HOME=/"};
    return create;
}

std::optional<proto::Created> create_session(TestClient& client, proto::Create request) {
    // The req is read before the request is moved into send, so the wait can match the Created
    // that answers this request among others in flight.
    const uint32_t req = request.req;
    client.send(std::move(request));
    auto created = client.wait_for<proto::Created>([req](auto& c) { return c.req == req; });
    // A missing Created adds a non-fatal failure here, and the empty optional is still returned so
    // each caller can ASSERT on it and stop.
    if (!created) ADD_FAILURE() << "no Created";
    return created;
}

// Errors that answer Input or Kill carry req 0, since those messages have no request number, so
// tests wait for them with req 0.
std::optional<proto::Error> error_for(TestClient& client, uint32_t req) {
    return client.wait_for<proto::Error>([req](auto& e) { return e.req == req; });
}

// Attaches and follows the session until its snapshot has arrived.
SessionView attach(TestClient& client, uint32_t id, uint16_t cols = 80, uint16_t rows = 24) {
    // The request number 90 is fixed; the last two numbers come back unchanged as the last two
    // fields of the Resized notices that other clients get.
    client.send(proto::Attach{90, id, cols, rows, 8, 16});
    SessionView view;
    view.id = id;
    // Both conditions are needed: the snapshot must be complete and at least one info must have
    // come; a timeout fails the test but still returns the partial view.
    EXPECT_TRUE(follow(client, view, [&] { return view.snapshot_done && !view.infos.empty(); }));
    return view;
}

std::vector<proto::SessionInfo> list(TestClient& client) {
    // The counter is static and starts at 1000, so List request numbers never meet the small
    // numbers tests give Create and Attach (1 to 40, 90); it is shared by every test in the
    // process, the first call using 1001.
    static uint32_t req = 1000;
    const uint32_t mine = ++req;
    client.send(proto::List{mine});
    auto sessions = client.wait_for<proto::Sessions>([mine](auto& s) { return s.req == mine; });
    EXPECT_TRUE(sessions.has_value());
    // An empty list on a missing answer lets callers' size checks fail instead of reading past the
    // end.
    return sessions ? sessions->sessions : std::vector<proto::SessionInfo>{};
}

// Waits until List no longer shows the session.
bool wait_gone(TestClient& client, uint32_t id) {
    // Polls List every 20 ms until kPatience has passed; a session that ended may still be listed
    // for a short while after its exit was reported.
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        bool present = false;
        for (const auto& s : list(client)) present = present || s.id == id;
        if (!present) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Attaching waits for a snapshot of the session's terminal: without snapshots from the
// terminal engine no attached client ever gets its screen or output. A broken snapshot
// fails the test that needs one at once, rather than after its whole patience.
bool engine_snapshots() {
    // The smallest terminal is enough; both the terminal and its snapshot must succeed, or tests
    // that need a screen are skipped by their ASSERT at once.
    auto terminal = new_terminal(2, 2, 0);
    return terminal.ok() && encode_snapshot(*terminal).ok();
}

std::vector<uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

size_t count(const std::string& text, std::string_view what) {
    size_t n = 0;
    // The search resumes one byte after each match, so overlapping matches count: "aaa" holds "aa"
    // twice.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The length is written little-endian in the first four bytes whatever the payload, so tests can
// send frames whose length lies; it counts the type byte and the payload, e.g. raw_frame(2, 1,
// {0}) gives 02 00 00 00 01 00.
std::vector<uint8_t> raw_frame(uint32_t length, uint8_t type, std::vector<uint8_t> payload) {
    std::vector<uint8_t> frame(5 + payload.size());
    for (size_t i = 0; i < 4; ++i) frame[i] = static_cast<uint8_t>(length >> (8 * i));
    frame[4] = type;
    std::copy(payload.begin(), payload.end(), frame.begin() + 5);
    return frame;
}

// ---- handshake ----------------------------------------------------------------------

TEST(Handshake, WelcomeCarriesTheDaemonsFacts) {
    auto daemon = start_daemon();
    ASSERT_TRUE(daemon);
    TestClient first = connect(*daemon);
    TestClient second = connect(*daemon);
    ASSERT_TRUE(first.welcome && second.welcome);
    const proto::Welcome& w = *first.welcome;
    // The daemon speaks protocol 0; the capability value is checked as a whole number.
    EXPECT_EQ(w.proto, 0);
    EXPECT_TRUE(w.version.starts_with("0.1.0+")) << w.version;
    EXPECT_EQ(w.pid, static_cast<uint32_t>(daemon->pid()));
    EXPECT_EQ(w.os, "linux");
    std::array<char, 256> host{};
    ASSERT_EQ(::gethostname(host.data(), host.size()), 0);
    EXPECT_EQ(w.host, std::string(host.data()));
    EXPECT_FALSE(w.home.empty());
    EXPECT_NE(w.instance, 0u);
    EXPECT_EQ(w.caps, 7u);
    // Both connections get the same Welcome, instance number included, so the facts belong to the
    // daemon and not to a connection.
    EXPECT_EQ(*second.welcome, w);

    // A second Hello is no request: nothing answers it, the next Ping is answered first.
    first.send(proto::Hello{0, "again"});
    // Requests on one connection are answered in order, so the Pong being the very next message
    // proves nothing was sent for the second Hello.
    first.send(proto::Ping{5});
    auto next = first.next();
    ASSERT_TRUE(next);
    EXPECT_EQ(std::get<proto::Pong>(*next).req, 5u);
}

TEST(Handshake, AnotherProtocolIsToldWhyAndClosed) {
    auto daemon = start_daemon();
    ASSERT_TRUE(daemon);
    auto client = TestClient::connect(daemon->socket_path());
    ASSERT_TRUE(client);
    // The first field is the protocol the client speaks; 1 is not the daemon's 0, so it answers
    // with error code 4 and req 0, then closes.
    client->send(proto::Hello{1, "future"});
    auto answer = client->next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(std::get<proto::Error>(*answer),
              (proto::Error{0, 4, "dera speaks protocol 0, not 1"}));
    EXPECT_TRUE(client->wait_closed());
}

TEST(Handshake, AnythingButHelloFirstClosesWithoutAWord) {
    auto daemon = start_daemon();
    ASSERT_TRUE(daemon);
    // Three ways to open wrongly: a well-formed Ping before any Hello, a frame with zero length,
    // and a Hello of the right type whose payload cannot be decoded.
    const std::vector<std::pair<std::string, std::vector<uint8_t>>> openings = {
        {"ping", proto::encode_message(proto::Ping{1})},
        {"zero length", raw_frame(0, 0, {})},
        {"undecodable hello", raw_frame(2, 1, {0})},
    };
    for (const auto& [name, frame] : openings) {
        SCOPED_TRACE(name);
        auto client = TestClient::connect(daemon->socket_path());
        ASSERT_TRUE(client);
        client->send_raw(frame);
        EXPECT_TRUE(client->wait_closed());
        // skipped holds whatever the client read while waiting, so an empty list proves the daemon
        // closed without sending even an Error.
        EXPECT_TRUE(client->skipped.empty());
    }
}

// ---- requests that are not -----------------------------------------------------------

TEST(Requests, WhatIsNoRequestIsAnsweredAndTheConnectionStays) {
    auto daemon = start_daemon();
    ASSERT_TRUE(daemon);
    TestClient client = connect(*daemon);
    struct Case {
        std::string name;
        std::vector<uint8_t> frame;
        std::string text;
    };
    // Each case is a frame that can be read but is no request; all answer with code 1 and req 0.
    // The short ping has type 4 but only two payload bytes.
    const std::vector<Case> cases = {
        {"output from a client", proto::encode_message(proto::Output{1, {1, 2}}),
         "not a request: type 30"},
        {"type 0", raw_frame(1, 0, {}), "not a request: type 0"},
        {"unknown type", raw_frame(3, 200, {1, 2}), "not a request: type 200"},
        {"welcome from a client", proto::encode_message(proto::Welcome{}), "not a request: type 2"},
        {"short ping", raw_frame(3, 4, {1, 2}), "short payload"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client.send_raw(c.frame);
        auto answer = client.next();
        ASSERT_TRUE(answer);
        EXPECT_EQ(std::get<proto::Error>(*answer), (proto::Error{0, 1, c.text}));
    }
    // The connection outlives every one of those errors, so a Ping is still answered.
    client.send(proto::Ping{42});
    auto pong = client.next();
    ASSERT_TRUE(pong);
    EXPECT_EQ(std::get<proto::Pong>(*pong).req, 42u);
}

TEST(Requests, AFrameThatCannotBeReadEndsTheConnection) {
    auto daemon = start_daemon();
    ASSERT_TRUE(daemon);
    // A zero length and a length one byte past 16 MiB both end the connection; only the five-byte
    // header is sent, so the daemon decides on the header without waiting for a body.
    for (uint32_t length : {0u, (16u << 20) + 1}) {
        SCOPED_TRACE(length);
        TestClient client = connect(*daemon);
        client.send_raw(raw_frame(length, 4, {}));
        EXPECT_TRUE(client.wait_closed());
        EXPECT_TRUE(client.skipped.empty());
    }
}

// ---- sessions -------------------------------------------------------------------------

TEST(Sessions, CreateAttachTypeAndExit) {
    // Attaching needs snapshots; without them this test would only time out.
    ASSERT_TRUE(engine_snapshots()) << "the terminal engine makes no snapshots";
    auto daemon = start_daemon();
    ASSERT_TRUE(daemon);
    TestClient client = connect(*daemon);
    auto created = create_session(client, create_request({"cat"}, 7));
    ASSERT_TRUE(created);
    // A new session reports existed false; the pid is the program's, and the log names both with
    // the session id.
    EXPECT_FALSE(created->existed);
    EXPECT_GT(created->pid, 0u);
    EXPECT_TRUE(daemon->wait_log("ruxd: session " + std::to_string(created->id) +
                                 ": started cat, pid " + std::to_string(created->pid)));

    auto sessions = list(client);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].id, created->id);
    EXPECT_EQ(sessions[0].argv, std::vector<std::string>{"cat"});
    EXPECT_EQ(sessions[0].cols, 80);
    EXPECT_EQ(sessions[0].rows, 24);
    // Creating does not attach: the creator counts as a client of the session only after Attach.
    EXPECT_EQ(sessions[0].clients, 0);
    EXPECT_GT(sessions[0].memory, 0u);

    SessionView view = attach(client, created->id);
    EXPECT_EQ(list(client)[0].clients, 1);
    client.send(proto::Input{created->id, bytes("hello\n")});
    // Two copies are expected: the terminal's echo of the typed line and cat's own copy, each
    // ending in the pty's "\r\n".
    EXPECT_TRUE(follow(client, view, [&] { return count(view.output, "hello\r\n") == 2; }));

    // End of input: cat ends, the client hears the exit and the session leaves the list.
    client.send(proto::Input{created->id, {0x04}});
    EXPECT_TRUE(follow(client, view, [&] { return view.exit_status.has_value(); }));
    EXPECT_EQ(view.exit_status, 0) << view.output;
    EXPECT_TRUE(wait_gone(client, created->id));

    // The session is gone for every request that names it.
    client.send(proto::Attach{8, created->id, 80, 24, 0, 0});
    auto err = error_for(client, 8);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, 2);
    EXPECT_EQ(err->message, "no session " + std::to_string(created->id));
    client.send(proto::Input{created->id, bytes("late")});
    client.send(proto::Kill{created->id, 15});
    // Input and Kill have no req, so their errors come with req 0 in the order sent; the Input
    // error also counts the dropped bytes, 4 for "late".
    auto input_err = error_for(client, 0);
    ASSERT_TRUE(input_err);
    EXPECT_EQ(input_err->message,
              "no session " + std::to_string(created->id) + "; 4 bytes of input dropped");
    auto kill_err = error_for(client, 0);
    ASSERT_TRUE(kill_err);
    EXPECT_EQ(kill_err->message, "no session " + std::to_string(created->id));
}

TEST(Sessions, TheDecidingClientsSizeReachesThePty) {
    ASSERT_TRUE(engine_snapshots()) << "the terminal engine makes no snapshots";
    auto daemon = start_daemon();
    ASSERT_TRUE(daemon);
    TestClient first = connect(*daemon);
    TestClient second = connect(*daemon);
    // The program prints the pty's size (rows then columns) each time it reads a line.
    auto created =
        create_session(first, create_request({"sh", "-c", "while read line; do stty size; done"}));
    ASSERT_TRUE(created);
    const uint32_t id = created->id;
    SessionView a = attach(first, id, 100, 30);
    SessionView b = attach(second, id, 120, 40);
    // The first client learns of the second's size.
    EXPECT_TRUE(follow(first, a, [&] { return !a.resized.empty(); }));
    EXPECT_EQ(a.resized.back(), (proto::Resized{id, 120, 40, 8, 16}));

    // Whoever types decides: the first client's size comes back.
    first.send(proto::Input{id, bytes("\n")});
    EXPECT_TRUE(follow(second, b, [&] { return b.output.find("30 100") != std::string::npos; }));
    ASSERT_FALSE(b.resized.empty());
    EXPECT_EQ(b.resized.back(), (proto::Resized{id, 100, 30, 8, 16}));

    // A resize from the deciding client applies at once.
    first.send(proto::Resize{id, 90, 20, 9000, 0});
    first.send(proto::Input{id, bytes("\n")});
    EXPECT_TRUE(follow(second, b, [&] { return b.output.find("20 90") != std::string::npos; }));
    EXPECT_EQ(b.resized.back(), (proto::Resized{id, 90, 20, 4096, 0}));
    auto sessions = list(second);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].cols, 90);
    EXPECT_EQ(sessions[0].rows, 20);
    EXPECT_EQ(sessions[0].clients, 2);
}

TEST(Sessions, KillSignalsTheProgramAndHangUpEndsIt) {
    ASSERT_TRUE(engine_snapshots()) << "the terminal engine makes no snapshots";
    auto daemon = start_daemon();
    ASSERT_TRUE(daemon);
    TestClient client = connect(*daemon);
    // Kill with signal 0 hangs the session up; sleep then dies of SIGHUP, while SIGTERM is passed
    // to the program as it is.
    for (int32_t signal : {SIGTERM, 0}) {
        SCOPED_TRACE(signal);
        auto created = create_session(client, create_request({"sleep", "1000"}));
        ASSERT_TRUE(created);
        SessionView view = attach(client, created->id);
        client.send(proto::Kill{created->id, signal});
        EXPECT_TRUE(follow(client, view, [&] { return view.exit_status.has_value(); }));
        ASSERT_TRUE(view.exit_status);
        // A hang-up ends sleep with SIGHUP.
        EXPECT_TRUE(WIFSIGNALED(*view.exit_status));
        EXPECT_EQ(WTERMSIG(*view.exit_status), signal == 0 ? SIGHUP : SIGTERM);
        EXPECT_TRUE(wait_gone(client, created->id));
    }
}

TEST(Sessions, TwoClientsSeeTheSameOutput) {
    ASSERT_TRUE(engine_snapshots()) << "the terminal engine makes no snapshots";
    auto daemon = start_daemon();
    ASSERT_TRUE(daemon);
    TestClient first = connect(*daemon);
    TestClient second = connect(*daemon);
    auto created = create_session(first, create_request({"cat"}));
    ASSERT_TRUE(created);
    SessionView a = attach(first, created->id);
    SessionView b = attach(second, created->id);
    first.send(proto::Input{created->id, bytes("from-first\n")});
    second.send(proto::Input{created->id, bytes("from-second\n")});
    // Each view is followed on its own connection until both lines have reached it; afterwards the
    // two outputs must match byte for byte.
    for (auto* v : {&a, &b}) {
        TestClient& c = v == &a ? first : second;
        EXPECT_TRUE(follow(c, *v, [&] {
            return v->output.find("from-first\r\n") != std::string::npos &&
                   v->output.find("from-second\r\n") != std::string::npos;
        }));
    }
    EXPECT_EQ(a.output, b.output);

    // A client that detaches gets no more output; the other still does.
    second.send(proto::Detach{created->id});
    second.send(proto::Ping{77});
    // Waiting for the Pong makes sure the Detach has been handled before the first client types.
    EXPECT_TRUE(second.wait_for<proto::Pong>());
    first.send(proto::Input{created->id, bytes("after\n")});
    // The terminal's echo and cat's copy of the line.
    EXPECT_TRUE(follow(first, a, [&] { return count(a.output, "after\r\n") == 2; }));
    // Everything the pump gave the second client before this Pong would come first.
    second.skipped.clear();
    second.send(proto::Ping{78});
    ASSERT_TRUE(second.wait_for<proto::Pong>([](auto& p) { return p.req == 78; }));
    // No Output may reach the detached client; other messages may.
    for (const auto& m : second.skipped) EXPECT_FALSE(std::holds_alternative<proto::Output>(m));
}

TEST(Sessions, ManyTinyWritesReachAFastAndASlowClientWholeAndInOrder) {
    // One write per short line: the pty hands the daemon reads of a few bytes, which
    // the pump may gather into fewer frames; neither client may lose, repeat or reorder
    // a byte, and the slow one (well under its output limit) must not go stale.
    ASSERT_TRUE(engine_snapshots()) << "the terminal engine makes no snapshots";
    auto daemon = start_daemon();
    ASSERT_TRUE(daemon);
    TestClient fast = connect(*daemon);
    TestClient slow = connect(*daemon);
    constexpr int kLines = 40'000;
    // read go holds the program until both clients have attached, so neither misses its start;
    // fflush after each line makes each line its own write.
    const std::string program = "read go; awk 'BEGIN { for (i = 0; i < " + std::to_string(kLines) +
                                "; i++) { print i; fflush() } }'";
    auto created = create_session(fast, create_request({"sh", "-c", program}));
    ASSERT_TRUE(created);
    SessionView a = attach(fast, created->id);
    SessionView b = attach(slow, created->id);
    fast.send(proto::Input{created->id, bytes("\n")});

    // The slow client reads on its own thread, sleeping 1 ms after every 64 messages, giving up
    // after 5 s without a message or 120 s in all.
    std::thread slow_reader([&] {
        auto deadline = std::chrono::steady_clock::now() + 120s;
        for (int taken = 0; !b.exit_status && std::chrono::steady_clock::now() < deadline;) {
            auto message = slow.next(5s);
            if (!message) break;
            b.take(*message);
            if (++taken % 64 == 0) std::this_thread::sleep_for(1ms);
        }
    });
    EXPECT_TRUE(follow(
        fast, a, [&] { return a.exit_status.has_value(); }, 120s));
    slow_reader.join();

    // The expected output starts with the echo of the newline sent as go, then each number on its
    // own line.
    std::string want = "\r\n";  // the terminal's echo of the go
    for (int i = 0; i < kLines; ++i) want += std::to_string(i) + "\r\n";
    for (const SessionView* view : {&a, &b}) {
        EXPECT_TRUE(view->output == want)
            << (view == &a ? "fast" : "slow") << " client: " << view->output.size() << " of "
            << want.size() << " bytes, first difference at "
            << std::mismatch(view->output.begin(), view->output.end(), want.begin(), want.end())
                       .first -
                   view->output.begin();
        // Exactly one snapshot, the attach's: a second would mean output was dropped and replaced
        // by a screen.
        EXPECT_EQ(view->snapshots, 1) << "no snapshot in place of lost output";
        ASSERT_FALSE(view->events.empty());
        EXPECT_EQ(view->events.back(), "exited");
    }
}

TEST(Sessions, AClientThatStopsReadingDoesNotHoldBackTheOther) {
    ASSERT_TRUE(engine_snapshots()) << "the terminal engine makes no snapshots";
    auto daemon = start_daemon();
    ASSERT_TRUE(daemon);
    TestClient stalled = connect(*daemon);
    TestClient reader = connect(*daemon);
    // The watcher never attaches; it only lists the sessions and types, so it reads no flood.
    TestClient watcher = connect(*daemon);
    // Far more output than the 8 MiB a client may have queued, then a title that tells the
    // flood is over; then the program waits for a line before it ends.
    constexpr size_t kFlood = 30'000'000;
    auto created = create_session(
        watcher, create_request({"sh", "-c",
                                 "read go; head -c 30000000 /dev/zero | tr '\\0' x; "
                                 "printf '\\033]0;FLOODED\\007'; read line; echo BYE"}));
    ASSERT_TRUE(created);
    const uint32_t id = created->id;
    // The stalled client attaches and then reads nothing at all for a while.
    stalled.send(proto::Attach{1, id, 80, 24, 0, 0});
    SessionView view = attach(reader, id);
    std::thread reading([&] {
        follow(
            reader, view, [&] { return view.exit_status.has_value(); }, 180s);
    });
    // The newline lets the program past read go, starting the flood.
    watcher.send(proto::Input{id, bytes("\n")});

    bool flooded = false;
    // The flood's end is seen through the session's title, set by the escape after the last byte,
    // polled every 50 ms for up to 180 s.
    for (auto deadline = std::chrono::steady_clock::now() + 180s;
         !flooded && std::chrono::steady_clock::now() < deadline;) {
        for (const auto& s : list(watcher))
            flooded = flooded || (s.id == id && s.title == "FLOODED");
        if (!flooded) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(flooded);

    // Reading again, the stalled client is brought up to date with a fresh snapshot in
    // place of the output it missed, and follows the session to its end.
    SessionView late;
    late.id = id;
    // The second newline satisfies read line, so the program prints BYE and ends while the stalled
    // client catches up.
    watcher.send(proto::Input{id, bytes("\n")});
    EXPECT_TRUE(follow(
        stalled, late, [&] { return late.exit_status.has_value(); }, 180s));
    reading.join();
    ASSERT_TRUE(view.exit_status.has_value());
    // The client that kept reading got the flood as it came.
    EXPECT_GT(view.output.size(), kFlood / 2);
    EXPECT_GE(late.snapshots, 2) << "the attach's snapshot and one in place of lost output";
    // The stalled client got less than the flood, its missing output replaced by at least one more
    // snapshot.
    EXPECT_LT(late.output.size(), kFlood);
    ASSERT_FALSE(late.events.empty());
    EXPECT_EQ(late.events.back(), "exited");
}

// ---- creating sessions --------------------------------------------------------------

TEST(Create, AKeyNamesOneLiveSession) {
    auto daemon = start_daemon();
    ASSERT_TRUE(daemon);
    TestClient client = connect(*daemon);
    auto request = create_request({"cat"}, 1);
    // A key ties a Create to one live session: the second request, with other argv, gets the first
    // session back unchanged, same id and pid.
    request.key = "agent-1";
    auto first = create_session(client, request);
    ASSERT_TRUE(first);
    request.req = 2;
    request.argv = {"sleep", "1000"};
    auto again = create_session(client, request);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->existed);
    EXPECT_EQ(again->id, first->id);
    EXPECT_EQ(again->pid, first->pid);
    auto sessions = list(client);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].key, "agent-1");

    // Once that session has ended the key starts a new one.
    client.send(proto::Kill{first->id, SIGKILL});
    ASSERT_TRUE(wait_gone(client, first->id));
    // Only after the keyed session is gone from the list may the same key start a new session with
    // a new id.
    request.req = 3;
    auto fresh = create_session(client, request);
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->existed);
    EXPECT_NE(fresh->id, first->id);
}

TEST(Create, ClientsRacingWithOneKeyGetOneSession) {
    auto daemon = start_daemon();
    ASSERT_TRUE(daemon);
    constexpr int kClients = 6;
    std::vector<TestClient> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(connect(*daemon));
    auto request = create_request({"sleep", "1000"}, 40);
    request.key = "shared";
    // All six clients send the same keyed request with the same req before any answer is read, so
    // the daemon sees them close together.
    for (auto& client : clients) client.send(request);
    int fresh = 0;
    std::set<uint32_t> ids;
    for (auto& client : clients) {
        // No predicate: the first Created on each connection is the answer to its only request.
        auto created = client.wait_for<proto::Created>();
        ASSERT_TRUE(created);
        fresh += created->existed ? 0 : 1;
        ids.insert(created->id);
    }
    // Exactly one client starts the session and the other five are told it existed, all with one
    // id.
    EXPECT_EQ(fresh, 1);
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(list(clients[0]).size(), 1u);
}

TEST(Create, FailuresAnswerWithTheRequestAndLeaveNothing) {
    auto daemon = start_daemon();
    ASSERT_TRUE(daemon);
    TestClient client = connect(*daemon);
    struct Case {
        std::string name;
        proto::Create request;
        std::string text;
    };
    auto no_path = create_request({"cat"}, 11);
    // An empty PATH leaves nowhere to look for a bare program name.
    no_path.env = {"PATH="};
    auto missing_program = create_request({"/nonexistent/prog"}, 12);
    auto not_on_path = create_request({"surely-no-such-program"}, 13);
    auto cannot_make = create_request({"cat"}, 14);
    cannot_make.cwd = "/proc/no/such";
    // Flag bit 0 asks the daemon to make the folder; under /proc it cannot be made, and the error
    // names it.
    cannot_make.flags = 1;
    const std::vector<Case> cases = {
        {"empty PATH", no_path, "cat: not found on PATH"},
        {"missing program", missing_program,
         "/nonexistent/prog: No such file or directory (os error 2)"},
        {"not on PATH", not_on_path, "surely-no-such-program: not found on PATH"},
        {"folder that cannot be made", cannot_make,
         "can't make /proc/no/such: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client.send(c.request);
        auto err = error_for(client, c.request.req);
        ASSERT_TRUE(err);
        // Every failure to create answers with code 3 and the request's own req, and the list
        // stays empty afterwards.
        EXPECT_EQ(err->code, 3);
        EXPECT_EQ(err->message, c.text);
    }
    EXPECT_TRUE(list(client).empty());
}

TEST(Create, FolderEnvironmentShellAndHeldInput) {
    ASSERT_TRUE(engine_snapshots()) << "the terminal engine makes no snapshots";
    // The daemon's own HOME, TMUX and empty RUX_SHELL are set to check what a session inherits
    // from the daemon and what it does not.
    auto daemon = start_daemon("never", {"HOME=/tmp/", "TMUX=/tmp/tmux-1", "RUX_SHELL="});
    ASSERT_TRUE(daemon);
    TestClient client = connect(*daemon);
    const std::string made = daemon->folder() + "/made/deeper";

    // A folder made on request, the environment the session sees.
    auto request = create_request({"sh", "-c", "read go; pwd; env; echo ENV-DONE; sleep 1000"}, 1);
    request.cwd = made;
    request.flags = 1;
    // TERM=dumb is replaced, the duplicate FOO keeps its last value, TMUX is dropped, and an entry
    // without "=" is accepted; this env has no HOME.
    request.env = {"TERM=dumb", "PATH=/usr/bin:/bin", "TMUX=/x", "FOO=1", "FOO=2", "NOEQUALS"};
    auto created = create_session(client, request);
    ASSERT_TRUE(created);
    SessionView view = attach(client, created->id);
    client.send(proto::Input{created->id, bytes("\n")});  // the program starts
    EXPECT_TRUE(
        follow(client, view, [&] { return view.output.find("ENV-DONE") != std::string::npos; }));
    EXPECT_NE(view.output.find(made + "\r\n"), std::string::npos);
    EXPECT_NE(view.output.find("TERM=xterm-256color"), std::string::npos);
    EXPECT_NE(view.output.find("COLORTERM=truecolor"), std::string::npos);
    EXPECT_NE(view.output.find("TERM_PROGRAM=rux"), std::string::npos);
    EXPECT_NE(view.output.find("FOO=2"), std::string::npos);
    EXPECT_EQ(view.output.find("FOO=1"), std::string::npos);
    EXPECT_EQ(view.output.find("TMUX"), std::string::npos);
    // The session's environment holds no HOME: the request gave none, and the daemon's own was not
    // passed on.
    EXPECT_EQ(view.output.find("HOME="), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_directory(made));

    // "~/" is the daemon's home; a folder that is missing (without bit 0) is the home.
    for (const auto& [cwd, shown] : std::vector<std::pair<std::string, std::string>>{
             {"~/", "/tmp/"}, {"~", "/tmp/"}, {"/no/such/folder", "/tmp"}}) {
        SCOPED_TRACE(cwd);
        auto pwd = create_request({"sh", "-c", "read go; pwd; sleep 1000"}, 2);
        pwd.cwd = cwd;
        auto s = create_session(client, pwd);
        ASSERT_TRUE(s);
        SessionView v = attach(client, s->id);
        client.send(proto::Input{s->id, bytes("\n")});  // the program starts
        EXPECT_TRUE(follow(client, v, [&] { return v.output.find("/tmp") != std::string::npos; }));
        // Each session is killed once checked, so only the login shell and the held-input session
        // stay for the checks below.
        client.send(proto::Kill{s->id, SIGKILL});
    }

    // Without argv: the login shell, RUX_SHELL from the request's environment first.
    auto shell = create_request({}, 3);
    // With no argv, RUX_SHELL from the request's environment names the shell, started as a login
    // shell: argv[0] gets a leading dash, "-sh".
    shell.env = {"PATH=/usr/bin:/bin", "RUX_SHELL=/bin/sh"};
    auto login = create_session(client, shell);
    ASSERT_TRUE(login);
    bool found = false;
    for (const auto& s : list(client)) {
        if (s.id == login->id) {
            found = true;
            EXPECT_EQ(s.argv, std::vector<std::string>{"-sh"});
        }
    }
    EXPECT_TRUE(found);
    EXPECT_TRUE(daemon->wait_log("started -sh, pid " + std::to_string(login->pid)));

    // Held input reaches a program once it leaves canonical mode.
    auto held =
        create_request({"sh", "-c", "read go; stty -icanon -echo; head -c 6; echo; echo END"}, 4);
    held.input = bytes("typed!");
    auto typed = create_session(client, held);
    ASSERT_TRUE(typed);
    SessionView t = attach(client, typed->id);
    client.send(proto::Input{typed->id, bytes("\n")});  // the program starts
    EXPECT_TRUE(follow(client, t, [&] { return t.exit_status.has_value(); }));
    EXPECT_NE(t.output.find("typed!"), std::string::npos);
    EXPECT_NE(t.output.find("END"), std::string::npos);
}

// ---- peers in a sandbox -------------------------------------------------------------

// What a process inside a sandbox (NoNewPrivs set) saw of ten connections in a row: each
// one's refusal, and whether the first and the third were still open afterwards.
struct SandboxedPeers {
    // Each refusal is the exact byte stream read on one connection until its end.
    std::vector<std::vector<uint8_t>> refusals;
    bool first_open = false;
    bool third_open = false;
};

// Forks a child that sets NoNewPrivs on itself only, leaving the test process outside the sandbox;
// the child reports back through a pipe.
std::optional<SandboxedPeers> connect_from_a_sandbox(const std::string& socket_path) {
    constexpr int kPeers = 10;
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        std::string report;
        // Exit codes 2, 3 and 4 mark where the child failed; the parent treats any nonzero exit as
        // no result.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(2);
        std::vector<UniqueFd> kept;
        for (int i = 0; i < kPeers; ++i) {
            auto fd = connect_unix_stream(socket_path);
            if (!fd) ::_exit(3);
            std::string got;
            char buf[256];
            // Each read loop runs until end of stream, so the daemon must finish writing each
            // refusal before the next connection is made.
            for (ssize_t n; (n = ::read(fd->get(), buf, sizeof buf)) > 0;) got.append(buf, n);
            // The report is a run of "<length>:<bytes>" entries, one per connection, then two
            // characters '1' or '0' for the probes below.
            report += std::to_string(got.size()) + ":" + got;
            kept.push_back(std::move(*fd));
        }
        // The daemon handles one peer after another: by the time the tenth refusal has
        // arrived, keeping the ninth has closed the first.
        const char byte = 0;
        // MSG_NOSIGNAL makes a send to a closed peer fail instead of raising SIGPIPE in the child;
        // a one-byte send that succeeds marks the connection as still open.
        report += ::send(kept[0].get(), &byte, 1, MSG_NOSIGNAL) == 1 ? "1" : "0";
        report += ::send(kept[2].get(), &byte, 1, MSG_NOSIGNAL) == 1 ? "1" : "0";
        for (size_t done = 0; done < report.size();) {
            const ssize_t n = ::write(pipe_fds[1], report.data() + done, report.size() - done);
            if (n <= 0) ::_exit(4);
            done += static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string report;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) report.append(buf, n);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A killed or failed child yields no result rather than a half-parsed report.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;

    SandboxedPeers peers;
    size_t at = 0;
    for (int i = 0; i < kPeers; ++i) {
        const size_t colon = report.find(':', at);
        // The length before each colon says how many refusal bytes follow it, e.g. "91:" then 91
        // bytes.
        const size_t len = std::stoul(report.substr(at, colon - at));
        peers.refusals.emplace_back(report.begin() + static_cast<long>(colon) + 1,
                                    report.begin() + static_cast<long>(colon + 1 + len));
        at = colon + 1 + len;
    }
    // report.at throws if the child's report stops short of the two probe characters.
    peers.first_open = report.at(at) == '1';
    peers.third_open = report.at(at + 1) == '1';
    return peers;
}

TEST(Serve, PeersInASandboxAreRefusedOnceEachAndLoggedOnce) {
    auto daemon = start_daemon();
    ASSERT_TRUE(daemon);
    std::ifstream own_status("/proc/" + std::to_string(daemon->pid()) + "/status");
    std::string line;
    bool daemon_outside = false;
    // The daemon's own NoNewPrivs line must read 0; otherwise it runs sandboxed itself and the
    // refusal cannot be seen.
    while (std::getline(own_status, line))
        daemon_outside = daemon_outside || line == "NoNewPrivs:\t0";
    if (!daemon_outside) GTEST_SKIP() << "the daemon itself runs in a sandbox: it admits everyone";

    auto peers = connect_from_a_sandbox(daemon->socket_path());
    ASSERT_TRUE(peers);
    // Refusals use code 7 and req 0; the encoded frame must be 91 bytes, so a change to the text
    // shows up here too.
    const auto refusal = proto::encode_message(proto::Error{
        0, 7, "dera doesn't take clients from inside a sandbox: its sessions run outside it"});
    ASSERT_EQ(refusal.size(), 91u);
    for (const auto& got : peers->refusals) EXPECT_EQ(got, refusal);
    EXPECT_FALSE(peers->first_open);
    EXPECT_TRUE(peers->third_open);

    const std::string log = daemon->log();
    // Ten refusals but one log line: the daemon logs a sandboxed peer only once.
    EXPECT_EQ(count(log, "ruxd: refused a client in a sandbox (pid "), 1u) << log;
    EXPECT_EQ(count(log, "); its sessions would run outside it\n"), 1u);
    // A client from outside the sandbox is still welcome.
    TestClient client = connect(*daemon);
    EXPECT_TRUE(client.welcome.has_value());
}

// ---- start and idle exit ------------------------------------------------------------

TEST(Serve, ASecondDaemonOnTheSameSocketIsTurnedAway) {
    auto daemon = start_daemon();
    ASSERT_TRUE(daemon);
    auto second = TestDaemon::start("never", {}, daemon->socket_path());
    ASSERT_FALSE(second.ok());
    // The second start fails while the first daemon holds the socket, with the error text naming
    // the socket path.
    EXPECT_EQ(second.error().text(), "dera: another ruxd is running on " + daemon->socket_path());
    // A socket path too long for a socket address fails the start the same way.
    const std::string too_long = daemon->folder() + "/" + std::string(120, 's');
    auto refused = TestDaemon::start("never", {}, too_long);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "dera: path must be shorter than SUN_LEN");

    // The first one still serves.
    TestClient client = connect(*daemon);
    EXPECT_TRUE(client.welcome.has_value());
    // The log starts with the daemon's version line and then names the socket and pid it serves.
    EXPECT_TRUE(daemon->wait_log("ruxd 0.1.0+"));
    EXPECT_NE(daemon->log().find(": serving " + daemon->socket_path() + ", pid " +
                                 std::to_string(daemon->pid())),
              std::string::npos);
}

TEST(Serve, IdleDaemonLeavesAndRemovesItsSocket) {
    // An idle time of 0.6 s is logged as 1s, and the exit is clean.
    auto daemon = start_daemon("0.6");
    ASSERT_TRUE(daemon);
    auto status = daemon->wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_NE(daemon->log().find("no sessions or clients for 1s; exiting"), std::string::npos)
        << daemon->log();
    // The socket is removed on the idle exit while the lock file beside it stays.
    EXPECT_FALSE(std::filesystem::exists(daemon->socket_path()));
    EXPECT_TRUE(std::filesystem::exists(daemon->folder() + "/d.lock"));
}

// Housekeeping's first pass runs at start: a week-old per-file folder of dropped files
// goes, a fresh one stays, and the count is logged.
TEST(Serve, HousekeepingRemovesWeekOldDroppedFilesAtStart) {
    char tmpl[] = "/tmp/dera-dropped-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string drop = tmpl;
    // Two folders named like per-file drops, each holding a file; only the first is back-dated
    // below.
    for (const char* name : {"/20240101-120000-1", "/20240101-120000-2"}) {
        std::filesystem::create_directory(drop + name);
        std::ofstream(drop + name + "/notes.txt") << "notes";
    }
    // Both access and modification times are set eight days back, past the week after which
    // housekeeping removes a folder.
    const timespec eight_days_ago[2] = {{::time(nullptr) - 8 * 86400, 0},
                                        {::time(nullptr) - 8 * 86400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (drop + "/20240101-120000-1").c_str(), eight_days_ago, 0), 0);

    auto daemon = start_daemon("never", {"DERA_DROPPED_DIR=" + drop});
    ASSERT_TRUE(daemon);
    // The count is logged as one file although the removed folder is taken whole, notes.txt
    // included.
    EXPECT_TRUE(daemon->wait_log("ruxd: removed 1 file(s) handed to panes more than a week ago\n"))
        << daemon->log();
    EXPECT_FALSE(std::filesystem::exists(drop + "/20240101-120000-1"));
    EXPECT_TRUE(std::filesystem::exists(drop + "/20240101-120000-2/notes.txt"));
    std::filesystem::remove_all(drop);
}

TEST(Serve, AClientOrASessionKeepsTheDaemonAlive) {
    // The idle time is 1 s, so each 1.5 s sleep below outlasts it.
    auto daemon = start_daemon("1");
    ASSERT_TRUE(daemon);
    {
        TestClient client = connect(*daemon);
        auto created = create_session(client, create_request({"sleep", "1000"}));
        ASSERT_TRUE(created);
        client.close();
        // With a session and no client it stays past its idle time.
        std::this_thread::sleep_for(1500ms);
        // A zero wait only checks whether the daemon has exited yet.
        EXPECT_FALSE(daemon->wait_exit(0ms).has_value());
        TestClient killer = connect(*daemon);
        // The session is killed, but the killer stays connected, and a connected client alone
        // keeps the daemon running.
        killer.send(proto::Kill{created->id, SIGKILL});
        // Still connected: the daemon stays.
        std::this_thread::sleep_for(1500ms);
        EXPECT_FALSE(daemon->wait_exit(0ms).has_value());
    }
    // Leaving the scope closes the killer, the last client; with no session left the daemon exits
    // with status 0.
    auto status = daemon->wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

}  // namespace
}  // namespace dera::e2e
