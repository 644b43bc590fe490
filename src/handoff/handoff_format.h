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

#include "util/result.h"

namespace dera {

// "dera-handoff" and one NUL byte.
inline constexpr std::string_view kHandoffMagic{"dera-handoff\0", 13};
// The one format this program writes and reads.
inline constexpr uint32_t kHandoffFormat = 1;

struct HandoffHeldInput {
    std::vector<uint8_t> data;
    uint64_t ms_left = 0;

    bool operator==(const HandoffHeldInput&) const = default;
};

struct HandoffColors {
    bool dark = false;
    std::vector<uint8_t> rgb;

    bool operator==(const HandoffColors&) const = default;
};

struct HandoffNotepadPart {
    uint64_t rev = 0;
    std::vector<uint8_t> data;

    bool operator==(const HandoffNotepadPart&) const = default;
};

// One session, in the order its fields are written.
struct HandoffSession {
    uint32_t id = 0;
    std::string key;
    uint32_t pid = 0;
    std::vector<std::string> argv;
    uint64_t created = 0;
    int32_t pty_fd = -1;
    uint16_t cols = 0;
    uint16_t rows = 0;
    uint32_t cell_w = 0;
    uint32_t cell_h = 0;
    uint64_t scrollback = 0;
    std::vector<uint8_t> snapshot;
    std::vector<uint8_t> pending_input;
    std::optional<HandoffHeldInput> held_input;
    std::optional<HandoffColors> colors;
    bool close_requested = false;
    std::string title;
    std::string cwd;
    std::string program;
    bool busy = false;
    std::vector<HandoffNotepadPart> notepad;
    bool progress_busy = false;
    bool progress_busy_seen = false;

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
