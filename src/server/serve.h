// `serve`: the daemon itself. It claims the socket, tells whoever started it that it is
// ready, builds the shared Server, starts the service threads and turns the calling
// thread into the accept loop.
#pragma once

#include <memory>

#include "server/server.h"
#include "util/fd.h"
#include "util/result.h"

namespace dera {

// Runs the daemon; returns only when the start fails. `ready_fd` is -1 when nobody waits
// for the ready signal; `handoff_fd` counts only with `resume`.
Error serve(ServeConfig config, int ready_fd, bool resume, int handoff_fd);

// The accept loop: admits peers of the daemon's own user as connections with a reader
// and a writer thread, refuses sandboxed ones. Never returns.
[[noreturn]] void run_accept_loop(const std::shared_ptr<Server>& server);

// Makes the Connection for an accepted socket, registers it and starts its two threads,
// "dera-c{id}r" (256 KiB) and "dera-c{id}w" (128 KiB).
void admit_client(const std::shared_ptr<Server>& server, UniqueFd socket);

}  // namespace dera
