/*
 * Unit tests for the client's connection and request layer. connect_to_daemon checks the socket's
 * owner through connect_checked, sends Hello and requires Welcome back. recv_reply cuts
 * length-prefixed frames out of recv_buf, using at most one message per call. request_and_wait,
 * list_sessions and fetch_snapshot_bytes send a request numbered from next_req and discard replies
 * meant for anything else. The tests play the daemon either through a FakeDaemon or through a
 * PairedClient over a socket pair, writing frames built with encode_message or raw bytes.
 */
#include "client/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "client/fake_daemon.h"
#include "client/session_requests.h"

namespace dera {
namespace {

using namespace std::chrono_literals;
using testing::FakeDaemon;
using testing::Peer;
using testing::test_welcome;
using Bytes = std::vector<uint8_t>;

// A successful handshake leaves next_req at 0 and recv_buf empty. reader and writer are distinct
// descriptors at 3 or above, and both are close-on-exec.
TEST(ConnectToDaemon, SaysHelloAsTheCommandLineAndKeepsTheWelcome) {
    FakeDaemon daemon;
    daemon.serve([](Peer& peer) {
        auto hello = peer.read();
        ASSERT_TRUE(hello.has_value());
        EXPECT_EQ(*hello, proto::Message(proto::Hello{0, "dera-cli"}));
        peer.send(test_welcome());
    });
    auto client = connect_to_daemon(daemon.path());
    ASSERT_TRUE(client.ok()) << client.error().text();
    EXPECT_EQ(client->welcome, proto::Message(test_welcome()));
    EXPECT_EQ(client->next_req, 0u);
    EXPECT_TRUE(client->recv_buf.empty());
    EXPECT_GE(client->writer.get(), 3);
    EXPECT_NE(client->writer.get(), client->reader.get());
    EXPECT_TRUE(::fcntl(client->reader.get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(client->writer.get(), F_GETFD) & FD_CLOEXEC);
}

// Frames start with a 4-byte little-endian length and then a type byte. "\0\0\0\0\x02" declares
// length 0, which gives "bad frame". "\x01\0\0\0\x06" declares length 1 with type 6, which gives
// "unknown message type 6". An Error in place of Welcome reports its own text.
TEST(ConnectToDaemon, AnythingButWelcomeFailsTheHandshake) {
    const struct {
        const char* name;
        std::function<void(Peer&)> answer;
        std::string want;
    } cases[] = {
        {"pong", [](Peer& p) { p.send(proto::Pong{0}); },
         "expected WELCOME, got Some(Pong { req: 0 })"},
        {"error",
         [](Peer& p) {
             p.send(proto::Error{0, 4, "dera speaks protocol 0, not 1"});
         },
         "dera speaks protocol 0, not 1"},
        {"close", [](Peer&) {}, "dera closed the connection"},
        {"bad length", [](Peer& p) { p.send_raw(std::string("\0\0\0\0\x02", 5)); }, "bad frame"},
        {"unknown type", [](Peer& p) { p.send_raw(std::string("\x01\0\0\0\x06", 5)); },
         "unknown message type 6"},
    };
    for (const auto& c : cases) {
        FakeDaemon daemon;
        daemon.serve([&](Peer& peer) {
            ASSERT_TRUE(peer.read().has_value());
            c.answer(peer);
        });
        auto client = connect_to_daemon(daemon.path());
        ASSERT_FALSE(client.ok()) << c.name;
        EXPECT_EQ(client.error().text(), c.want) << c.name;
    }
}

// The fake daemon reads Hello and then blocks until the client closes. The client waits about five
// seconds for Welcome and then fails with "got None".
TEST(ConnectToDaemon, ADaemonThatSaysNothingIsGivenFiveSeconds) {
    FakeDaemon daemon;
    daemon.serve([](Peer& peer) {
        ASSERT_TRUE(peer.read().has_value());
        peer.read();  // until the client gives up and closes
    });
    const auto start = std::chrono::steady_clock::now();
    auto client = connect_to_daemon(daemon.path());
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().text(), "expected WELCOME, got None");
    EXPECT_GE(took, 5s);
    EXPECT_LT(took, 7s);
}

// `denied` starts true, so the test can see that a missing socket sets it to false. A missing
// socket reports the OS error and is not treated as a refusal.
TEST(ConnectChecked, NoSocketIsNotAPermissionProblem) {
    bool denied = true;
    auto socket = connect_checked("/tmp/dera-no-such-folder/dera.sock", &denied);
    ASSERT_FALSE(socket.ok());
    EXPECT_EQ(socket.error().text(), "No such file or directory (os error 2)");
    EXPECT_FALSE(denied);
}

// The owner check runs after connect() but before any byte is written. finish() confirms that the
// listener received nothing.
TEST(ConnectChecked, AnotherUsersDaemonIsRefusedBeforeAnythingIsSent) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    testing::ForeignDaemon foreign;
    bool denied = false;
    auto socket = connect_checked(foreign.path(), &denied);
    ASSERT_FALSE(socket.ok());
    EXPECT_EQ(socket.error().text(),
              foreign.path() + " is another user's (uid 65534, not 0); not connecting");
    EXPECT_TRUE(denied);
    EXPECT_EQ(foreign.finish(), 0);  // it saw the connection close without a byte
}

// connect_to_daemon applies the same owner check before sending Hello.
TEST(ConnectToDaemon, StopsAtTheSameCheck) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    testing::ForeignDaemon foreign;
    auto client = connect_to_daemon(foreign.path());
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().text(),
              foreign.path() + " is another user's (uid 65534, not 0); not connecting");
    EXPECT_EQ(foreign.finish(), 0);
}

