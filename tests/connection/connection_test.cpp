/*
 * Tests the per-connection send queue: producers add entries under queue_mutex and consumers take
 * them out in batches. Entries are tagged with a kind and a session. Counters track all bytes,
 * Output bytes, control bytes and notepad bytes. Output past the connection's limit drops that
 * session's Output and marks it stale. Control bytes past kControlQueueLimit close the queue. Info
 * and Notepad entries replace earlier unsent ones, and a snapshot replaces its session's Output.
 * One batch may be out at a time; what a send leaves unsent goes back in front, and wait_sent
 * follows a pushed message until it has gone out.
 */
#include "connection/connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "proto/shared_frame.h"
#include "queue_support.h"

namespace dera {
namespace {

using test_support::Counters;
using test_support::counters;
using test_support::decode_frames;
using test_support::EntryTag;
using test_support::frame_of_size;
using test_support::queued_tags;
using test_support::take_writer_pass;

// An 8 MiB Output limit, so tests that are not about the limit never reach it.
constexpr uint64_t kLimit = 8u << 20;

// Encodes n copies of fill as one Output frame. The 13-byte header makes 600 bytes of data a
// 613-byte frame, so 50, 60 and 70 become 63, 73 and 83.
proto::SharedFrame output_frame(uint32_t session, size_t n, uint8_t fill = 'x') {
    std::vector<uint8_t> data(n, fill);
    return proto::encode_output_frame(session, data);
}

// The queue is checked before each pass, so no pass is ever taken on an empty queue. Each pass
// replaces the contents of batch, so it is appended before the next one.
std::vector<uint8_t> drain_all(Connection& connection) {
    std::vector<uint8_t> all, batch;
    while (!queued_tags(connection).empty()) {
        take_writer_pass(connection, batch);
        all.insert(all.end(), batch.begin(), batch.end());
    }
    return all;
}

// Messages with no kind of their own are tagged Other with session 0. Their encoded size counts in
// both all and control, and draining returns them in push order and brings every counter back to
// zero.
TEST(ClientQueuePush, OtherMessagesCountAsControlBytes) {
    Connection c(1, kLimit);
    client_queue_push(c, proto::Pong{7});
    client_queue_push(c, proto::Exited{3, 768});
    const uint64_t pong = proto::encode_message(proto::Pong{7}).size();
    const uint64_t exited = proto::encode_message(proto::Exited{3, 768}).size();
    EXPECT_EQ(counters(c), (Counters{pong + exited, 0, pong + exited}));
    EXPECT_EQ(queued_tags(c),
              (std::vector<EntryTag>{{QueueKind::Other, 0}, {QueueKind::Other, 0}}));

    const auto messages = decode_frames(drain_all(c));
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], proto::Message(proto::Pong{7}));
    EXPECT_EQ(messages[1], proto::Message(proto::Exited{3, 768}));
    EXPECT_EQ(counters(c), (Counters{}));
}

// The second Info for session 3 removes the first and is queued at the back, after Info 4. The
// counters then hold only the new encoding's size.
TEST(ClientQueuePush, NewerInfoReplacesTheQueuedInfoOfItsSessionAtTheBack) {
    Connection c(1, kLimit);
    client_queue_push(c, proto::Info{3, "old", "/", "sh", false, false});
    client_queue_push(c, proto::Pong{1});
    client_queue_push(c, proto::Info{4, "four", "/", "sh", false, false});
    client_queue_push(c, proto::Info{3, "new", "/tmp", "vim", true, false});

    EXPECT_EQ(
        queued_tags(c),
        (std::vector<EntryTag>{{QueueKind::Other, 0}, {QueueKind::Info, 4}, {QueueKind::Info, 3}}));
    const uint64_t expected =
        proto::encode_message(proto::Pong{1}).size() +
        proto::encode_message(proto::Info{4, "four", "/", "sh"}).size() +
        proto::encode_message(proto::Info{3, "new", "/tmp", "vim", true}).size();
    EXPECT_EQ(counters(c), (Counters{expected, 0, expected}));

    const auto messages = decode_frames(drain_all(c));
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(std::get<proto::Info>(messages[2]).title, "new");
}

