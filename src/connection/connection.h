// One accepted client: its id and its send queue of shared encoded frames, which the
// client's writer thread (server/connection_writer.h) drains onto the socket. Every
// thread that has something for the client appends to the queue; only the writer
// touches the socket. Sessions and the server both use it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_set>
#include <vector>

#include "files/transfer.h"
#include "proto/message.h"
#include "proto/shared_frame.h"

namespace dera {

// What a queued frame is, for the byte counters and for the in-place removals.
enum class QueueKind : uint8_t {
    Output = 0,         // program output of one session, shared by its clients
    SnapshotChunk = 1,  // one Snapshot message
    Info = 2,           // the foreground information of one session
    Other = 3,          // replies, errors, Exited, Resized and the rest
    Notepad = 4,        // one part of a session's notepad
    Rest = 5,           // what a send left of a frame: part of it is on the wire
};

// One queued frame, exactly as it goes on the wire (length word included).
struct QueueEntry {
    proto::SharedFrame frame;
    uint64_t len = 0;
    uint32_t session_id = 0;  // 0 for kinds Other and Rest
    QueueKind kind = QueueKind::Other;
    uint8_t notepad_part = 0;  // the part of a Notepad entry
    // Entries are numbered as they are queued; the queue holds them in that order.
    uint64_t seq = 0;
};

// The send queue under Connection::queue_mutex. While the mutex is free each counter
// is the sum of the lengths it covers, no stale session has Output queued, and a
// closed queue is empty with every counter 0.
struct SendQueue {
    std::deque<QueueEntry> entries;  // oldest first
    // Sessions whose Output was dropped for this client; it gets a snapshot instead.
    std::unordered_set<uint32_t> stale_sessions;
    uint64_t queued_bytes = 0;          // every entry
    uint64_t queued_output_bytes = 0;   // kind Output
    uint64_t queued_control_bytes = 0;  // kinds Info and Other
    uint64_t queued_notepad_bytes = 0;  // kind Notepad
    bool closed = false;                // never cleared once set
    // A batch taken off the queue is being sent (by the writer, or by the reader that
    // answers in its place): nobody else takes one until it is out.
    bool sending = false;
    uint64_t next_seq = 1;     // the number of the next entry queued
    uint64_t sending_seq = 0;  // the number of the first entry of the batch being sent
};

// Queued control messages beyond this close the connection.
inline constexpr uint64_t kControlQueueLimit = 16u << 20;
// Snapshots are queued in Snapshot messages of this many bytes (the last holds the rest).
inline constexpr size_t kSnapshotChunkBytes = 256 * 1024;
// The writer sends up to this many bytes per batch; a larger frame goes alone.
inline constexpr size_t kWriteBatchBytes = 256 * 1024;

struct Connection {
    Connection(uint64_t client_id, uint64_t client_output_limit)
        : id(client_id), output_limit(client_output_limit) {}

