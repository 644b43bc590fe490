// `dera serve`: everything the command line does before the daemon takes over.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "main/cli_options.h"
#include "server/server.h"
#include "util/fd.h"
#include "util/result.h"

namespace dera {

// DERA_DROPPED_DIR when set and not empty; else $HOME joined with
// ".cache/rux/dropped" when HOME is set and not empty; else none.
std::optional<std::string> dropped_files_dir();

// `socket_path` made absolute against the working folder (an empty or absolute path is
// returned as it is). Fails only when the working folder cannot be read.
Result<std::string> absolute_socket_path(std::string_view socket_path);

ServeConfig build_serve_config(const CliOptions& options, std::optional<std::string> dropped_dir);

// The most Output bytes a client may have queued, and the most input a session may
// have pending for its program.
inline constexpr uint64_t kClientOutputLimit = 8'388'608;
inline constexpr uint64_t kSessionInputLimit = 16'777'216;

// The daemon's two entries, replaceable so that the wiring can be exercised alone.
struct ServeEntries {
    std::function<Result<UniqueFd>(std::string_view log_path)> daemonize;
    std::function<Error(const ServeConfig&, int ready_fd, bool resume, int handoff_fd)> serve;
};
ServeEntries daemon_entries();

// Makes the socket path absolute, scrubs the private names from the environment, detaches or
// not, builds the configuration and runs the daemon. Ends the process: status 1 (silently)
// when a detached daemon finds another one on its socket, else through `fail` with the
// daemon's error.
[[noreturn]] void run_serve(const CliOptions& options, const ServeEntries& entries);

}  // namespace dera
