// The handoff check: before a daemon gives its process to a new executable it runs that
// executable twice as a child, `PATH handoff-check 1` (can you take over from format 1?)
// and, with the handoff file as standard input, `PATH handoff-check 1 read` (read it and
// say what you found). This is both sides: what every executable answers, and the
// runner, parser and read check of the daemon that asks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "handoff/handoff_terminal.h"
#include "util/result.h"

namespace dera {

// ---- the side that answers ------------------------------------------------------

struct HandoffCounts {
    uint64_t sessions = 0;
    uint64_t bytes = 0;
};

// Sees each session's terminal as the rehearsal rebuilt it, before it is freed.
using RebuiltObserver = std::function<void(const HandoffSession&, const RebuiltTerminal&)>;

// Reads the handoff on `fd` (standard input for the subcommand, which stays open),
// rebuilds every session's terminal as the takeover does (rebuild_terminal) and frees it
// again, and gives the session and byte counts. A snapshot that cannot be decoded
// changes nothing. `rebuilt` is for tests.
Result<HandoffCounts> handoff_check(int fd = 0, const RebuiltObserver& rebuilt = {});

// "dera {version} read the handoff: {n} session(s), {bytes} bytes"
std::string format_handoff_check_answer(uint64_t sessions, uint64_t bytes);
// "dera {version} takes over from handoff format {n}"
std::string format_takes_over_answer(uint32_t format);
// "dera {version} reads handoff formats up to 1, not {n}"
std::string format_refusal(uint32_t format);

// ---- the side that asks ---------------------------------------------------------

// The longest answer taken; one byte more and the executable is refused.
inline constexpr size_t kMaxCheckAnswer = 4096;

// Runs `path handoff-check 1` (with `handoff_fd`: `... read`, the file as standard
// input) and gives its output once it has exited with status 0. A child that does not
// finish within `limit` or that says too much is killed and reaped. `path` must be
// absolute: the binary that is checked is the binary that runs, with no search.
Result<std::string> run_handoff_check(std::string_view path, std::optional<int> handoff_fd,
                                      std::chrono::milliseconds limit);

struct CheckAnswer {
    enum class Kind { TakesOver, Read, None };
    Kind kind = Kind::None;
    uint64_t sessions = 0;
    uint64_t bytes = 0;
};

// The first line of `output` that reads as one of the two answers decides.
CheckAnswer parse_handoff_check_answer(std::string_view output);

// The rehearsal: the new executable reads the written file and must find `sessions`
// sessions in `bytes` bytes.
Result<void> check_handoff_read(std::string_view path, int handoff_fd, uint64_t sessions,
                                uint64_t bytes, std::chrono::milliseconds limit);

// How long each check may take.
inline constexpr std::chrono::seconds kPlainCheckTime{10};
inline constexpr std::chrono::seconds kReadCheckTime{5};

}  // namespace dera
