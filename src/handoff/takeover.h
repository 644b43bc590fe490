// The takeover after an upgrade: `serve --resume FD` reads the handoff that the process's
// previous executable wrote and adopts its listener, lock, identity, unreaped children and
// sessions. Nothing named in the file is trusted before it has been checked, and nothing
// here ever waits for a program or signals one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "handoff/handoff_format.h"
#include "util/result.h"

namespace dera {

struct Server;
struct Session;

// The handoff and what its check of the inherited descriptors and children found.
struct TakeoverPlan {
    Handoff handoff;
    // Per session, in order: why it cannot be adopted (its pty is not an open pty master,
    // or its program is not a child of this process); empty when it can.
    std::vector<std::string> lost;
    // Per session: whether its program is a child of this process (only those are reaped).
    std::vector<bool> own_child;
};

// Reads the handoff on `fd` (closing it) and checks, before any new descriptor is
// made, that the listener is an open listening socket, the lock an open descriptor, and
// for each session that its pty is an open pty master and its program a child of this
// process. A listener or lock that fails refuses the whole takeover.
Result<TakeoverPlan> read_takeover(int fd);

// The id the next new session gets: the recorded one, or one above every adopted id.
uint32_t next_session_id_after(const Handoff& handoff);

// What the takeover needs from the daemon around it.
struct TakeoverHooks {
    // Puts the session into the map and starts its threads; on failure it has left the map
    // again, and neither waited for its program nor signalled it.
    std::function<Result<void>(const std::shared_ptr<Server>&, const std::shared_ptr<Session>&)>
        register_session;
    // Puts `pid` into the unreaped set and starts a reaper for it.
    std::function<void(const std::shared_ptr<Server>&, int32_t)> reap_stray;
};

// Adopts the unreaped children and every session that can be adopted, logs
// "took over {n} session(s) from ruxd {old} in {ms} ms", and gives the number of
// sessions adopted. A session that is lost is logged, its pty closed and its program
// (when a child) left to a stray reaper.
size_t adopt_handoff(const std::shared_ptr<Server>& server, TakeoverPlan plan,
                     const TakeoverHooks& hooks);

}  // namespace dera