// Replacement is keyed on session and part together: (1,1) and (2,0) stay in place. The frame from
// enqueue_notepad_frame for (1,0) replaces the pushed Notepad for (1,0) just as another push
// would. Notepad bytes count in all and notepad, never in control; only the Pong counts in
// control.
TEST(ClientQueuePush, NewerNotepadReplacesTheUnsentOneOfItsSessionAndPartAtTheBack) {
    Connection c(1, kLimit);
    const auto notepad = [](uint32_t id, uint8_t part, uint64_t rev, std::string data) {
        return proto::Notepad{id, part, rev, std::vector<uint8_t>(data.begin(), data.end())};
    };
    client_queue_push(c, notepad(1, 0, 1, "first"));
    client_queue_push(c, notepad(1, 1, 1, "other part"));
    client_queue_push(c, proto::Pong{1});
    client_queue_push(c, notepad(2, 0, 1, "other session"));
    // The shared frame of an accepted update replaces the same way.
    const std::vector<uint8_t> latest{'n', 'e', 'w'};
    enqueue_notepad_frame(c, 1, 0, proto::encode_notepad_frame(1, 0, 2, latest));

    const std::vector<proto::Message> expected{notepad(1, 1, 1, "other part"), proto::Pong{1},
                                               notepad(2, 0, 1, "other session"),
                                               notepad(1, 0, 2, "new")};
    uint64_t notepad_bytes = 0;
    for (const auto& m : expected) {
        if (std::holds_alternative<proto::Notepad>(m)) notepad_bytes += encode_message(m).size();
    }
    const uint64_t pong = proto::encode_message(proto::Pong{1}).size();
    EXPECT_EQ(counters(c), (Counters{pong + notepad_bytes, 0, pong, notepad_bytes}));
    EXPECT_EQ(decode_frames(drain_all(c)), expected);
    EXPECT_EQ(counters(c), (Counters{}));
}

// A client watching several busy notepads of 4 MiB parts holds far more than the control
// bound in notepad frames: it stays connected and ends with every part's latest revision.
TEST(ClientQueuePush, BusyNotepadsNeverCloseTheQueue) {
    // Thirty frames go in (3 revisions × 5 sessions × 2 parts), but replacement leaves one per
    // session and part. That is 10 × (4'194'304 + 22) = 41'943'260 bytes, well past the control
    // bound.
    Connection c(1, kLimit);
    const std::vector<uint8_t> part(4u << 20, 'p');
    for (uint64_t rev = 1; rev <= 3; ++rev) {
        for (uint32_t id = 1; id <= 5; ++id) {
            for (uint8_t p = 0; p < 2; ++p) {
                enqueue_notepad_frame(c, id, p, proto::encode_notepad_frame(id, p, rev, part));
            }
        }
    }
    client_queue_push(c, proto::Pong{1});
    ASSERT_FALSE(c.queue.closed);
    // 22 bytes of notepad header per frame, on top of the 4 MiB part.
    EXPECT_EQ(counters(c).notepad, 10 * (part.size() + 22));
    EXPECT_GT(counters(c).notepad, kControlQueueLimit);

    const auto messages = decode_frames(drain_all(c));
    // Ten notepads, each at revision 3, then the Pong that came after them.
    ASSERT_EQ(messages.size(), 11u);
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(std::get<proto::Notepad>(messages[i]).rev, 3u);
    EXPECT_EQ(counters(c), (Counters{}));
}

