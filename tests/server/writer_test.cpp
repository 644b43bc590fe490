// The writer thread over a real socket pair: order, batching onto the wire, its end,
// and the snapshots it sends for stale sessions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <thread>

#include "connection/connection.h"
#include "connection/queue_support.h"
#include "proto/shared_frame.h"
#include "server/connection_writer.h"
#include "server/server.h"
#include "session/session.h"
#include "support/read_message.h"
#include "util/thread.h"

namespace dera {
namespace {

using Clock = std::chrono::steady_clock;

struct WriterRig {
    std::shared_ptr<Server> server = std::make_shared<Server>(ServeConfig{}, 1);
    std::shared_ptr<Connection> connection = std::make_shared<Connection>(1, 8u << 20);
    UniqueFd peer;
    UniqueFd reader_side;  // the daemon's end of the socket, for the reader's sends

    // `send_buffer`: the daemon's end holds at most about this much unsent (0: the
    // system's default).
    explicit WriterRig(int send_buffer = 0) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        const struct timeval patience { 30, 0 };
        ::setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        if (send_buffer > 0) {
            ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
        }
        peer.reset(fds[1]);
        reader_side.reset(::fcntl(fds[0], F_DUPFD_CLOEXEC, 3));
        auto started = spawn_detached(
            "dera-c1w", kStack128K, [s = server, c = connection, fd = UniqueFd(fds[0])]() mutable {
                client_writer_loop(s, c, std::move(fd));
            });
        EXPECT_TRUE(started.ok());
    }
    ~WriterRig() { close_send_queue(*connection); }

    std::optional<proto::Message> next() { return test_support::read_message(peer.get()); }

