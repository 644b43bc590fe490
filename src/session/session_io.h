// The session's I/O thread: the only reader of the pty master and the only writer to
// it. It pumps output, writes queued and held input, keeps the published foreground
// information fresh, raises the Finished alert, compresses the terminal while the
// session is quiet, parks while an upgrade holds the session, and takes the session
// down when it ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "util/result.h"

namespace dera {

struct Connection;
struct Session;
class SessionHost;

inline constexpr std::chrono::milliseconds kHeldInputPoll{25};
inline constexpr std::chrono::milliseconds kInfoRefreshInterval{200};
// After a line end is typed, the foreground is looked at this long for a job to start.
inline constexpr std::chrono::seconds kJobStartWatch{3};
// After the foreground changed, it is looked at until it has stayed the same this long.
inline constexpr std::chrono::seconds kForegroundSettle{1};
inline constexpr std::chrono::seconds kWrapperWait{5};
inline constexpr std::chrono::seconds kCompressQuiet{2};
inline constexpr std::chrono::seconds kCompressCap{30};
inline constexpr std::chrono::seconds kHangupGrace{2};
inline constexpr std::chrono::seconds kKillGrace{1};
// A program that closes its terminal just before it exits (cat closes its standard
// streams, then returns) would die of the hang-up instead of reporting its own status:
// when the end of file came from the program's side, its exit is awaited this long
// before the hang-up.
inline constexpr std::chrono::milliseconds kEndOfFileGrace{250};

// The thread body ("dera-s{id}"); returns after the teardown.
void run_session_io(std::shared_ptr<Session> session, std::shared_ptr<SessionHost> host);

// Starts the session's I/O thread "dera-s{id}" (256 KiB) and exit watcher "dera-w{id}"
// (64 KiB). Both keep `host` alive until they return.
Result<void> start_session_threads(const std::shared_ptr<SessionHost>& host,
                                   const std::shared_ptr<Session>& session);

// Waits on exit_cond, the session mutex held by `lock`, until the exit is recorded or
// `timeout` has passed since the call.
void wait_exit_timeout(Session& session, std::unique_lock<std::mutex>& lock,
                       std::chrono::milliseconds timeout);

// Walks the connections to be given a final snapshot: first every client stale for the
// session, then every attach-pending one. The caller holds the session mutex.
struct StaleClientCursor {
    Session& session;
    size_t client_at = 0;
    size_t pending_at = 0;
};
std::shared_ptr<Connection> next_stale_client(StaleClientCursor& cursor);

// How long a finished command ran, as its alert says: "59s", "2m 0s", "2h 5m".
std::string finished_duration_text(std::chrono::milliseconds elapsed);

}  // namespace dera
