// Reading back what a connection's queue holds or what its writer sent.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "connection/connection.h"
#include "proto/message.h"
#include "proto/shared_frame.h"

namespace dera::test_support {

// Splits a byte stream of whole frames into decoded messages; a broken frame fails the
// caller's expectations through an empty optional at its place.
inline std::vector<proto::Message> decode_frames(std::span<const uint8_t> bytes) {
    std::vector<proto::Message> out;
    size_t at = 0;
    while (at + 5 <= bytes.size()) {
        uint32_t len = 0;
        for (int i = 3; i >= 0; --i) len = (len << 8) | bytes[at + static_cast<size_t>(i)];
        if (len == 0 || at + 4 + len > bytes.size()) break;
        auto message = proto::decode_message(bytes[at + 4], bytes.subspan(at + 5, len - 1));
        if (!message) break;
        out.push_back(std::move(*message));
        at += 4 + len;
    }
    return out;
}

// A frame of exactly `len` bytes (at least 5): an Other-kind message stand-in.
inline proto::SharedFrame frame_of_size(size_t len, uint8_t fill = 0) {
    return proto::SharedFrame::adopt(std::vector<uint8_t>(len, fill));
}

// A writer's pass as the writer takes it, with the batch copied into `batch` as the
// bytes that would go on the wire; the batch counts as sent.
inline WriterPass take_writer_pass(Connection& connection, std::vector<uint8_t>& batch) {
    std::vector<proto::SharedFrame> frames;
    WriterPass pass = dera::take_writer_pass(connection, frames);
    if (!frames.empty()) end_batch_send(connection);
    batch.clear();
    for (const proto::SharedFrame& frame : frames)
        batch.insert(batch.end(), frame.begin(), frame.end());
    return pass;
}

// The kinds and session ids of the queued entries, oldest first.
struct EntryTag {
    QueueKind kind;
    uint32_t session_id;
    bool operator==(const EntryTag&) const = default;
};

inline std::vector<EntryTag> queued_tags(Connection& connection) {
    std::lock_guard lock(connection.queue_mutex);
    std::vector<EntryTag> tags;
    for (const QueueEntry& e : connection.queue.entries) tags.push_back({e.kind, e.session_id});
    return tags;
}

struct Counters {
    uint64_t all = 0;
    uint64_t output = 0;
    uint64_t control = 0;
    uint64_t notepad = 0;
    bool operator==(const Counters&) const = default;
};

inline Counters counters(Connection& connection) {
    std::lock_guard lock(connection.queue_mutex);
    return {connection.queue.queued_bytes, connection.queue.queued_output_bytes,
            connection.queue.queued_control_bytes, connection.queue.queued_notepad_bytes};
}

}  // namespace dera::test_support