    // Waits for `done` to hold, looking under the queue mutex.
    template <typename Pred>
    bool eventually(Pred done) {
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < deadline) {
            {
                std::lock_guard lock(connection->queue_mutex);
                if (done(connection->queue)) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    void mark_stale(uint32_t id) {
        std::lock_guard lock(connection->queue_mutex);
        connection->queue.stale_sessions.insert(id);
        connection->writer_wake.notify_one();
    }
};

std::shared_ptr<Session> live_session(Server& server, uint32_t id) {
    auto terminal = new_terminal(20, 5, 0);
    EXPECT_TRUE(terminal.ok());
    SessionSetup setup;
    setup.id = id;
    setup.terminal = std::move(*terminal);
    auto made = make_session(std::move(setup));
    EXPECT_TRUE(made.ok());
    auto session = std::move(*made);
    std::lock_guard lock(server.sessions_mutex);
    server.sessions.emplace(id, session);
    return session;
}

TEST(ClientWriter, SendsEverythingInOrderAndEndsWhenTheQueueCloses) {
    WriterRig rig;
    for (uint32_t i = 1; i <= 500; ++i) client_queue_push(*rig.connection, proto::Pong{i});
    const auto big = proto::SharedFrame::adopt(
        proto::encode_message(proto::Output{3, std::vector<uint8_t>(600 * 1024, 'o')}));
    enqueue_frame(*rig.connection, big);
    client_queue_push(*rig.connection, proto::Pong{501});

    for (uint32_t i = 1; i <= 500; ++i) {
        auto message = rig.next();
        ASSERT_TRUE(message.has_value());
        ASSERT_EQ(*message, proto::Message(proto::Pong{i}));
    }
    auto output = rig.next();
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(std::get<proto::Output>(*output).data.size(), 600u * 1024);
    EXPECT_EQ(rig.next(), proto::Message(proto::Pong{501}));

    close_send_queue(*rig.connection);
    uint8_t byte;
    EXPECT_EQ(::read(rig.peer.get(), &byte, 1), 0);  // the writer shut the socket down
}

// Sends that take only part of a batch (a send timeout on a full socket) go on from
// where they stopped, and one that timed out with nothing sent waits for room: many
// small frames and large ones, every byte once, in order.
TEST(SendFrames, PartialSendsGoOnWhereTheyStopped) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd sender(fds[0]), receiver(fds[1]);
    const int small = 4096;
    ::setsockopt(sender.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const struct timeval brief { 0, 1000 };
    ::setsockopt(sender.get(), SOL_SOCKET, SO_SNDTIMEO, &brief, sizeof brief);

    std::vector<proto::SharedFrame> frames;
    std::vector<uint8_t> expected;
    for (uint32_t i = 0; i < 300; ++i) {
        const size_t n = i % 50 == 0 ? 70000 + i : 1 + i % 9;
        std::vector<uint8_t> data(n);
        for (size_t k = 0; k < n; ++k) data[k] = static_cast<uint8_t>(i + k * 31);
        frames.push_back(proto::encode_output_frame(i, data));
        expected.insert(expected.end(), frames.back().begin(), frames.back().end());
    }
    std::vector<uint8_t> got;
    std::thread reader([&] {
        std::vector<uint8_t> buf(1000);
        for (int reads = 1;; ++reads) {
            // pauses longer than the send timeout: sends stop part way
            if (reads % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const ssize_t n = ::read(receiver.get(), buf.data(), buf.size());
            if (n <= 0) return;
            got.insert(got.end(), buf.begin(), buf.begin() + n);
        }
    });
    EXPECT_TRUE(send_frames(sender.get(), frames).ok());
    ::shutdown(sender.get(), SHUT_WR);
    reader.join();
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
}

TEST(ClientWriter, AFailedSendClosesTheQueue) {
    WriterRig rig;
    rig.peer.reset();
    client_queue_push(*rig.connection, proto::Pong{1});
    EXPECT_TRUE(rig.eventually([](const SendQueue& q) { return q.closed; }));
    client_queue_push(*rig.connection, proto::Pong{2});
    std::lock_guard lock(rig.connection->queue_mutex);
    EXPECT_TRUE(rig.connection->queue.entries.empty());
}

TEST(ClientWriter, AStaleSessionThatIsGoneOrNotAttachedIsForgotten) {
    WriterRig rig;
    auto session = live_session(*rig.server, 8);  // the client is not among its clients
    rig.mark_stale(7);                            // no such session
    rig.mark_stale(8);
    EXPECT_TRUE(rig.eventually([](const SendQueue& q) { return q.stale_sessions.empty(); }));
    client_queue_push(*rig.connection, proto::Pong{9});
    EXPECT_EQ(rig.next(), proto::Message(proto::Pong{9}));  // nothing was queued before it
}

TEST(ClientWriter, AStaleAttachedClientGetsAFreshSnapshot) {
    WriterRig rig;
    auto session = live_session(*rig.server, 4);
    {
        std::lock_guard lock(session->mutex);
        session->clients.push_back(rig.connection);
    }
    rig.mark_stale(4);
    EXPECT_TRUE(rig.eventually([](const SendQueue& q) { return q.stale_sessions.empty(); }));
    auto message = rig.next();
    ASSERT_TRUE(message.has_value());
    const auto& chunk = std::get<proto::Snapshot>(*message);
    EXPECT_EQ(chunk.id, 4u);
    EXPECT_TRUE(chunk.first);
    EXPECT_TRUE(chunk.last);
    EXPECT_TRUE(decode_snapshot(chunk.chunk).ok());
    std::lock_guard lock(session->mutex);
    EXPECT_EQ(session->clients, std::vector<std::shared_ptr<Connection>>{rig.connection});
}

// The reader answering in the writer's place (send_queued_now after each of its own
// replies) while producers on other threads queue small frames and large ones and the
// writer sends too, through a small socket buffer that the client drains slowly at
// first: sends stop part way and what is left goes back to the writer. Every frame
// arrives whole and once, each thread's in its own order.
TEST(ClientWriter, TheReadersAnswersKeepTheQueueOrder) {
    WriterRig rig(16 * 1024);
    constexpr uint32_t kThreads = 4;  // the last one is the reader
    constexpr uint32_t kEach = 1500;
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&rig, t] {
            for (uint32_t i = 0; i < kEach; ++i) {
                const uint32_t number = t * kEach + i;
                if (i % 100 == 7) {
                    // a large one: 40 KiB, its number in the session id
                    enqueue_frame(*rig.connection,
                                  proto::encode_output_frame(
                                      number, std::vector<uint8_t>(40 * 1024, uint8_t(number))));
                } else {
                    client_queue_push(*rig.connection, proto::Pong{number});
                }
                if (t == kThreads - 1) send_queued_now(*rig.connection, rig.reader_side.get());
            }
        });
    }
    std::vector<int64_t> last(kThreads, -1);
    std::vector<uint32_t> seen(kThreads, 0);
    for (uint32_t n = 0; n < kThreads * kEach; ++n) {
        if (n < 300) std::this_thread::sleep_for(std::chrono::microseconds(100));
        auto message = rig.next();
        ASSERT_TRUE(message.has_value()) << "frame " << n << " broken or missing";
        uint32_t number = 0;
        if (const auto* pong = std::get_if<proto::Pong>(&*message)) {
            number = pong->req;
        } else {
            const auto& output = std::get<proto::Output>(*message);
            number = output.id;
            ASSERT_EQ(output.data, std::vector<uint8_t>(40 * 1024, uint8_t(number)));
        }
        const uint32_t t = number / kEach;
        ASSERT_LT(t, kThreads);
        EXPECT_GT(int64_t(number), last[t]);
        last[t] = number;
        ++seen[t];
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(seen, std::vector<uint32_t>(kThreads, kEach));
}

TEST(ClientWriter, ProducersOnManyThreadsKeepTheirOwnOrder) {
    WriterRig rig;
    constexpr uint32_t kProducers = 4;
    constexpr uint32_t kEach = 2000;
    std::vector<std::thread> producers;
    for (uint32_t p = 0; p < kProducers; ++p) {
        producers.emplace_back([&rig, p] {
            for (uint32_t i = 0; i < kEach; ++i) {
                client_queue_push(*rig.connection, proto::Pong{p * kEach + i});
            }
        });
    }
    std::vector<uint32_t> last(kProducers, 0);
    std::vector<uint32_t> seen(kProducers, 0);
    for (uint32_t n = 0; n < kProducers * kEach; ++n) {
        auto message = rig.next();
        ASSERT_TRUE(message.has_value());
        const uint32_t req = std::get<proto::Pong>(*message).req;
        const uint32_t p = req / kEach;
        if (seen[p] > 0) {
            EXPECT_GT(req, last[p]);
        }
        last[p] = req;
        ++seen[p];
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(seen, std::vector<uint32_t>(kProducers, kEach));
}

}  // namespace
}  // namespace dera
