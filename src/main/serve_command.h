// `dera serve`: everything the command line does before the daemon takes over.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "main/cli_options.h"
#include "main/serve_entry.h"

namespace dera {

// Removes from the process's environment every variable whose name is valid UTF-8
// and private. Names are collected first and removed afterwards.
void scrub_private_environment();

// `path` with the extension of its last component replaced by `extension` (added
// when there is none; a leading '.' is no extension). A path without a last
// component ("/", "", "..") comes back unchanged.
std::string replace_extension(std::string_view path, std::string_view extension);

// DERA_DROPPED_DIR when set and not empty; else $HOME joined with
// ".cache/rux/dropped" when HOME is set and not empty; else none.
std::optional<std::string> dropped_files_dir();

ServeConfig build_serve_config(const CliOptions& options, std::optional<std::string> dropped_dir);

// The daemon's two entries, replaceable so that the wiring can be exercised alone.
struct ServeEntries {
    std::function<Result<UniqueFd>(std::string_view log_path)> daemonize;
    std::function<Error(const ServeConfig&, int ready_fd, bool resume, int handoff_fd)> serve;
};
ServeEntries daemon_entries();

// Scrubs the environment, detaches or not, builds the configuration and runs the
// daemon. Ends the process: status 1 (silently) when a detached daemon finds another
// one on its socket, else through `fail` with the daemon's error.
[[noreturn]] void run_serve(const CliOptions& options, const ServeEntries& entries);

}  // namespace dera
