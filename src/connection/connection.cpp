#include "connection/connection.h"

#include <algorithm>
#include <utility>

namespace dera {

namespace {

proto::SharedFrame encode_shared(const proto::Message& message) {
    return proto::SharedFrame::adopt(proto::encode_message(message));
}

// The counter of the kind besides queued_bytes; none for snapshot chunks and rests.
uint64_t* kind_counter(SendQueue& queue, QueueKind kind) {
    switch (kind) {
        case QueueKind::Output:
            return &queue.queued_output_bytes;
        case QueueKind::Info:
        case QueueKind::Other:
            return &queue.queued_control_bytes;
        case QueueKind::Notepad:
            return &queue.queued_notepad_bytes;
        case QueueKind::SnapshotChunk:
        case QueueKind::Rest:
            break;
    }
    return nullptr;
}

void uncount(SendQueue& queue, const QueueEntry& entry) {
    queue.queued_bytes -= entry.len;
    if (uint64_t* counter = kind_counter(queue, entry.kind)) *counter -= entry.len;
}

// Removes, in place and keeping the order of the rest, every entry `drop` picks, and
// takes their lengths off the counters.
template <typename Pred>
void remove_entries(SendQueue& queue, Pred drop) {
    for (const QueueEntry& entry : queue.entries) {
        if (drop(entry)) uncount(queue, entry);
    }
    std::erase_if(queue.entries, drop);
}

// Appends an entry under the next number; the counters are the caller's.
void push_numbered(SendQueue& queue, QueueEntry entry) {
    entry.seq = queue.next_seq++;
    queue.entries.push_back(std::move(entry));
}

// The number of the oldest entry not yet wholly sent.
uint64_t oldest_unsent(const SendQueue& queue) {
    if (queue.sending) return queue.sending_seq;
    return queue.entries.empty() ? queue.next_seq : queue.entries.front().seq;
}

void close_locked(Connection& connection) {
    SendQueue& queue = connection.queue;
    queue.closed = true;
    queue.entries.clear();
    queue.queued_bytes = 0;
    queue.queued_output_bytes = 0;
    queue.queued_control_bytes = 0;
    queue.queued_notepad_bytes = 0;
    connection.writer_wake.notify_all();
    connection.sent_wake.notify_all();
}

// Appends a control entry (kind Info or Other) and applies the 16 MiB bound; the mark
// past it, or 0 when the bound closed the queue.
uint64_t append_control_locked(Connection& connection, QueueEntry entry) {
    SendQueue& queue = connection.queue;
    queue.queued_bytes += entry.len;
    queue.queued_control_bytes += entry.len;
    push_numbered(queue, std::move(entry));
    if (queue.queued_control_bytes <= kControlQueueLimit) {
        connection.writer_wake.notify_one();
        return queue.next_seq;
    }
    close_locked(connection);
    return 0;
}

// Appends a Notepad entry in place of the unsent one of the same session and part; the
// mark past it.
uint64_t append_notepad_locked(Connection& connection, QueueEntry entry) {
    SendQueue& queue = connection.queue;
    remove_entries(queue, [&entry](const QueueEntry& e) {
        return e.kind == QueueKind::Notepad && e.session_id == entry.session_id &&
               e.notepad_part == entry.notepad_part;
    });
    queue.queued_bytes += entry.len;
    queue.queued_notepad_bytes += entry.len;
    push_numbered(queue, std::move(entry));
    connection.writer_wake.notify_one();
    return queue.next_seq;
}

}  // namespace

uint64_t client_queue_push(Connection& connection, const proto::Message& message) {
    std::lock_guard lock(connection.queue_mutex);
    SendQueue& queue = connection.queue;
    if (queue.closed) return 0;

    if (const auto* notepad = std::get_if<proto::Notepad>(&message)) {
        proto::SharedFrame frame = encode_shared(message);
        const uint64_t len = frame.size();
        return append_notepad_locked(connection, QueueEntry{std::move(frame), len, notepad->id,
                                                            QueueKind::Notepad, notepad->part});
    }
    QueueEntry entry;
    if (const auto* info = std::get_if<proto::Info>(&message)) {
        // A newer Info never waits behind an older one of the same session.
        const uint32_t id = info->id;
        remove_entries(queue, [id](const QueueEntry& e) {
            return e.kind == QueueKind::Info && e.session_id == id;
        });
        entry.kind = QueueKind::Info;
        entry.session_id = id;
    }
    entry.frame = encode_shared(message);
    entry.len = entry.frame.size();
    return append_control_locked(connection, std::move(entry));
}

void enqueue_frame(Connection& connection, proto::SharedFrame frame) {
    std::lock_guard lock(connection.queue_mutex);
    if (connection.queue.closed) return;
    const uint64_t len = frame.size();
    append_control_locked(connection, QueueEntry{std::move(frame), len, 0, QueueKind::Other});
}

void enqueue_notepad_frame(Connection& connection, uint32_t session_id, uint8_t part,
                           proto::SharedFrame frame) {
    std::lock_guard lock(connection.queue_mutex);
    if (connection.queue.closed) return;
    const uint64_t len = frame.size();
    append_notepad_locked(connection,
                          QueueEntry{std::move(frame), len, session_id, QueueKind::Notepad, part});
}

void queue_snapshot(Connection& connection, uint32_t session_id,
                    std::span<const uint8_t> snapshot) {
    const size_t chunks =
        std::max<size_t>(1, (snapshot.size() + kSnapshotChunkBytes - 1) / kSnapshotChunkBytes);
    std::vector<proto::SharedFrame> frames;
    frames.reserve(chunks);
    for (size_t i = 0; i < chunks; ++i) {
        const size_t start = i * kSnapshotChunkBytes;
        const size_t len = std::min(kSnapshotChunkBytes, snapshot.size() - start);
        frames.push_back(proto::encode_snapshot_frame(session_id, i == 0, i + 1 == chunks,
                                                      snapshot.subspan(start, len)));
    }
    queue_snapshot_frames(connection, session_id, frames);
}

void queue_snapshot_frames(Connection& connection, uint32_t session_id,
                           std::span<const proto::SharedFrame> frames) {
    std::lock_guard lock(connection.queue_mutex);
    SendQueue& queue = connection.queue;
    if (queue.closed) return;

    queue.stale_sessions.erase(session_id);
    remove_entries(queue, [session_id](const QueueEntry& e) {
        return e.session_id == session_id &&
               (e.kind == QueueKind::Output || e.kind == QueueKind::SnapshotChunk);
    });
    for (const proto::SharedFrame& frame : frames) {
        const uint64_t frame_len = frame.size();
        queue.queued_bytes += frame_len;
        push_numbered(queue, QueueEntry{frame, frame_len, session_id, QueueKind::SnapshotChunk});
    }
    connection.writer_wake.notify_one();
}

void close_send_queue(Connection& connection) {
    std::lock_guard lock(connection.queue_mutex);
    close_locked(connection);
}

OutputFate queue_output(Connection& connection, uint32_t session_id,
                        const proto::SharedFrame& frame, WriterWake wake) {
    std::lock_guard lock(connection.queue_mutex);
    SendQueue& queue = connection.queue;
    if (queue.closed || queue.stale_sessions.contains(session_id)) return OutputFate::Skipped;

    if (queue.queued_output_bytes <= connection.output_limit) {
        const uint64_t len = frame.size();
        push_numbered(queue, QueueEntry{frame, len, session_id, QueueKind::Output});
        queue.queued_bytes += len;
        queue.queued_output_bytes += len;
        if (wake == WriterWake::Now) connection.writer_wake.notify_one();
        return OutputFate::Queued;
    }

    // Over the limit: this session's queued Output goes; a snapshot replaces it later.
    remove_entries(queue, [session_id](const QueueEntry& e) {
        return e.kind == QueueKind::Output && e.session_id == session_id;
    });
    queue.stale_sessions.insert(session_id);
    connection.writer_wake.notify_one();
    return OutputFate::MarkedStale;
}

void wake_writer(Connection& connection) {
    // The frames were appended under the mutex, so a writer that has not seen them
    // yet is waiting, or will look at the queue before it waits.
    connection.writer_wake.notify_one();
}

namespace {

// Moves the next batch off the queue into `batch` and marks it as being sent. The
// queue holds at least one entry.
void take_batch_locked(SendQueue& queue, std::vector<proto::SharedFrame>& batch) {
    batch.clear();
    uint64_t taken = 0;
    queue.sending_seq = queue.entries.front().seq;
    while (!queue.entries.empty()) {
        QueueEntry& front = queue.entries.front();
        if (taken > 0 && taken + front.len > kWriteBatchBytes) break;
        uncount(queue, front);
        taken += front.len;
        batch.push_back(std::move(front.frame));
        queue.entries.pop_front();
    }
    queue.sending = true;
}

}  // namespace

WriterPass take_writer_pass(Connection& connection, std::vector<proto::SharedFrame>& batch) {
    batch.clear();
    std::unique_lock lock(connection.queue_mutex);
    SendQueue& queue = connection.queue;
    for (;;) {
        if (queue.closed) return WriterPass{true, {}};
        if (!queue.sending) {
            if (!queue.entries.empty()) {
                take_batch_locked(queue, batch);
                return WriterPass{};
            }
            if (!queue.stale_sessions.empty()) {
                return WriterPass{false, std::vector<uint32_t>(queue.stale_sessions.begin(),
                                                               queue.stale_sessions.end())};
            }
        }
        connection.writer_wake.wait(lock);
    }
}

BatchTaken take_batch_if_idle(Connection& connection, std::vector<proto::SharedFrame>& batch) {
    std::lock_guard lock(connection.queue_mutex);
    SendQueue& queue = connection.queue;
    if (queue.closed) return BatchTaken::Closed;
    if (queue.sending || queue.entries.empty()) return BatchTaken::None;
    take_batch_locked(queue, batch);
    return BatchTaken::Taken;
}

void end_batch_send(Connection& connection, std::span<const proto::SharedFrame> unsent,
                    size_t offset) {
    std::lock_guard lock(connection.queue_mutex);
    SendQueue& queue = connection.queue;
    queue.sending = false;
    if (queue.closed) return;
    // What was left unsent goes back under the batch's first number, which is no later
    // than its own: anyone waiting for it waits, at worst, for a little more.
    for (size_t i = unsent.size(); i-- > 0;) {
        proto::SharedFrame rest = i == 0 ? unsent[0].tail(offset) : unsent[i];
        const uint64_t len = rest.size();
        queue.queued_bytes += len;
        queue.entries.push_front(
            QueueEntry{std::move(rest), len, 0, QueueKind::Rest, 0, queue.sending_seq});
    }
    connection.sent_wake.notify_all();
    // Whatever waits (left over, or queued while the batch was out) is the writer's.
    if (!queue.entries.empty() || !queue.stale_sessions.empty()) {
        connection.writer_wake.notify_one();
    }
}

bool wait_sent(Connection& connection, uint64_t mark,
               std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(connection.queue_mutex);
    const SendQueue& queue = connection.queue;
    return connection.sent_wake.wait_until(lock, deadline, [&] {
        return queue.closed || oldest_unsent(queue) >= mark;
    }) && !queue.closed;
}

bool is_stale_for(Connection& connection, uint32_t session_id) {
    std::lock_guard lock(connection.queue_mutex);
    return connection.queue.stale_sessions.contains(session_id);
}

void clear_stale(Connection& connection, uint32_t session_id) {
    std::lock_guard lock(connection.queue_mutex);
    connection.queue.stale_sessions.erase(session_id);
}

}  // namespace dera