TEST(ControlBound, ExactlySixteenMebibytesKeepsTheQueueOneMoreByteClosesIt) {
    Connection c(1, kLimit);
    // Raw frames count toward control. Reaching kControlQueueLimit exactly, in two steps, is still
    // allowed.
    enqueue_frame(c, frame_of_size(kControlQueueLimit - 100));
    enqueue_frame(c, frame_of_size(100));
    EXPECT_EQ(counters(c).control, kControlQueueLimit);
    EXPECT_FALSE(c.queue.closed);

    // One byte past the bound closes the queue, and closing empties both the entries and every
    // counter.
    enqueue_frame(c, frame_of_size(1));
    EXPECT_TRUE(c.queue.closed);
    EXPECT_TRUE(queued_tags(c).empty());
    EXPECT_EQ(counters(c), (Counters{}));
}

TEST(ControlBound, PushedMessagesCloseTheQueueToo) {
    Connection c(1, kLimit);
    // Snapshot chunks and Output never count against the control bound.
    queue_snapshot(c, 1, std::vector<uint8_t>(kControlQueueLimit + 1, 'a'));
    // The 1000-byte Output stays under kLimit, so it is queued, but like the oversized snapshot it
    // adds nothing to control.
    ASSERT_EQ(queue_output(c, 2, output_frame(2, 1000)), OutputFate::Queued);
    EXPECT_FALSE(c.queue.closed);

    const std::string big(1u << 20, 'e');
    // Each Error carries 1 MiB of text plus its header. Sixteen of them pass the 16 MiB bound, so
    // the queue is closed by the sixteenth push at the latest, and the counters of the snapshot
    // and Output are cleared too.
    for (int i = 0; i < 16 && !c.queue.closed; ++i) client_queue_push(c, proto::Error{0, 1, big});
    EXPECT_TRUE(c.queue.closed);
    EXPECT_EQ(counters(c), (Counters{}));
}

TEST(CloseSendQueue, EveryLaterOperationIsANoOp) {
    Connection c(1, kLimit);
    client_queue_push(c, proto::Pong{1});
    client_queue_push(c, proto::Notepad{5, 0, 1, {}});
    ASSERT_EQ(queue_output(c, 5, output_frame(5, 10)), OutputFate::Queued);
    {
        std::lock_guard lock(c.queue_mutex);
        c.queue.stale_sessions.insert(9);
    }
    // Closing clears every kind of entry and every counter.
    close_send_queue(c);
    EXPECT_EQ(counters(c), (Counters{}));
    EXPECT_TRUE(queued_tags(c).empty());
    EXPECT_TRUE(is_stale_for(c, 9));  // the stale set is left as it is

    client_queue_push(c, proto::Pong{2});
    client_queue_push(c, proto::Info{5, "t", "/", "sh"});
    enqueue_frame(c, frame_of_size(10));
    enqueue_notepad_frame(c, 5, 0, proto::encode_notepad_frame(5, 0, 2, {}));
    queue_snapshot(c, 5, std::vector<uint8_t>(10, 's'));
    // Output to a closed queue is reported as Skipped, not Queued.
    EXPECT_EQ(queue_output(c, 5, output_frame(5, 10)), OutputFate::Skipped);
    EXPECT_TRUE(queued_tags(c).empty());
    EXPECT_EQ(counters(c), (Counters{}));

    std::vector<uint8_t> batch{1, 2, 3};
    // Even a pass on a closed queue clears the batch it is given: {1, 2, 3} comes back empty.
    EXPECT_TRUE(take_writer_pass(c, batch).closed);
    EXPECT_TRUE(batch.empty());
}

struct ChunkCase {
    size_t snapshot_bytes;
    std::vector<size_t> chunk_sizes;
};

