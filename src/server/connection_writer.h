// The writer thread of a connection, and the reader's answers in its place: the only
// code that writes to a client's socket. The writer knows both the queue and the
// sessions, since a stale client gets a fresh snapshot of the session it fell behind
// on.
#pragma once

#include <memory>
#include <span>

#include "connection/connection.h"
#include "proto/shared_frame.h"
#include "util/fd.h"
#include "util/result.h"

namespace dera {

struct Server;

// Sends the frames in order with gathering sends (nothing is copied into a buffer of
// the writer's own), going on after a send that took only part of them, until every
// byte is out or a send fails.
Result<void> send_frames(int socket, std::span<const proto::SharedFrame> frames);

// At most this many batches are sent by the reader in one go (send_queued_now); the
// rest is the writer's.
inline constexpr int kReaderSendBatches = 8;

// The reader's answer in place of the writer: when nothing is being sent, sends what
// is queued (batch by batch, as the writer would) without waiting for room. What the
// socket does not take at once goes back to the front of the queue for the writer,
// so frames leave in queue order whoever sends them. A failed send ends the
// connection as in the writer. Saves the writer's wake-up on every reply the reader
// makes. False once the queue is closed (the connection is ending).
bool send_queued_now(Connection& connection, int socket);

// The writer thread's body: drains the queue in batches onto `socket` and sends fresh
// snapshots for stale sessions whenever the queue is empty. Returns when the queue is
// closed or a send fails, after shutting the socket down and closing `socket`.
void client_writer_loop(std::shared_ptr<Server> server, std::shared_ptr<Connection> connection,
                        UniqueFd socket);

}  // namespace dera
