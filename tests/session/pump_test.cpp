// The pump on its own: a socket pair stands in for the pty, so each read is exactly
// what the test wrote, and the test sees the replies the pump writes back. Alerts go
// to the process's queue with alerts switched on by a private settings file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "alert/alert_queue.h"
#include "alert/alerts_config.h"
#include "connection/queue_support.h"
#include "pty/spawn.h"
#include "session/alerts_on.h"
#include "session/pump.h"

namespace dera {
namespace {

using test_support::decode_frames;
using test_support::EntryTag;
using test_support::queued_tags;
using test_support::take_writer_pass;
using Clock = std::chrono::steady_clock;

// Whether the thread is asleep (state S in /proc), as a writer waiting for its queue is.
bool thread_sleeps(pid_t tid) {
    if (tid == 0) return false;
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'S';
}

class Pump : public ::testing::Test {
  protected:
    void SetUp() override { make(next_id_++); }

    void make(uint32_t id) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        set_nonblock(fds[0]);
        set_nonblock(fds[1]);
        program_.reset(fds[1]);
        auto terminal = new_terminal(80, 24, 0);
        ASSERT_TRUE(terminal.ok());
        SessionSetup setup;
        setup.id = id;
        setup.pid = ::getpid();
        setup.terminal = std::move(*terminal);
        setup.pty = UniqueFd(fds[0]);
        auto made = make_session(std::move(setup));
        ASSERT_TRUE(made.ok());
        session_ = std::move(*made);
        cancel_pending_alerts(id);
    }

    // The program writes `bytes`; the pump takes them (one read) and answers true.
    void feed(std::string_view bytes) {
        ASSERT_EQ(::write(program_.get(), bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
        EXPECT_TRUE(pump_pty_output(*session_, session_->pty.get(), buffer_));
    }

    std::shared_ptr<Connection> client(uint64_t id, uint64_t limit = 8u << 20) {
        auto connection = std::make_shared<Connection>(id, limit);
        std::lock_guard lock(session_->mutex);
        session_->clients.push_back(connection);
        return connection;
    }

    std::string from_pump() {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(program_.get(), buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }

    std::optional<PendingAlert> pending_alert() {
        AlertState& state = alert_state();
        std::lock_guard lock(state.mutex);
        for (const auto& alert : state.pending) {
            if (alert.session_id == session_->id) return alert;
        }
        return std::nullopt;
    }

    std::shared_ptr<Session> session_;
    UniqueFd program_;
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kPtyReadBytes);
    static inline uint32_t next_id_ = 100;
};

TEST_F(Pump, EveryClientGetsTheSameSharedFrame) {
    auto a = client(1);
    auto b = client(2);
    auto stale = client(3);
    {
        std::lock_guard lock(stale->queue_mutex);
        stale->queue.stale_sessions.insert(session_->id);
    }
    feed("hello");
    std::lock_guard la(a->queue_mutex);
    std::lock_guard lb(b->queue_mutex);
    ASSERT_EQ(a->queue.entries.size(), 1u);
    ASSERT_EQ(b->queue.entries.size(), 1u);
    EXPECT_EQ(a->queue.entries[0].frame, b->queue.entries[0].frame);  // one frame, shared
    EXPECT_EQ(a->queue.entries[0].kind, QueueKind::Output);
    const auto messages = decode_frames(a->queue.entries[0].frame);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], proto::Message(proto::Output{session_->id, {'h', 'e', 'l', 'l', 'o'}}));
    std::lock_guard ls(stale->queue_mutex);
    EXPECT_TRUE(stale->queue.entries.empty());
}

TEST_F(Pump, ReadsOfOneCallAreGatheredInOrderAndAFullBufferGoesOnAtOnce) {
    // Several writes before one call: one frame. More than the buffer holds: a frame
    // for each full buffer and one for the rest, every byte once and in order.
    auto a = client(1);
    struct Case {
        std::vector<size_t> writes;
        size_t frames;
    };
    for (const Case& c : {Case{{11, 11, 11}, 1}, Case{{kPtyReadBytes + 100}, 2},
                          Case{{kPtyReadBytes, kPtyReadBytes, 5}, 3}}) {
        std::string sent;
        for (size_t n : c.writes) {
            std::string piece;
            for (size_t i = 0; i < n; ++i) piece += static_cast<char>('a' + (sent.size() + i) % 23);
            ASSERT_EQ(::write(program_.get(), piece.data(), piece.size()),
                      static_cast<ssize_t>(piece.size()));
            sent += piece;
        }
        size_t taken = 0;
        EXPECT_TRUE(pump_pty_output(*session_, session_->pty.get(), buffer_, &taken));
        EXPECT_EQ(taken, sent.size());
        std::string received;
        size_t frames = 0;
        {
            std::lock_guard lock(a->queue_mutex);
            for (const QueueEntry& entry : a->queue.entries) {
                for (const auto& message : decode_frames(entry.frame)) {
                    const auto& output = std::get<proto::Output>(message);
                    received.append(output.data.begin(), output.data.end());
                    ++frames;
                }
            }
            a->queue.entries.clear();
            a->queue.queued_bytes = a->queue.queued_output_bytes = 0;
        }
        EXPECT_EQ(frames, c.frames) << sent.size() << " bytes";
        EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size() << " bytes";
    }
}

TEST_F(Pump, WritersWaitingForTheirQueuesAreWokenByAPumpCall) {
    // Writers are woken once per pump call, not once per read: each must still be
    // woken, whichever way the call ends, and find every frame of the call in order.
    auto a = client(1);
    auto b = client(2);
    // A thread in the writer's place, asleep on its empty queue before the pump runs.
    auto wait_for_batch = [](std::shared_ptr<Connection> connection) {
        auto tid = std::make_shared<std::atomic<pid_t>>(0);
        auto batch = std::async(std::launch::async, [connection, tid] {
            *tid = ::gettid();
            std::vector<uint8_t> taken;
            take_writer_pass(*connection, taken);  // waits while the queue is empty
            return taken;
        });
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < deadline && !thread_sleeps(tid->load())) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return batch;
    };
    // The Output the waiting thread took; a thread never woken is released by closing
    // its queue, so that a failure does not hang the test.
    auto taken = [](std::future<std::vector<uint8_t>>& batch, Connection& connection) {
        if (batch.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            close_send_queue(connection);
            ADD_FAILURE() << "the writer of client " << connection.id << " was not woken";
        }
        return decode_frames(batch.get());
    };