// Chunks hold at most 262'144 bytes. An empty snapshot still yields one empty chunk with first and
// last both set, and 262'145 bytes split into 262'144 and 1.
TEST(QueueSnapshot, CutsIntoChunksOf256KiBWithFirstAndLastFlags) {
    const std::vector<ChunkCase> cases = {
        {0, {0}},
        {1, {1}},
        {262'144, {262'144}},
        {262'145, {262'144, 1}},
        {3 * 262'144 + 5, {262'144, 262'144, 262'144, 5}},
    };
    for (const ChunkCase& tc : cases) {
        SCOPED_TRACE(tc.snapshot_bytes);
        Connection c(1, kLimit);
        std::vector<uint8_t> snapshot(tc.snapshot_bytes);
        // The i * 7 byte pattern makes a chunk reordered or dropped show up in the joined bytes.
        for (size_t i = 0; i < snapshot.size(); ++i) snapshot[i] = static_cast<uint8_t>(i * 7);
        queue_snapshot(c, 6, snapshot);

        const Counters queued = counters(c);
        // Snapshot chunks are counted only in all, neither as Output nor as control.
        EXPECT_EQ(queued.output, 0u);
        EXPECT_EQ(queued.control, 0u);

        const auto messages = decode_frames(drain_all(c));
        ASSERT_EQ(messages.size(), tc.chunk_sizes.size());
        std::vector<uint8_t> joined;
        for (size_t i = 0; i < messages.size(); ++i) {
            const auto& chunk = std::get<proto::Snapshot>(messages[i]);
            EXPECT_EQ(chunk.id, 6u);
            EXPECT_EQ(chunk.first, i == 0);
            EXPECT_EQ(chunk.last, i + 1 == messages.size());
            EXPECT_EQ(chunk.chunk.size(), tc.chunk_sizes[i]);
            joined.insert(joined.end(), chunk.chunk.begin(), chunk.chunk.end());
        }
        EXPECT_EQ(joined, snapshot);
        EXPECT_EQ(counters(c), (Counters{}));
    }
}

TEST(QueueSnapshot, ReplacesTheSessionsOutputAndEarlierSnapshotKeepingOthersInOrder) {
    Connection c(1, kLimit);
    ASSERT_EQ(queue_output(c, 1, output_frame(1, 100)), OutputFate::Queued);
    ASSERT_EQ(queue_output(c, 2, output_frame(2, 100)), OutputFate::Queued);
    queue_snapshot(c, 1, std::vector<uint8_t>(10, 'a'));
    client_queue_push(c, proto::Info{1, "t", "/", "sh"});
    ASSERT_EQ(queue_output(c, 1, output_frame(1, 50)), OutputFate::Queued);
    ASSERT_EQ(queue_output(c, 2, output_frame(2, 50)), OutputFate::Queued);
    {
        std::lock_guard lock(c.queue_mutex);
        c.queue.stale_sessions.insert(1);
    }

    // Session 1's Output (100 and 50 bytes) and its earlier chunk leave the queue, and its stale
    // mark is cleared. The new chunk goes to the back; Info 1 and session 2's Output keep their
    // places.
    queue_snapshot(c, 1, std::vector<uint8_t>(20, 'b'));

    EXPECT_FALSE(is_stale_for(c, 1));
    EXPECT_EQ(queued_tags(c), (std::vector<EntryTag>{{QueueKind::Output, 2},
                                                     {QueueKind::Info, 1},
                                                     {QueueKind::Output, 2},
                                                     {QueueKind::SnapshotChunk, 1}}));
    const uint64_t out2 = output_frame(2, 100).size() + output_frame(2, 50).size();
    const uint64_t info = proto::encode_message(proto::Info{1, "t", "/", "sh"}).size();
    const uint64_t snap =
        proto::encode_message(proto::Snapshot{1, true, true, std::vector<uint8_t>(20, 'b')}).size();
    // The snapshot adds to all only; Output holds session 2's two frames and control holds the
    // Info.
    EXPECT_EQ(counters(c), (Counters{out2 + info + snap, out2, info}));
}

