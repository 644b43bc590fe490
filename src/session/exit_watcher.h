// The second thread of a session: waits for its program to end, reaps it, records the
// status, logs one line and wakes the I/O thread. It does not reap while the session
// is frozen, so an upgrade can hand the unreaped program over.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace dera {

struct Session;
class SessionHost;

// The thread body ("dera-w{id}"); returns once the program is reaped or gone.
void watch_session_exit(std::shared_ptr<Session> session, std::shared_ptr<SessionHost> host);

// The log line's message for a raw wait status: "its program was ended by signal {n}"
// or "its program exited (status {n})".
std::string exit_message(int32_t status);

}  // namespace dera
