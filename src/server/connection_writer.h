// The writer thread of a connection: the only code that writes to a client's socket. It
// knows both the queue and the sessions, since a stale client gets a fresh snapshot of
// the session it fell behind on.
#pragma once

#include <memory>
#include <span>

#include "connection/connection.h"
#include "proto/message.h"
#include "util/fd.h"
#include "util/result.h"

namespace dera {

struct Server;

// Sends the frames in order with gathering sends (nothing is copied into a buffer of
// the writer's own), going on after a send that took only part of them, until every
// byte is out or a send fails.
Result<void> send_frames(int socket, std::span<const proto::SharedFrame> frames);

// The writer thread's body: drains the queue in batches onto `socket` and sends fresh
// snapshots for stale sessions whenever the queue is empty. Returns when the queue is
// closed or a send fails, after shutting the socket down and closing `socket`.
void client_writer_loop(std::shared_ptr<Server> server, std::shared_ptr<Connection> connection,
                        UniqueFd socket);

}  // namespace dera
