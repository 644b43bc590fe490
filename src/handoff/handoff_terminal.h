// A handed-over session's terminal, rebuilt the one way both readers of a handoff use:
// the takeover, which adopts it, and the rehearsal (`handoff-check 1 read`), which builds
// it the same way and frees it, so that what the rehearsal tried is what the takeover does.
#pragma once

#include <optional>

#include "handoff/handoff_format.h"
#include "pty/spawn.h"
#include "term/terminal.h"
#include "util/result.h"

namespace dera {

struct RebuiltTerminal {
    // Why the snapshot could not be restored; the terminal is then a fresh, empty one.
    std::optional<Error> not_restored;
    // No terminal at all: the session cannot go on.
    Result<Terminal> terminal;
};

// The record's terminal restored from its snapshot at the recorded size (0 cells taken as
// 1, cell pixels capped), or, when the snapshot cannot be restored, a fresh empty one of
// that size.
RebuiltTerminal rebuild_terminal(const HandoffSession& record);

}  // namespace dera
