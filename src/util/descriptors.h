// The process-wide descriptor lock and the small descriptor helpers around it: whatever
// starts a child of this program, or makes a descriptor that is not close-on-exec from
// the start, takes the lock, so no child inherits a descriptor another thread has made
// and not yet marked.
#pragma once

#include <mutex>

#include "util/fd.h"
#include "util/result.h"

namespace dera {

// Held around every sequence that makes a descriptor which is not close-on-exec from the
// start and then marks it, and around every start of a child of this program. Whoever
// holds it takes no other lock but the child registry's (src/process), a leaf.
extern std::mutex fd_mutex;

struct PipeEnds {
    UniqueFd read_end;
    UniqueFd write_end;
};

// A pipe whose two ends are close-on-exec, made under `fd_mutex`.
Result<PipeEnds> pipe_cloexec();

// Add FD_CLOEXEC / O_NONBLOCK; a descriptor whose flags cannot be read is left alone.
void set_cloexec(int fd);
void set_nonblock(int fd);

}  // namespace dera
