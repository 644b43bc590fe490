// `dera bridge`: the daemon's socket joined to stdin and stdout, after one marker,
// for an application that reaches this host over ssh.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/fd.h"
#include "util/result.h"
#include "util/time.h"

namespace dera {

// Written to stdout before anything from the daemon: NUL "dera-bridge" NUL.
inline constexpr std::string_view kBridgeMarker{"\0dera-bridge\0", 13};

// Relays stdin to the daemon at `socket_path` and the daemon's bytes to stdout,
// starting a daemon when none answers. With a timeout the process ends with status
// 3 once the client has sent nothing for that long. Returns when the daemon closes
// the connection or stdout can no longer be written.
Result<void> run_bridge(const std::string& socket_path,
                        std::optional<std::chrono::nanoseconds> timeout);

// The environment for the daemon the bridge starts: its own without the ssh session's
// and the display's variables.
std::vector<std::string> daemon_start_environment(const char* const* environment);

// The text of a daemon that could not be reached: its stderr trimmed, without the
// leading "dera: " (so that `fail` does not double it); empty when nothing is left.
std::string daemon_failure_text(std::string_view daemon_stderr);

// What the two relay threads share: the origin of their clock and the milliseconds
// from it to the last input read from stdin (0 before any).
struct BridgeClock {
    MonoTime start;
    std::atomic<uint64_t> last_input_ms{0};
};

// Body of "bridge-in": stdin to the socket `fd` (owned) until stdin ends or the
// daemon takes no more; then the socket's sending side is shut down.
void pump_stdin_to_socket(std::shared_ptr<BridgeClock> clock, UniqueFd fd);

// Body of "bridge-quiet": every 250 ms, ends the process with status 3 once the
// client has been quiet for `timeout`.
void run_bridge_idle_watchdog(std::shared_ptr<BridgeClock> clock, std::chrono::nanoseconds timeout);

}  // namespace dera
