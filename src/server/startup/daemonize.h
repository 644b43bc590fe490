// Detaching `serve --daemon`, and the ready descriptor through which a starting daemon
// tells whoever started it that its socket is ready, or why it is not.
//
// The ready protocol: at most one write, then the descriptor is closed. The single byte "1"
// means ready; anything else ("dera: {err}" without a newline) is the failure's text; end of
// file without a byte means the daemon died first.
#pragma once

#include <string>
#include <string_view>

#include "util/fd.h"
#include "util/result.h"

namespace dera {

// Takes a descriptor given with --ready-fd: marks it close-on-exec (a failure is ignored)
// and owns it from here on.
UniqueFd adopt_ready_fd(int fd);

// Reports readiness ("1") and closes the descriptor; nothing happens without one.
void report_ready(UniqueFd ready);
// Reports a failed start ("dera: {err}", one write, no newline) and closes the descriptor.
void report_start_failure(UniqueFd ready, const Error& error);

// What the starting process learns from the ready pipe.
struct ReadyWait {
    bool ready = false;
    std::string message;  // the failure text to print when not ready
};
// Reads the pipe until the daemon is ready (the single byte "1", without waiting for the
// pipe to close) or the pipe ends; then the daemon's text, or a word that it died.
ReadyWait wait_for_ready(int read_end);

// Forks the daemon. The starting process waits on the ready pipe and exits: 0 once the
// daemon is ready, else 1 after printing its failure on stderr; it never returns. The
// daemon, in a session of its own with its folder private, "/" as working folder, the null
// device on 0 and 1 and `log_path` (appended to, 0600) on 2, gets the pipe's write end.
// Pipe and fork failures are returned before anything is detached.
Result<UniqueFd> daemonize(std::string_view log_path);

}  // namespace dera