// The limit is checked against the bytes already queued: 0 and then 613 are both within 1000. Both
// frames are accepted, leaving 1226 queued.
TEST(QueueOutput, LimitIsTestedBeforeTheFrameIsAdded) {
    Connection c(1, 1000);
    const auto frame = output_frame(1, 600);                   // 613 bytes
    EXPECT_EQ(queue_output(c, 1, frame), OutputFate::Queued);  // 0 <= 1000
    EXPECT_EQ(queue_output(c, 1, frame), OutputFate::Queued);  // 613 <= 1000
    EXPECT_EQ(counters(c).output, 2 * frame.size());           // past the limit by a frame
    // One frame is shared, not copied.
    EXPECT_EQ(frame.use_count(), 3);
}

// Session 2's 113-byte frame and session 1's 613-byte frame make 726 queued Output; the Pong
// counts as control, not Output. The third frame is accepted at 726, which brings the total to
// 1339.
TEST(QueueOutput, OverTheLimitDropsOnlyThatSessionsOutputAndMarksItStale) {
    Connection c(1, 1000);
    const auto a = output_frame(1, 600);
    const auto b = output_frame(2, 100);
    ASSERT_EQ(queue_output(c, 2, b), OutputFate::Queued);
    ASSERT_EQ(queue_output(c, 1, a), OutputFate::Queued);
    client_queue_push(c, proto::Pong{3});
    ASSERT_EQ(queue_output(c, 1, a), OutputFate::Queued);  // 726 <= 1000

    // At 1339 every queued Output frame of session 1 is removed, and the session is marked stale.
    EXPECT_EQ(queue_output(c, 1, a), OutputFate::MarkedStale);  // 1339 > 1000
    EXPECT_TRUE(is_stale_for(c, 1));
    EXPECT_EQ(queued_tags(c),
              (std::vector<EntryTag>{{QueueKind::Output, 2}, {QueueKind::Other, 0}}));
    const uint64_t pong = proto::encode_message(proto::Pong{3}).size();
    EXPECT_EQ(counters(c), (Counters{b.size() + pong, b.size(), pong}));

    // No more Output of the stale session; the other session's still flows.
    EXPECT_EQ(queue_output(c, 1, a), OutputFate::Skipped);
    EXPECT_EQ(queue_output(c, 2, b), OutputFate::Queued);
    // Only the test's copy of a is left, so the queue kept no reference to the dropped frames.
    EXPECT_EQ(a.use_count(), 1);
}

TEST(QueueOutput, OtherSessionsOutputCountsTowardTheLimit) {
    Connection c(1, 1000);
    const auto big = output_frame(2, 1200);
    ASSERT_EQ(queue_output(c, 2, big), OutputFate::Queued);
    // Session 2's 1213 queued bytes count against the connection as a whole, so session 1's first
    // frame is refused and session 1 is the one marked stale.
    EXPECT_EQ(queue_output(c, 1, output_frame(1, 10)), OutputFate::MarkedStale);
    EXPECT_EQ(queued_tags(c), (std::vector<EntryTag>{{QueueKind::Output, 2}}));
}