// A Client over one end of a socket pair; the test plays the daemon on the other.
struct PairedClient {
    // The writer is a duplicate of the reader's socket at 3 or above, so the two descriptors
    // differ, as they do in a real client.
    PairedClient() {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        client.reader.reset(sv[0]);
        client.writer.reset(::fcntl(sv[0], F_DUPFD_CLOEXEC, 3));
        daemon.reset(sv[1]);
    }
    void send(const Bytes& bytes) { ASSERT_TRUE(send_all(daemon.get(), bytes).ok()); }
    Client client;
    UniqueFd daemon;
};

Bytes frame_of(const proto::Message& m) {
    return proto::encode_message(m);
}
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Both frames arrive in one send, and the daemon's end is then closed. The second Pong can only
// come from recv_buf. A complete buffered frame is returned even with a 0 s deadline, and the next
// call reports UnexpectedEof.
TEST(RecvReply, TwoFramesInOneReadComeOneAtATime) {
    PairedClient p;
    p.send(concat(frame_of(proto::Pong{1}), frame_of(proto::Pong{2})));
    p.daemon.reset();  // the second must come from the buffer, not the socket
    auto first = recv_reply(p.client, 1s);
    ASSERT_TRUE(first.ok() && first->has_value());
    EXPECT_EQ(**first, proto::Message(proto::Pong{1}));
    auto second = recv_reply(p.client, 0s);  // already complete: returned though no time is left
    ASSERT_TRUE(second.ok() && second->has_value());
    EXPECT_EQ(**second, proto::Message(proto::Pong{2}));
    auto end = recv_reply(p.client, 1s);
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error().kind(), ErrorKind::UnexpectedEof);
    EXPECT_EQ(end.error().text(), "dera closed the connection");
}

