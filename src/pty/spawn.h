// Starting a session's program in a new pseudo-terminal.
#pragma once

#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/descriptors.h"
#include "util/fd.h"
#include "util/result.h"

namespace dera {

// The size of a session's window: cells, and pixels per cell.
struct PtySize {
    uint16_t cols = 0;
    uint16_t rows = 0;
    uint32_t cell_w = 0;
    uint32_t cell_h = 0;
};

// Cell sizes in pixels are capped at this, whoever asks for them.
inline constexpr uint32_t kMaxCellPixels = 4096;

// A program started in its own pseudo-terminal. The master is non-blocking and
// close-on-exec; the child is not reaped here (the session's exit watcher does that).
struct PtyChild {
    UniqueFd master;
    pid_t pid = -1;
};

// Starts `path` with exactly `argv` and `env` in `cwd` (else the home folder, else "/"),
// as the leader of a new session whose controlling terminal is a new pty of `size`.
// A failed start (the exec included) is an error and leaves no child and no descriptor.
Result<PtyChild> spawn_in_pty(std::string_view path, std::span<const std::string> argv,
                              std::span<const std::string> env, std::string_view cwd, PtySize size);

// The pty's window: pixel sizes are cells times cell pixels, saturating at 65535.
struct winsize pty_window_size(PtySize size);

// Descriptors from 3 up to this limit are closed in a new child: the soft descriptor limit
// (`limit`, null when it could not be read, giving 1024), never more than 65536.
int child_close_limit(const struct rlimit* limit);

}  // namespace dera