// Frames join a batch while its total stays within 256 KiB. A larger frame goes out on its own.
// 100 + 100 + 56 KiB is exactly 256 KiB and fits, while 200 + 200 KiB does not.
TEST(TakeWriterPass, BatchesUpTo256KiBAndALargerFrameGoesAlone) {
    struct Case {
        std::string name;
        std::vector<size_t> frames;
        std::vector<size_t> batches;  // bytes of each batch in turn
    };
    const std::vector<Case> cases = {
        {"large frame first", {300 * 1024, 10, 20}, {300 * 1024, 30}},
        {"two 200 KiB frames", {200 * 1024, 200 * 1024}, {200 * 1024, 200 * 1024}},
        {"small frames fill a batch", {100 * 1024, 100 * 1024, 56 * 1024, 1}, {256 * 1024, 1}},
        {"large frame behind small ones", {10, 300 * 1024}, {10, 300 * 1024}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Connection c(1, kLimit);
        for (size_t len : tc.frames) enqueue_frame(c, frame_of_size(len));
        std::vector<uint8_t> batch;
        for (size_t expected : tc.batches) {
            const WriterPass pass = take_writer_pass(c, batch);
            EXPECT_FALSE(pass.closed);
            EXPECT_TRUE(pass.stale_sessions.empty());
            EXPECT_EQ(batch.size(), expected);
        }
        EXPECT_EQ(counters(c), (Counters{}));
    }
}

TEST(TakeWriterPass, TakesEachKindOffItsOwnCounter) {
    Connection c(1, kLimit);
    queue_snapshot(c, 1, std::vector<uint8_t>(300 * 1024, 's'));  // two chunks
    ASSERT_EQ(queue_output(c, 1, output_frame(1, 10)), OutputFate::Queued);
    client_queue_push(c, proto::Pong{1});
    const Counters before = counters(c);

    std::vector<uint8_t> batch;
    // A chunk of 256 KiB plus its header is larger than a batch, so it goes alone and is taken off
    // all only.
    take_writer_pass(c, batch);  // the first chunk alone: 256 KiB plus its header
    const Counters after_chunk = counters(c);
    EXPECT_EQ(after_chunk.all, before.all - batch.size());
    EXPECT_EQ(after_chunk.output, before.output);
    EXPECT_EQ(after_chunk.control, before.control);

    // The remaining 44 KiB chunk, the Output and the Pong fit in one batch and come out in queue
    // order.
    take_writer_pass(c, batch);  // the rest fits one batch
    EXPECT_EQ(counters(c), (Counters{}));
    const auto messages = decode_frames(batch);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<proto::Snapshot>(messages[0]));
    EXPECT_TRUE(std::holds_alternative<proto::Output>(messages[1]));
    EXPECT_TRUE(std::holds_alternative<proto::Pong>(messages[2]));
}

TEST(TakeWriterPass, WithAnEmptyQueueHandsOutTheStaleSessionsAndKeepsThem) {
    Connection c(1, 10);
    // With a limit of 10, the first 33-byte frame is accepted at 0. The second is refused, which
    // removes the first and leaves only the Pong.
    ASSERT_EQ(queue_output(c, 4, output_frame(4, 20)), OutputFate::Queued);
    ASSERT_EQ(queue_output(c, 4, output_frame(4, 20)), OutputFate::MarkedStale);
    client_queue_push(c, proto::Pong{1});

    std::vector<uint8_t> batch;
    WriterPass pass = take_writer_pass(c, batch);  // the queue first, stale sessions after
    EXPECT_TRUE(pass.stale_sessions.empty());
    EXPECT_FALSE(batch.empty());

    // Only once the queue is empty does a pass hand out the stale sessions. They stay marked
    // afterwards.
    pass = take_writer_pass(c, batch);
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(pass.stale_sessions, std::vector<uint32_t>{4});
    EXPECT_TRUE(is_stale_for(c, 4));
}

