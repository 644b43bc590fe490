// Where the command line hands over to the daemon: the configuration it builds for
// `serve`, the detaching of `serve --daemon` and the daemon's entry itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/fd.h"
#include "util/result.h"

namespace dera {

// The daemon's configuration, built by `serve`'s wiring from the command line and
// the environment.
struct ServeConfig {
    static constexpr uint64_t kOutputLimit = 8'388'608;  // 8 MiB queued Output per client
    static constexpr uint64_t kInputLimit = 16'777'216;  // 16 MiB pending input per session

    std::string socket_path;
    std::optional<std::string> dropped_dir;             // none: no dropped-files folder
    std::optional<std::chrono::nanoseconds> idle_exit;  // none: never leave when idle
    uint64_t output_limit = kOutputLimit;
    uint64_t input_limit = kInputLimit;
    bool compress = true;
};

// Detaches `serve --daemon`: returns, in the detached daemon, the descriptor on which
// readiness is to be reported; the starting process never returns from it.
Result<UniqueFd> daemonize(std::string_view log_path);

// Runs the daemon; returns only when it fails. `ready_fd` is -1 when nobody waits
// for the ready signal; `handoff_fd` counts only when `resume` is set.
Error serve(const ServeConfig& config, int ready_fd, bool resume, int handoff_fd);

// True for the error `serve` gives when another daemon holds the socket's lock.
bool is_address_in_use(const Error& error);

}  // namespace dera