    auto first_a = wait_for_batch(a);
    auto first_b = wait_for_batch(b);
    feed("one");  // the pump's call ends when the pty has nothing more
    const std::vector<proto::Message> one{proto::Output{session_->id, {'o', 'n', 'e'}}};
    EXPECT_EQ(taken(first_a, *a), one);
    EXPECT_EQ(taken(first_b, *b), one);

    // A call that ends at the end of file wakes them too.
    auto last_a = wait_for_batch(a);
    ASSERT_EQ(::write(program_.get(), "two", 3), 3);
    ::shutdown(program_.get(), SHUT_WR);
    EXPECT_FALSE(pump_pty_output(*session_, session_->pty.get(), buffer_));
    const std::vector<proto::Message> two{proto::Output{session_->id, {'t', 'w', 'o'}}};
    EXPECT_EQ(taken(last_a, *a), two);
}

TEST_F(Pump, AClientPastItsLimitLosesThisSessionsOutputAndGoesStale) {
    auto slow = client(1, 100);
    auto fine = client(2);
    feed(std::string(150, 'a'));  // 0 <= 100: queued, now past the limit
    feed(std::string(10, 'b'));   // past the limit: dropped, stale
    feed(std::string(10, 'c'));   // stale: skipped
    EXPECT_TRUE(queued_tags(*slow).empty());
    EXPECT_TRUE(is_stale_for(*slow, session_->id));
    EXPECT_EQ(queued_tags(*fine).size(), 3u);
}

TEST_F(Pump, RepliesGoBackToTheProgram) {
    feed("\x1b[c");  // primary device attributes
    const std::string reply = from_pump();
    EXPECT_EQ(reply.rfind("\x1b[?", 0), 0u) << reply;
    std::lock_guard lock(session_->mutex);
    EXPECT_TRUE(session_->pty_writes.empty());
    EXPECT_TRUE(session_->info_pending);
    EXPECT_TRUE(session_->last_output.has_value());
}

TEST_F(Pump, RepliesAreDroppedWhileAMebibyteWaitsForTheProgram) {
    {
        std::lock_guard lock(session_->mutex);
        session_->pty_writes.append(std::vector<uint8_t>(kReplyQueueLimit, 'q'));
    }
    feed("\x1b[c");
    std::string written;
    for (int i = 0; i < 10000; ++i) {
        written += from_pump();
        {
            std::lock_guard lock(session_->mutex);
            if (session_->pty_writes.empty()) break;
        }
        flush_pty_writes(*session_, session_->pty.get());
    }
    written += from_pump();
    EXPECT_EQ(written, std::string(kReplyQueueLimit, 'q'));
}