// The reader answering in the writer's place and the writer take batches in turn:
// while one is being sent, nobody takes another.
TEST(BatchSending, ABatchBeingSentHoldsBackTheNext) {
    // take_batch_if_idle returns None while a batch is out or when nothing is queued, Taken
    // otherwise, and Closed once the queue is closed. Each batch is a vector of shared frames, and
    // end_batch_send marks the batch out as sent.
    Connection c(1, kLimit);
    std::vector<proto::SharedFrame> writer_batch, reader_batch;
    client_queue_push(c, proto::Pong{1});
    EXPECT_EQ(take_batch_if_idle(c, reader_batch), BatchTaken::Taken);
    ASSERT_EQ(reader_batch.size(), 1u);

    client_queue_push(c, proto::Pong{2});
    EXPECT_EQ(take_batch_if_idle(c, writer_batch), BatchTaken::None);  // Pong 1 still going
    end_batch_send(c);
    EXPECT_EQ(take_batch_if_idle(c, writer_batch), BatchTaken::Taken);
    EXPECT_EQ(decode_frames(writer_batch.front().bytes()),
              std::vector<proto::Message>{proto::Pong{2}});
    EXPECT_EQ(take_batch_if_idle(c, reader_batch), BatchTaken::None);  // nothing left
    end_batch_send(c);

    // the writer's own pass waits in the same way: it takes nothing while a batch is out
    client_queue_push(c, proto::Pong{3});
    EXPECT_EQ(take_batch_if_idle(c, reader_batch), BatchTaken::Taken);
    client_queue_push(c, proto::Pong{4});
    // take_writer_pass blocks rather than returning while the reader's batch is out. The 20 ms
    // sleep gives the thread time to reach that wait before the queue is checked.
    std::thread writer([&c, &writer_batch] { take_writer_pass(c, writer_batch); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        std::lock_guard lock(c.queue_mutex);
        EXPECT_EQ(c.queue.entries.size(), 1u);  // Pong 4 not taken
    }
    end_batch_send(c);  // wakes the writer
    writer.join();
    EXPECT_EQ(decode_frames(writer_batch.front().bytes()),
              std::vector<proto::Message>{proto::Pong{4}});

    close_send_queue(c);
    EXPECT_EQ(take_batch_if_idle(c, reader_batch), BatchTaken::Closed);
}

// What a send left unsent goes back in front of what was queued meanwhile, in order,
// counted in the bytes queued alone and never dropped: part of its first frame is on
// the wire.
TEST(BatchSending, WhatASendLeftGoesBackInFrontAndStays) {
    // With a limit of 100, Pong 1 and Output frames of 63 and 73 bytes are queued; the 73-byte
    // frame is accepted because only 63 bytes precede it. All three leave in one batch.
    Connection c(1, 100);
    client_queue_push(c, proto::Pong{1});
    ASSERT_EQ(queue_output(c, 5, output_frame(5, 50)), OutputFate::Queued);
    ASSERT_EQ(queue_output(c, 5, output_frame(5, 60)), OutputFate::Queued);
    std::vector<proto::SharedFrame> batch;
    ASSERT_EQ(take_batch_if_idle(c, batch), BatchTaken::Taken);
    ASSERT_EQ(batch.size(), 3u);

    // Once taken, the batch no longer counts as queued Output, so the new 83-byte frame is
    // accepted at 0.
    ASSERT_EQ(queue_output(c, 5, output_frame(5, 70)), OutputFate::Queued);  // meanwhile
    const size_t sent_of_second = 10;
    // The span names the frames not wholly sent, and 10 bytes of the first of them already went
    // out. (63 − 10) + 73 = 126 bytes return as Rest entries, counted in all but never as Output
    // or control.
    end_batch_send(c, std::span(batch).subspan(1), sent_of_second);
    const uint64_t left = batch[1].size() - sent_of_second + batch[2].size();
    EXPECT_EQ(queued_tags(c),
              (std::vector<EntryTag>{
                  {QueueKind::Rest, 0}, {QueueKind::Rest, 0}, {QueueKind::Output, 5}}));
    const uint64_t meanwhile = output_frame(5, 70).size();
    EXPECT_EQ(counters(c), (Counters{left + meanwhile, meanwhile, 0, 0}));

    // A snapshot replaces the session's queued output, not what is owed of a frame.
    const std::vector<uint8_t> snapshot(30, 's');
    // The Rest entries stay. Only the 83-byte Output queued in the meantime is replaced.
    queue_snapshot(c, 5, snapshot);
    EXPECT_EQ(queued_tags(c),
              (std::vector<EntryTag>{
                  {QueueKind::Rest, 0}, {QueueKind::Rest, 0}, {QueueKind::SnapshotChunk, 5}}));

    // Taken again, the bytes run on from where the send stopped.
    std::vector<uint8_t> sent(batch[0].begin(), batch[0].end());
    sent.insert(sent.end(), batch[1].begin(), batch[1].begin() + sent_of_second);
    std::vector<uint8_t> rest;
    ASSERT_EQ(take_writer_pass(c, rest).closed, false);
    sent.insert(sent.end(), rest.begin(), rest.end());
    const auto messages = decode_frames(sent);
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0], proto::Message(proto::Pong{1}));
    EXPECT_EQ(std::get<proto::Output>(messages[1]).data.size(), 50u);
    EXPECT_EQ(std::get<proto::Output>(messages[2]).data.size(), 60u);
    EXPECT_TRUE(std::holds_alternative<proto::Snapshot>(messages[3]));
    EXPECT_EQ(counters(c), (Counters{}));
}

