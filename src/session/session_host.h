// What a session needs from the daemon that holds it, and nothing more: the daemon
// (`Server`) implements it, so sessions never see the daemon's own state.
#pragma once

#include <sys/types.h>

namespace dera {

struct Session;

class SessionHost {
  public:
    virtual ~SessionHost() = default;

    // Whether the session's I/O thread compresses its terminal's pages while it is quiet.
    virtual bool compress_idle_terminals() const = 0;

    // Takes the session off the live sessions when it is still the one under its id, and
    // recomputes the idle clock. Called by the teardown with the session's mutex held.
    virtual void remove_session(const Session& session) = 0;

    // A program left unreaped by its ended session (it is reaped later by pid), and the
    // exit watcher forgetting one it has reaped. Called with the session's mutex held.
    virtual void add_stray(pid_t pid) = 0;
    virtual void forget_stray(pid_t pid) = 0;
};

}  // namespace dera
