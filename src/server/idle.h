// The idle exit: the daemon leaves once it has had no session and no client for its
// idle time. It has no stop request; this is its only orderly way out.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "util/result.h"
#include "util/time.h"

namespace dera {

struct Server;

// How often the watchdog looks.
inline constexpr auto kIdleCheckEvery = std::chrono::milliseconds(250);

// The idle time in whole seconds as the exit line prints it: rounded to the nearest,
// a half to the even neighbour (2.5 s prints 2, 3.5 s prints 4).
std::string idle_secs_text(std::chrono::nanoseconds idle);

// True when both maps are empty and the idle clock has run at least `idle` by `now`
// (a clock set after `now` counts as no time passed). The caller holds `sessions` and
// `clients`.
bool idle_time_is_up(Server& server, std::chrono::nanoseconds idle, MonoTime now);

// The body of "dera-idle": never returns; ends the process with status 0 once the daemon
// has been idle for `idle`, after logging the exit line and removing the socket file.
// `before_exit` runs last, once no client can be admitted any more and the session map
// and the registry have been let go.
[[noreturn]] void run_idle_exit_watchdog(std::shared_ptr<Server> server,
                                         std::chrono::nanoseconds idle,
                                         std::function<void()> before_exit);

// Starts "dera-idle" (64 KiB stack).
Result<void> start_idle_exit_watchdog(std::shared_ptr<Server> server, std::chrono::nanoseconds idle,
                                      std::function<void()> before_exit = {});

}  // namespace dera