    const uint64_t id;
    std::mutex queue_mutex;
    SendQueue queue;  // guarded by queue_mutex
    // The most Output bytes that may be queued before a session is marked stale.
    const uint64_t output_limit;
    // The writer waits here, with queue_mutex.
    std::condition_variable writer_wake;
    // Notified whenever a batch is out and when the queue closes.
    std::condition_variable sent_wake;
    // Files in transit on this connection (the lock order is in server/server.h).
    FileTransfers transfers;
    // The queue's mark past the last FileDone queued; guarded by transfers.mutex, under
    // which every answer about a file is queued.
    uint64_t file_done_mark = 0;
};

// Encodes `message` and queues it: an Info (kind Info) replaces the queued Info of its
// session, a Notepad (kind Notepad) the queued Notepad of its session and part; anything
// else is kind Other. Dropped on a closed queue; a push that brings the control bytes
// past 16 MiB closes the queue.
//
// Notepad entries are not control bytes: a part holds up to 4 MiB, and a client that
// watches a few busy notepads would pass the bound with no fault of its own. As only
// the latest unsent revision of each part stays queued, they are bounded by the parts
// the client watches, and the client always ends with the latest revision.
//
// Gives the mark past the message (for wait_sent), 0 when it was dropped.
uint64_t client_queue_push(Connection& connection, const proto::Message& message);

// Queues an already encoded frame as kind Other, under the same control bound.
void enqueue_frame(Connection& connection, proto::SharedFrame frame);

// Queues an already encoded Notepad frame of the session's part, replacing the unsent
// one of the same part as client_queue_push does.
void enqueue_notepad_frame(Connection& connection, uint32_t session_id, uint8_t part,
                           proto::SharedFrame frame);

// Replaces whatever the client still has queued of the session's screen (its Output
// and earlier snapshot chunks) with `snapshot`, cut into Snapshot messages of 256 KiB;
// the session stops being stale for the client. The caller holds the session's mutex.
void queue_snapshot(Connection& connection, uint32_t session_id, std::span<const uint8_t> snapshot);

// The same with the snapshot's frames made already (proto::snapshot_frames_in_place,
// chunks of 256 KiB), shared by every client that gets them.
void queue_snapshot_frames(Connection& connection, uint32_t session_id,
                           std::span<const proto::SharedFrame> frames);

// Closes the queue for good: every entry is dropped, the counters are zeroed and the
// writer is woken to end. The stale set is left as it is.
void close_send_queue(Connection& connection);

// What happened to one Output frame offered to a client.
enum class OutputFate {
    Queued,       // appended
    MarkedStale,  // the client was over its limit: its Output of the session was dropped
    Skipped,      // closed queue, or the client is already stale for the session
};

// When a queued Output frame wakes the writer.
enum class WriterWake {
    Now,    // at once
    Later,  // the caller calls wake_writer once it has queued what it has
};

// The pump's step for one client: skips a closed queue or a stale session; appends
// the shared frame while the queued Output is at or below the output limit (tested
// before the frame is added); otherwise removes the session's queued Output and marks
// the session stale. Wakes the writer unless skipped; with WriterWake::Later a queued
// frame leaves that to the caller (marking stale still wakes it at once).
OutputFate queue_output(Connection& connection, uint32_t session_id,
                        const proto::SharedFrame& frame, WriterWake wake = WriterWake::Now);

// Wakes the writer for frames queued with WriterWake::Later.
void wake_writer(Connection& connection);

// Waits until every frame queued before `mark` (one that client_queue_push gave: the
// message it queued and all before it) is on the wire: none of them is still queued or
// in a batch being sent. False when the deadline passed first or the queue closed (its
// frames will never go).
bool wait_sent(Connection& connection, uint64_t mark,
               std::chrono::steady_clock::time_point deadline);

// Whether the session is in the client's stale set.
bool is_stale_for(Connection& connection, uint32_t session_id);
// Removes the session from the client's stale set.
void clear_stale(Connection& connection, uint32_t session_id);

// What one pass of the writer found on its queue: the queue closed, a batch of frames
// (in the caller's buffer), or, with the queue empty, the sessions it is stale for.
struct WriterPass {
    bool closed = false;
    std::vector<uint32_t> stale_sessions;
};

// Waits until the queue is closed or has something for the writer, then takes it: a
// batch of whole frames, oldest first, of at most 256 KiB (the first frame is always
// taken, so a larger one goes alone) into `batch` (cleared first), shared as they are
// queued, for one gathering send; or, when the queue is empty, a copy of the stale set
// (the set itself is left as it is). While another batch is being sent (`sending`) it
// waits; taking a batch marks it as being sent until end_batch_send.
WriterPass take_writer_pass(Connection& connection, std::vector<proto::SharedFrame>& batch);

// Takes a batch as take_writer_pass does, but only when the queue is open, holds
// frames and no other batch is being sent; never waits. A batch taken is marked as
// being sent.
enum class BatchTaken { Taken, None, Closed };
BatchTaken take_batch_if_idle(Connection& connection, std::vector<proto::SharedFrame>& batch);

// The batch taken last is out: another may be taken. With `unsent` the send stopped
// part way: those frames (the first of them from `offset` on) go back to the front of
// the queue, in order and ahead of anything queued meanwhile, as kind Rest (counted
// in queued_bytes alone, never dropped or replaced: part of the frame is on the wire),
// and the writer is woken to send them.
void end_batch_send(Connection& connection, std::span<const proto::SharedFrame> unsent = {},
                    size_t offset = 0);

}  // namespace dera