// Five bytes of a frame are not a message. recv_reply waits the full 50 ms and returns ok with no
// value, keeping the partial bytes for the next call.
TEST(RecvReply, APartialFrameWaitsInTheBufferPastTheDeadline) {
    PairedClient p;
    const Bytes frame = frame_of(proto::Exited{3, -1});
    p.send(Bytes(frame.begin(), frame.begin() + 5));
    const auto start = std::chrono::steady_clock::now();
    auto nothing = recv_reply(p.client, 50ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    ASSERT_TRUE(nothing.ok());
    EXPECT_FALSE(nothing->has_value());
    EXPECT_EQ(p.client.recv_buf.size(), 5u);

    p.send(Bytes(frame.begin() + 5, frame.end()));
    auto whole = recv_reply(p.client, 1s);
    ASSERT_TRUE(whole.ok() && whole->has_value());
    EXPECT_EQ(**whole, proto::Message(proto::Exited{3, -1}));
    EXPECT_TRUE(p.client.recv_buf.empty());
}

TEST(RecvReply, FrameLengthsOutsideTheBoundAreBadFrames) {
    // 16,777,217 is one more than the largest accepted length of 16 MiB. Zero is rejected too.
    for (const uint32_t length : {0u, 16'777'217u, 0xffffffffu}) {
        PairedClient p;
        // This is a little-endian length word followed by type 5 and three zero bytes. An
        // out-of-range length fails before anything is consumed.
        const Bytes bytes = {static_cast<uint8_t>(length),
                             static_cast<uint8_t>(length >> 8),
                             static_cast<uint8_t>(length >> 16),
                             static_cast<uint8_t>(length >> 24),
                             5,
                             0,
                             0,
                             0};
        p.send(bytes);
        auto r = recv_reply(p.client, 1s);
        ASSERT_FALSE(r.ok()) << length;
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
        EXPECT_EQ(r.error().text(), "bad frame");
        EXPECT_EQ(p.client.recv_buf, bytes);  // left as it was
    }
}

TEST(RecvReply, TheLargestFrameIsAccepted) {
    PairedClient p;
    // An Output frame whose length word is exactly 16 MiB: type, id, data length, data.
    proto::Output big{9, Bytes(16'777'216 - 1 - 8, 0x5a)};
    const Bytes frame = frame_of(big);
    ASSERT_EQ(frame.size(), 16'777'216u + 4);
    // A 16 MiB send fills the socket buffer, so it runs on a thread while recv_reply reads the
    // other end.
    std::thread writer([&] { p.send(frame); });
    auto r = recv_reply(p.client, 10s);
    writer.join();
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(**r, proto::Message(big));
}

// next_req 0 gives request id 1. The Error for req 0, the Sessions for req 7 and the Output are
// all read and discarded before Sessions{1} is accepted.
TEST(RequestAndWait, SkipsWhatIsNotTheAnswer) {
    PairedClient p;
    proto::SessionInfo one;
    one.id = 4;
    one.title = "t";
    std::thread daemon([&] {
        auto request = proto::read_frame(p.daemon.get());
        ASSERT_TRUE(request.ok() && request->has_value());
        auto list = proto::decode_message((*request)->wire_type, (*request)->payload);
        ASSERT_TRUE(list.ok());
        EXPECT_EQ(*list, proto::Message(proto::List{1}));
        Bytes replies = frame_of(proto::Error{0, 2, "no session 99"});  // answers the Kill
        replies = concat(replies, frame_of(proto::Sessions{7, {}}));    // another req
        replies = concat(replies, frame_of(proto::Output{1, {65}}));
        replies = concat(replies, frame_of(proto::Sessions{1, {one}}));
        p.send(replies);
    });
    auto sessions = list_sessions(p.client);
    daemon.join();
    ASSERT_TRUE(sessions.ok()) << sessions.error().text();
    EXPECT_EQ(*sessions, std::vector<proto::SessionInfo>{one});
    EXPECT_EQ(p.client.next_req, 1u);
}

// With next_req at 4, the request is numbered 5. Error{4} is skipped, and Error{5} ends the call
// with its text and kind Other.
TEST(RequestAndWait, AnErrorForThisRequestEndsIt) {
    PairedClient p;
    p.client.next_req = 4;
    p.send(concat(frame_of(proto::Error{4, 2, "not for us"}),
                  frame_of(proto::Error{5, 2, "no session 7"})));
    auto r = fetch_snapshot_bytes(p.client, 7);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Other);
    EXPECT_EQ(r.error().text(), "no session 7");
}

TEST(RequestAndWait, NoAnswerInTimeIsATimeOut) {
    PairedClient p;
    p.send(frame_of(proto::Pong{1}));
    // The predicate rejects everything, so the Pong is consumed without answering. After 100 ms
    // the error names the description, "a reply".
    auto r = request_and_wait(p.client, proto::Ping{1}, 1, 100ms, "a reply",
                              [](proto::Message&) { return false; });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "timed out waiting for a reply");
}

TEST(RequestAndWait, AFailedSendEndsTheRequest) {
    PairedClient p;
    // With the daemon's end closed, the request's send fails. Its EPIPE comes back as the error's
    // os_code.
    p.daemon.reset();
    auto r = list_sessions(p.client);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().os_code(), EPIPE);
}

// next_req 1 makes the Attach request 2. Per the comments below, a chunk with the first flag set
// restarts the gathering, and one with the last flag set finishes it. Chunks for session 6, Info
// and Output are ignored, so the result is c, d, e.
TEST(FetchSnapshotBytes, GathersTheChunksOfThisSessionFromFirstToLast) {
    PairedClient p;
    p.client.next_req = 1;
    Bytes replies = frame_of(proto::Snapshot{5, true, false, {'a'}});
    replies =
        concat(replies, frame_of(proto::Snapshot{6, false, false, {'x'}}));  // another session
    replies = concat(replies, frame_of(proto::Snapshot{5, false, false, {'b'}}));
    replies = concat(replies, frame_of(proto::Info{5, "title", "/", "sh", false, false}));
    replies = concat(replies, frame_of(proto::Snapshot{5, true, false, {'c'}}));  // starts over
    replies = concat(replies, frame_of(proto::Output{5, {'o'}}));
    replies = concat(replies, frame_of(proto::Snapshot{5, false, true, {'d', 'e'}}));
    p.send(replies);
    auto r = fetch_snapshot_bytes(p.client, 5);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, (Bytes{'c', 'd', 'e'}));

    // The replies were queued before the call, so the request is read afterwards to check what was
    // actually sent.
    auto request = proto::read_frame(p.daemon.get());
    ASSERT_TRUE(request.ok() && request->has_value());
    EXPECT_EQ(proto::decode_message((*request)->wire_type, (*request)->payload).value(),
              proto::Message(proto::Attach{2, 5, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace dera
