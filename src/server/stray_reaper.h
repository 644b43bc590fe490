// Stray reapers ("dera-stray"): after an upgrade, the children that the previous executable
// left unreaped are still this process's children. One thread per child waits for it and
// takes its pid out of the server's `strays` once it has been reaped.
#pragma once

#include <cstdint>
#include <memory>

#include "util/result.h"

namespace dera {

struct Server;

// Waits for the child `pid` (an interrupted wait is repeated), then removes the pid from
// `strays`. A pid that cannot be waited for (not a child, or reaped elsewhere) is removed
// all the same; so is a pid of 0 or below, which is never waited for (it would name
// any child, or a process group).
void reap_stray(Server& server, int32_t pid);

// Puts `pid` into `strays` and starts "dera-stray" (64 KiB stack) to reap it. The pid is in
// the set before the thread runs, so the reaper never removes it ahead of its insertion;
// when the thread cannot be started the pid stays in the set and the error is returned.
Result<void> start_stray_reaper(std::shared_ptr<Server> server, int32_t pid);

}  // namespace dera
