// What a session carries across an upgrade in place, as one value: everything the new
// executable needs to go on with it except its pty and its terminal's contents, which the
// handoff passes its own way (the descriptor itself and a snapshot). The upgrade takes it
// out of a frozen session (`carried_state`); the takeover gives it to a new session
// (`make_carried_session`). A field added here reaches the session and the handoff file's
// encoder and decoder, and nothing else.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "term/terminal.h"
#include "util/fd.h"
#include "util/result.h"
#include "util/time.h"

namespace dera {

struct Session;

// Held input with the time left until it is typed at the latest.
struct CarriedHeldInput {
    std::vector<uint8_t> data;
    uint64_t ms_left = 0;  // whole milliseconds, truncated

    bool operator==(const CarriedHeldInput&) const = default;
};

// The colours a client reported last (a Colors payload) and its scheme.
struct CarriedColors {
    bool dark = false;
    std::vector<uint8_t> rgb;

    bool operator==(const CarriedColors&) const = default;
};

struct CarriedNotepadPart {
    uint64_t rev = 0;
    std::vector<uint8_t> data;

    bool operator==(const CarriedNotepadPart&) const = default;
};

struct CarriedSession {
    uint32_t id = 0;
    std::string key;
    uint32_t pid = 0;
    std::vector<std::string> argv;
    uint64_t created = 0;  // seconds since the Unix epoch
    // The size last applied to the terminal.
    uint16_t cols = 0;
    uint16_t rows = 0;
    uint32_t cell_w = 0;
    uint32_t cell_h = 0;
    uint64_t scrollback = 0;
    std::vector<uint8_t> pending_input;  // the pty writes, oldest byte first
    std::optional<CarriedHeldInput> held_input;
    std::optional<CarriedColors> colors;
    bool close_requested = false;
    // The published foreground information (whether it is sandboxed is read afresh).
    std::string title;
    std::string cwd;
    std::string program;
    bool busy = false;
    std::vector<CarriedNotepadPart> notepad;  // part 0, then part 1
    bool progress_busy = false;               // the terminal's progress report
    bool progress_busy_seen = false;

    bool operator==(const CarriedSession&) const = default;
};

// The session's carried state; the held input's time left counts from `now`. The caller
// holds the session's mutex and keeps the session frozen; the notepad's mutex is taken
// here.
CarriedSession carried_state(Session& session, MonoTime now);

// A new session that goes on from `carried`, with `terminal` (already of the carried
// size) and the inherited `pty`. Its held input is due `ms_left` after `now`, never later
// than a new session's would be; colours are applied to the terminal; the foreground
// information is to be read again and the size counts as just changed; a busy foreground
// counts as having printed at `now`. Fails only when its wake pipe cannot be made; the
// terminal and the pty are closed then.
Result<std::shared_ptr<Session>> make_carried_session(CarriedSession carried, Terminal terminal,
                                                      UniqueFd pty, MonoTime now);

}  // namespace dera
