// How the measuring client draws a session's screen from its snapshot: what a real
// client does before it relays output (it keeps the history for its own scrollback
// and shows only the active screen).
#pragma once

#include <string>

#include "term/terminal.h"

namespace dera::bench {

// The bytes that draw `screen` on a terminal of its size: home and clear, each row's
// text, then the cursor where the snapshot has it (shown or hidden as it says).
std::string draw_screen(const ActiveScreen& screen);

}  // namespace dera::bench
