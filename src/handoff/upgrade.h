// The upgrade in place: the running daemon checks a new executable, freezes every
// session, writes its whole state into a handoff file, has the new executable read that
// file back, and then becomes the new executable in the same process. Up to the exec
// every step can fail, and a failure undoes everything: the sessions run on.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace dera {

struct Server;
struct ServeConfig;
struct Session;

// How long every session together may take to park for the handoff.
inline constexpr std::chrono::seconds kFreezeWait{5};

// An upgrade that did not happen.
struct UpgradeFailure {
    std::string text;  // what the client is told
    // False: the upgrade was refused and nothing was touched. True: the exec itself
    // failed, after every file in transit had been dropped (their senders are told).
    bool exec_failed = false;
    size_t files_dropped = 0;  // with exec_failed: how many files in transit went
};

// Hands every session to the executable at `path` and becomes it; returns only when
// the upgrade did not happen, saying why. The caller holds no lock.
UpgradeFailure upgrade_daemon(Server& server, std::string_view path);

// Thaws each session: clears `frozen` and wakes whoever waits on its freeze condition.
void resume_sessions(const std::vector<std::shared_ptr<Session>>& sessions);

// The idle time as the new executable's --idle-exit reads it: "never", or seconds in
// plain decimal notation, the shortest text that reads back to the same value.
std::string idle_exit_argument(const std::optional<std::chrono::nanoseconds>& idle_exit);

// "serve", "--socket", the path, "--idle-exit", the idle time and "--no-compress" when
// compression is off; "--resume" and the descriptor follow at the exec.
std::vector<std::string> upgrade_arguments(const ServeConfig& config);

// execv of `path` with `path` as argument 0 and then `args`, in the current environment.
// Returns only on failure: "a NUL in the path", "a NUL in an argument" or the exec's error.
Error exec_new_daemon(std::string_view path, const std::vector<std::string>& args);

}  // namespace dera
