/*
 * A watchdog thread ends the daemon once it has gone idle. Every 250 ms it takes the sessions lock
 * and then the clients lock. Holding both, it asks idle_time_is_up whether both maps are empty and
 * whether `idle_since`, read under the idle mutex, lies at least `idle` back. When it does, the
 * thread marks the server closing and logs the exit line. It then removes the socket file, lets
 * both locks go, runs the hook and ends the process.
 */
#include "server/idle.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "server/server.h"
#include "util/helpers.h"
#include "util/thread.h"
#include "util/version.h"

namespace dera {

// Example: 2.7 s is 2'700'000'000 ns, so secs is 2 and rest is 700'000'000, above the half, which
// makes 3. A negative idle time counts as 0.
std::string idle_secs_text(std::chrono::nanoseconds idle) {
    // Worked in whole nanoseconds: a half is found exactly, however long the idle time.
    constexpr int64_t kHalf = 500'000'000;
    const int64_t ns = idle.count() < 0 ? 0 : idle.count();
    int64_t secs = ns / (2 * kHalf);
    const int64_t rest = ns % (2 * kHalf);
    if (rest > kHalf || (rest == kHalf && secs % 2 == 1)) ++secs;
    return std::to_string(secs);
}

bool idle_time_is_up(Server& server, std::chrono::nanoseconds idle, MonoTime now) {
    if (!server.sessions.empty() || !server.clients.empty()) return false;
    std::lock_guard lock(server.idle_mutex);
    // With no idle clock set, the daemon has not started being idle, so the time is never up.
    if (!server.idle_since) return false;
    const auto since = *server.idle_since;
    const auto passed = now > since ? now - since : MonoClock::duration::zero();
    return passed >= idle;
}

void run_idle_exit_watchdog(std::shared_ptr<Server> server, std::chrono::nanoseconds idle,
                            std::function<void()> before_exit) {
    for (;;) {
        std::this_thread::sleep_for(kIdleCheckEvery);
        // Both locks are held while the maps are checked and until the socket file is gone.
        std::unique_lock sessions(server->sessions_mutex);
        std::unique_lock clients(server->clients_mutex);
        if (!idle_time_is_up(*server, idle, MonoClock::now())) continue;

        // From here on nothing new is admitted, so the maps can be let go before the
        // last words with the outside world, which may take a while.
        server->closing = true;
        log_line(std::string("ruxd ") + version_string() + ": no sessions or clients for " +
                 idle_secs_text(idle) + "s; exiting");
        // The flush is needed because std::_Exit flushes no stdio buffers, and the exit line would
        // otherwise be lost.
        std::fflush(stderr);
        ::unlink(server->config.socket_path.c_str());
        clients.unlock();
        sessions.unlock();
        if (before_exit) before_exit();
        // std::_Exit skips atexit handlers and static destructors, so anything that must happen at
        // exit belongs in `before_exit`.
        std::_Exit(0);
    }
}

Result<void> start_idle_exit_watchdog(std::shared_ptr<Server> server, std::chrono::nanoseconds idle,
                                      std::function<void()> before_exit) {
    return spawn_detached("dera-idle", kStack64K,
                          [server = std::move(server), idle, hook = std::move(before_exit)] {
                              run_idle_exit_watchdog(server, idle, hook);
                          });
}

}  // namespace dera
