// The writer thread of a connection: the only code that writes to a client's socket. It
// knows both the queue and the sessions, since a stale client gets a fresh snapshot of
// the session it fell behind on.
#pragma once

#include <memory>

#include "connection/connection.h"
#include "util/fd.h"

namespace dera {

struct Server;

// The writer thread's body: drains the queue in batches onto `socket` and sends fresh
// snapshots for stale sessions whenever the queue is empty. Returns when the queue is
// closed or a send fails, after shutting the socket down and closing `socket`.
void client_writer_loop(std::shared_ptr<Server> server, std::shared_ptr<Connection> connection,
                        UniqueFd socket);

}  // namespace dera
