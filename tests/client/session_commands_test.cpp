// ls, show, kill and link through the built executable, against a fake daemon.
#include <gtest/gtest.h>

#include "client/fake_daemon.h"
#include "main/run_dera.h"
#include "proto/message_render.h"
#include "util/helpers.h"

#include "term/terminal.h"

namespace dera {
namespace {

using testing::FakeDaemon;
using testing::Peer;
using testing::run_dera;
using testing::test_welcome;

// A session with fixed defaults: pid is 100 + id, 80x24, running "sh" in "/".
proto::SessionInfo listed(uint32_t id, std::string program = "sh") {
    proto::SessionInfo s;
    s.id = id;
    s.pid = 100 + id;
    s.cols = 80;
    s.rows = 24;
    s.program = std::move(program);
    s.cwd = "/";
    return s;
}

// Expects `want` as the next message from the client.
void expect_next(Peer& peer, const proto::Message& want) {
    // An ASSERT returns only from this helper. The caller goes on even when no message came.
    auto got = peer.read();
    ASSERT_TRUE(got.has_value()) << "wanted " << proto::render_message(want);
    EXPECT_EQ(*got, want) << proto::render_message(*got);
}

// Sessions{2} answers another request and is skipped. Memory is shown in MB of 1,048,576 bytes:
// 1,572,864 gives 1.5 and 123,456,789 gives 117.7. An empty program shows argv[0], and a key
// appears in brackets at the end of the line.
TEST(Ls, PrintsOneLinePerSessionInTheDaemonsOrder) {
    FakeDaemon daemon;
    daemon.serve([](Peer& peer) {
        peer.handshake(test_welcome());
        expect_next(peer, proto::List{1});
        proto::SessionInfo a = listed(3, "zsh");
        a.pid = 12345;
        a.clients = 1;
        a.memory = 1'572'864;
        a.cwd = "/home/u";
        a.title = "vim notes";
        proto::SessionInfo b = listed(12, "");
        b.pid = 7;
        b.cols = 200;
        b.rows = 50;
        b.memory = 123'456'789;
        b.argv = {"orvane"};
        b.cwd = "/srv/app";
        b.title = "build";
        b.key = "main";
        peer.send(proto::Sessions{2, {listed(99)}});  // not this request's
        peer.send(proto::Sessions{1, {a, b}});
    });
    const auto r = run_dera({"ls", "--socket", daemon.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "   3  pid 12345   80x24   1  client(s)     1.5 MB  zsh          /home/u  vim notes\n"
              "  12  pid 7       200x50   0  client(s)   117.7 MB  orvane       /srv/app  build  "
              "[main]\n");
    EXPECT_EQ(r.err, "");
}

// Four separate runs. An empty list prints "no sessions" with status 0. An Error for request 1
// prints its text with status 1. A non-Welcome handshake is reported as unable to reach the daemon
// at the socket path. An Error for req 0 followed by a close is reported only as a closed
// connection.
TEST(Ls, NoSessionsAndRefusals) {
    {
        FakeDaemon daemon;
        daemon.serve([](Peer& peer) {
            peer.handshake(test_welcome());
            expect_next(peer, proto::List{1});
            peer.send(proto::Sessions{1, {}});
        });
        const auto r = run_dera({"ls", "--socket", daemon.path()});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "no sessions\n");
    }
    {
        FakeDaemon daemon;
        daemon.serve([](Peer& peer) {
            peer.handshake(test_welcome());
            expect_next(peer, proto::List{1});
            peer.send(proto::Error{1, 1, "busy"});
        });
        const auto r = run_dera({"ls", "--socket", daemon.path()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "dera: busy\n");
        EXPECT_EQ(r.out, "");
    }
    {
        FakeDaemon daemon;
        daemon.serve([](Peer& peer) {
            ASSERT_TRUE(peer.read().has_value());
            peer.send(proto::Pong{0});
        });
        const auto r = run_dera({"ls", "--socket", daemon.path()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "dera: can't reach ruxd at " + daemon.path() +
                             ": expected WELCOME, got Some(Pong { req: 0 })\n");
    }
    {
        FakeDaemon daemon;
        daemon.serve([](Peer& peer) {
            peer.handshake(test_welcome());
            expect_next(peer, proto::List{1});
            peer.send(proto::Error{0, 7, "dera doesn't take clients from inside a sandbox"});
            // and closes
        });
        const auto r = run_dera({"ls", "--socket", daemon.path()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "dera: dera closed the connection\n");
    }
}

// The default signal is 15, a leading '+' on the id is accepted, --signal may come before the
// subcommand, and an extra argument is ignored. Kill is sent before List{1}. The Error for the
// Kill never reaches stdout or stderr.
TEST(Kill, SendsTheSignalThenWaitsForTheListAndSaysNothing) {
    const struct {
        std::vector<std::string> args;
        proto::Kill want;
    } cases[] = {
        {{"kill", "99"}, {99, 15}},
        {{"kill", "+5", "--signal", "0"}, {5, 0}},
        {{"--signal", "-9", "kill", "5", "extra"}, {5, -9}},
    };
    for (const auto& c : cases) {
        FakeDaemon daemon;
        bool listed_after_kill = false;
        daemon.serve([&](Peer& peer) {
            peer.handshake(test_welcome());
            expect_next(peer, c.want);
            expect_next(peer, proto::List{1});
            listed_after_kill = true;
            peer.send(proto::Error{0, 2, "no session 99"});  // about the Kill: never shown
            peer.send(proto::Sessions{1, {}});
        });
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--socket", daemon.path()});
        const auto r = run_dera(args);
        daemon.join();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(listed_after_kill);
    }
}

TEST(Link, PrintsTheSessionsLink) {
    for (const char* id : {"5", "+5"}) {
        FakeDaemon daemon;
        daemon.serve([](Peer& peer) {
            // 43794 is 0xab12, and the link shows the instance in hex. The host comes from the
            // local hostname(), not from the Welcome.
            peer.handshake(test_welcome(43794));
            expect_next(peer, proto::List{1});
            peer.send(proto::Sessions{1, {listed(4), listed(5)}});
        });
        const auto r = run_dera({"link", id, "--socket", daemon.path()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "rux://session?host=" + hostname() + "&daemon=ab12&id=5\n");
    }
}

// An id absent from the daemon's list fails with status 1 and points the user to `dera ls`.
TEST(Link, ASessionThatIsNotListed) {
    FakeDaemon daemon;
    daemon.serve([](Peer& peer) {
        peer.handshake(test_welcome());
        expect_next(peer, proto::List{1});
        peer.send(proto::Sessions{1, {listed(4)}});
    });
    const auto r = run_dera({"link", "6", "--socket", daemon.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dera: no session 6 (see `dera ls`)\n");
    EXPECT_EQ(r.out, "");
}

// show attaches with request 1 for session 7. The daemon's Error text becomes the one stderr line.
TEST(Show, TheDaemonsErrorForTheAttach) {
    FakeDaemon daemon;
    daemon.serve([](Peer& peer) {
        peer.handshake(test_welcome());
        expect_next(peer, proto::Attach{1, 7, 0, 0, 0, 0});
        peer.send(proto::Error{1, 2, "no session 7"});
    });
    const auto r = run_dera({"show", "7", "--socket", daemon.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dera: no session 7\n");
    EXPECT_EQ(r.out, "");
}

// A real 20x4 terminal's snapshot is encoded, and its screen_text is the expected output. The
// daemon sends it in thirds for session 3, mixed with an Output and session 4's final chunk. show
// must skip those, print the text and send Detach{3}.
TEST(Show, PrintsTheScreenTextAsItIsAndDetaches) {
    auto terminal = new_terminal(20, 4, 1'000'000);
    ASSERT_TRUE(terminal.ok()) << terminal.error().text();
    const std::string output = "first line\r\nsecond\r\n\x1b[1mbold\x1b[0m third";
    terminal->write(output);
    auto snapshot = encode_snapshot(*terminal);
    ASSERT_TRUE(snapshot.ok()) << snapshot.error().text();
    auto decoded = decode_snapshot(*snapshot);
    ASSERT_TRUE(decoded.ok());
    const std::string want = screen_text(*decoded);
    ASSERT_NE(want.find("second"), std::string::npos);

    FakeDaemon daemon;
    daemon.serve([&](Peer& peer) {
        peer.handshake(test_welcome());
        expect_next(peer, proto::Attach{1, 3, 0, 0, 0, 0});
        const std::vector<uint8_t> bytes(snapshot->begin(), snapshot->end());
        // With integer division, the last chunk takes any remainder of the size.
        const size_t third = bytes.size() / 3;
        using Chunk = std::vector<uint8_t>;
        peer.send(proto::Snapshot{3, true, false, Chunk(bytes.begin(), bytes.begin() + third)});
        peer.send(proto::Output{3, {'x'}});
        peer.send(proto::Snapshot{4, false, true, {}});
        peer.send(proto::Snapshot{3, false, false,
                                  Chunk(bytes.begin() + third, bytes.begin() + 2 * third)});
        peer.send(proto::Snapshot{3, false, true, Chunk(bytes.begin() + 2 * third, bytes.end())});
        // show may have printed and hung up already: this send may fail.
        (void)send_all(peer.fd.get(),
                       proto::encode_message(proto::Info{3, "", "/", "sh", false, false}));
        expect_next(peer, proto::Detach{3});
    });
    const auto r = run_dera({"show", "3", "--socket", daemon.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace dera
