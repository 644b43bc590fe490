// What the daemon tells its alert worker and its keep-awake thread about the sessions:
// the facts an alert is composed from, and how many sessions are working.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "alert/worker.h"
#include "awake/keep_awake.h"

namespace dera {

struct Server;
struct Session;

// The facts of the session for its alert (visible screen, published title, program
// and folder), or none when the alert is no longer wanted: the daemon or the session is
// gone, the session has ended or exited, someone is looking at it, or it got input at
// or after `pass_time` (the user answered after the worker took the alert).
std::optional<SessionFacts> alert_screen_info(const std::weak_ptr<Server>& server,
                                              uint32_t session_id, MonoTime pass_time);

// A session is working when its program has not exited and either its terminal shows a
// busy progress report, or its foreground is busy and it printed within the last minute.
// The caller holds the session's mutex.
bool session_is_working(const Session& session, MonoTime now);

// The sessions in the map and how many of them are working. Takes the map only to copy
// the references, then each session's mutex in turn.
SessionCounts count_sessions(Server& server);

}  // namespace dera