// A message counts as sent once it and everything queued before it have left the queue
// in batches that went out; a batch still out, or what a send left of it, holds the
// wait. Messages queued after it, or an Info replaced before it, do not.
TEST(WaitSent, WaitsForTheMessageAndAllBeforeItToBeOnTheWire) {
    // client_queue_push returns a nonzero mark while the queue is open. wait_sent takes a mark and
    // a deadline and returns whether that message and everything queued before it have gone out.
    Connection c(1, 100);
    const auto now = [] { return std::chrono::steady_clock::now(); };
    ASSERT_EQ(queue_output(c, 5, output_frame(5, 50)), OutputFate::Queued);
    client_queue_push(c, proto::Info{5, "old title", "", "", false, false});
    const uint64_t mark = client_queue_push(c, proto::FileDone{3, true, "/x"});
    ASSERT_NE(mark, 0u);
    // The old Info, queued before the FileDone, is removed and the new one is queued after it. So
    // the batch holds the Output, the FileDone and the new Info, and the wait does not depend on
    // the old Info.
    client_queue_push(c, proto::Info{5, "new title", "", "", false, false});  // replaces
    EXPECT_FALSE(wait_sent(c, mark, now()));

    std::vector<proto::SharedFrame> batch;
    ASSERT_EQ(take_batch_if_idle(c, batch), BatchTaken::Taken);  // everything, at once
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_FALSE(wait_sent(c, mark, now()));            // still being sent
    // The Output went out whole. Three bytes of the FileDone went out, and the rest of it, with
    // the Info, goes back in front.
    end_batch_send(c, std::span(batch).subspan(1), 3);  // FileDone not wholly out
    EXPECT_FALSE(wait_sent(c, mark, now()));
    ASSERT_EQ(take_batch_if_idle(c, batch), BatchTaken::Taken);
    ASSERT_EQ(batch.size(), 2u);  // the rest of the FileDone, and the Info after it
    EXPECT_FALSE(wait_sent(c, mark, now()));
    end_batch_send(c);
    EXPECT_TRUE(wait_sent(c, mark, now()));
    const uint64_t later = client_queue_push(c, proto::Pong{9});
    EXPECT_TRUE(wait_sent(c, mark, now()));  // what came after is not waited for

    // A waiter is woken by the batch that takes its message out.
    std::thread waiter([&] { EXPECT_TRUE(wait_sent(c, later, now() + std::chrono::seconds(20))); });
    // This batch takes Pong 9 out, and ending it wakes the waiting thread well before its 20 s
    // deadline.
    ASSERT_EQ(take_batch_if_idle(c, batch), BatchTaken::Taken);
    end_batch_send(c);
    waiter.join();

    // A closed queue sends nothing more.
    const uint64_t never = client_queue_push(c, proto::Pong{10});
    close_send_queue(c);
    // A mark the closed queue will never send makes the wait return false.
    EXPECT_FALSE(wait_sent(c, never, now() + std::chrono::seconds(20)));
    // A push to a closed queue returns mark 0.
    EXPECT_EQ(client_queue_push(c, proto::Pong{11}), 0u);
}

}  // namespace
}  // namespace dera
