// The session's hot path: program output into the terminal and out to every attached
// client as one shared Output frame, replies back to the program, alerts raised, and
// snapshots for clients still waiting for their first one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "session/session.h"

namespace dera {

// The I/O thread's read buffer size; one read never takes more.
inline constexpr size_t kPtyReadBytes = 64 * 1024;
// Reads per pump call, so input, refreshes and compression get their turn.
inline constexpr int kReadsPerPump = 16;
// Terminal replies are dropped once pty_writes would pass this.
inline constexpr size_t kReplyQueueLimit = 1024 * 1024;
// A progress report must have been busy this long for its end to raise Done.
inline constexpr std::chrono::seconds kDoneMinBusy{15};

// Reads up to 16 times from `fd` into `buffer` (64 KiB), gathering the reads while the
// buffer has room, and hands what it gathered on as one Output frame (in order, all of
// it before returning). True when the pty has nothing more right now (or 16 reads
// were made); false at end of file or on a read error: the session is to end.
// `taken`, when given, is set to the number of bytes read, and `largest_read` to the
// most one read brought.
bool pump_pty_output(Session& session, int fd, std::span<uint8_t> buffer, size_t* taken = nullptr,
                     size_t* largest_read = nullptr);

// Writes the queued input to `fd` until it is all written, the pty would block, or a
// write fails. Bytes written that hold a line end are noted in line_end_written.
void flush_pty_writes(Session& session, int fd);

}  // namespace dera
