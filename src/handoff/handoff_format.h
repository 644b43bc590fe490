// The handoff: the byte image in which a daemon hands its whole state to the executable
// that replaces it in place. Written once into an anonymous file, read back by the new
// executable's `handoff-check 1 read` and then by `serve --resume`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "session/carried_session.h"
#include "util/result.h"

namespace dera {

// "dera-handoff" and one NUL byte.
inline constexpr std::string_view kHandoffMagic{"dera-handoff\0", 13};
// The one format this program writes and reads.
inline constexpr uint32_t kHandoffFormat = 1;

// One session: what it carries across the upgrade and what only the file passes on, its
// pty's descriptor and its terminal as a snapshot. Written field by field in the order
// of the file's layout (see write_session).
struct HandoffSession {
    CarriedSession state;
    int32_t pty_fd = -1;
    std::vector<uint8_t> snapshot;  // the terminal's whole state

    bool operator==(const HandoffSession&) const = default;
};

// The whole daemon.
struct Handoff {
    std::string version;
    uint64_t daemon_id = 0;
    uint32_t next_session_id = 0;
    int32_t listener_fd = -1;
    int32_t lock_fd = -1;
    std::vector<uint32_t> stray_pids;
    std::vector<HandoffSession> sessions;  // ascending id
    uint64_t byte_count = 0;               // filled by the reader: the bytes it read

    bool operator==(const Handoff&) const = default;
};

// The invalid-data error "handoff: {text}".
Error handoff_error(std::string_view text);

// The file's bytes. Fails (never ends the process) when a length or count would need
// more than 32 bits, above all a snapshot of 4 GiB or more ("handoff: session {id}: a
// field of {n} bytes"), or when memory runs out ("handoff: out of memory").
// `max_length` lowers the largest length allowed, for tests.
Result<std::vector<uint8_t>> write_handoff(const Handoff& handoff,
                                           uint64_t max_length = UINT32_MAX);

// Decodes a whole file. Besides the format it checks what the daemon would trust: every
// pid (session and stray) in 1..2^31-1, session ids unique, every descriptor (listener,
// lock, ptys) between 3 and 2^31-1 and named once. `byte_count` is `bytes`' length.
Result<Handoff> parse_handoff(std::span<const uint8_t> bytes);

// Reads the file behind `fd` from its start to its end and decodes it. `fd` is closed
// before the call returns, whatever the outcome.
Result<Handoff> read_handoff(int fd);

// The largest pid and descriptor number a handoff may name.
inline constexpr uint32_t kHandoffMaxPid = 0x7fffffff;

}  // namespace dera