TEST_F(Pump, AttachersWaitingForASnapshotGetItInsteadOfThisReadsOutput) {
    auto waiting = std::make_shared<Connection>(9, 8u << 20);
    {
        std::lock_guard lock(session_->mutex);
        session_->attach_pending.push_back(waiting);
    }
    feed("screen text");
    {
        std::lock_guard lock(session_->mutex);
        EXPECT_TRUE(session_->attach_pending.empty());
        EXPECT_EQ(session_->clients, std::vector<std::shared_ptr<Connection>>{waiting});
    }
    const auto tags = queued_tags(*waiting);
    ASSERT_FALSE(tags.empty());
    for (const EntryTag& tag : tags) EXPECT_EQ(tag.kind, QueueKind::SnapshotChunk);

    // Later reads reach it as Output.
    feed("more");
    EXPECT_EQ(queued_tags(*waiting).back().kind, QueueKind::Output);
}

TEST_F(Pump, EndOfFileEndsTheSession) {
    program_.reset();
    EXPECT_FALSE(pump_pty_output(*session_, session_->pty.get(), buffer_));
}

TEST_F(Pump, NothingToReadIsNotAnEnd) {
    EXPECT_TRUE(pump_pty_output(*session_, session_->pty.get(), buffer_));
}

TEST_F(Pump, ADesktopNotificationAsksUnlessTheUserIsLooking) {
    {
        std::lock_guard lock(session_->mutex);
        session_->looking_until = Clock::now() + std::chrono::seconds(600);
    }
    feed("\x1b]777;notify;Build;Proceed?\x1b\\");
    EXPECT_FALSE(pending_alert().has_value());

    {
        std::lock_guard lock(session_->mutex);
        session_->looking_until = Clock::now() - std::chrono::seconds(1);
    }
    feed("\x1b]777;notify;Build;Proceed?\x1b\\");
    const auto alert = pending_alert();
    ASSERT_TRUE(alert.has_value());
    EXPECT_EQ(alert->kind, AlertKind::Asks);
    EXPECT_EQ(alert->text_a, "Build");
    EXPECT_EQ(alert->text_b, "Proceed?");
}

TEST_F(Pump, ABellAsksOnlyWhileACommandRuns) {
    feed("\a");
    EXPECT_FALSE(pending_alert().has_value());
    {
        std::lock_guard lock(session_->mutex);
        session_->foreground.busy = true;
    }
    feed("\a");
    const auto alert = pending_alert();
    ASSERT_TRUE(alert.has_value());
    EXPECT_EQ(alert->kind, AlertKind::Asks);
    EXPECT_EQ(alert->text_a, "");
}

TEST_F(Pump, ProgressReports) {
    // Set and removed within one read: nothing.
    feed("\x1b]9;4;1;50\x1b\\\x1b]9;4;0\x1b\\");
    EXPECT_FALSE(pending_alert().has_value());

    // Set, removed 10 s later: nothing.
    feed("\x1b]9;4;1;50\x1b\\");
    {
        std::lock_guard lock(session_->mutex);
        ASSERT_TRUE(session_->progress_busy_since.has_value());
        session_->progress_busy_since = Clock::now() - std::chrono::seconds(10);
    }
    feed("\x1b]9;4;0\x1b\\");
    EXPECT_FALSE(pending_alert().has_value());
    {
        std::lock_guard lock(session_->mutex);
        EXPECT_FALSE(session_->progress_busy_since.has_value());
    }

    // Set, removed 20 s later: Done.
    feed("\x1b]9;4;1;50\x1b\\");
    {
        std::lock_guard lock(session_->mutex);
        session_->progress_busy_since = Clock::now() - std::chrono::seconds(20);
    }
    feed("\x1b]9;4;0\x1b\\");
    auto alert = pending_alert();
    ASSERT_TRUE(alert.has_value());
    EXPECT_EQ(alert->kind, AlertKind::Done);

    // An error report: Failed.
    cancel_pending_alerts(session_->id);
    feed("\x1b]9;4;2\x1b\\");
    alert = pending_alert();
    ASSERT_TRUE(alert.has_value());
    EXPECT_EQ(alert->kind, AlertKind::Failed);
}

}  // namespace
}  // namespace dera
