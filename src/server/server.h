// The daemon's shared state: its configuration, identity, live sessions, connected
// clients, id counters, idle clock, unreaped children and the locks that keep session
// creation and the upgrade apart. Sessions see it only as their SessionHost.
//
// Lock order. Where locks nest they are taken in this order: a thread that holds one
// of them waits only for locks further down the list.
//   1. `handoff_lock`: shared by every Create, exclusive by the upgrade.
//   2. `create_lock`: a Create with a key, from its lookup until its answer is ready.
//   3. a session's mutex. Other threads hold one at a time; the upgrade holds every kept
//      session's mutex together, taken in ascending id, from before it writes the
//      handoff until its exec (or until it gives up).
//   4. that session's notepad mutex.
//   5. the alert queue, and the alerts-settings cache: each alone or under a session's
//      mutex, never both.
//   6. `strays`.
//   7. `sessions` (a session's I/O thread removes it from the map under its own mutex).
//      Never held while a session's mutex is taken: copy the references out first.
//   8. `clients`.
//   9. `idle_mutex`.
//  10. a connection's transfers mutex, a timed one. The file requests and a connection's
//      end take it alone; the upgrade, holding the kept sessions' mutexes and `clients`,
//      takes every connection's just before its exec, all within one short deadline, and
//      gives up when one is not free by then (a piece on a slow disk).
//  11. a connection's queue mutex: a leaf, taken under any of the above (under a
//      session's mutex to queue its output, under the transfers mutex to answer about a
//      file, and by the upgrade, holding the files, to wait for those answers to go out).
//  12. `fd_mutex`, the process-wide descriptor lock (util/descriptors.h); the upgrade
//      takes it under the kept sessions' mutexes, `clients` and the transfers mutexes
//      for the moment of its exec.
//  13. the child registry's mutex (src/process): under `fd_mutex` while a child starts
//      and while the upgrade stops the children it does not hand over; a leaf.
// `upgrade_mutex` is taken alone, to test and set or to clear `upgrade_running`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "session/session_host.h"
#include "util/fd.h"
#include "util/time.h"

namespace dera {

struct Session;
struct Connection;

struct ServeConfig {
    std::string socket_path;
    std::optional<std::string> dropped_dir;
    // None: the daemon never leaves when idle.
    std::optional<std::chrono::nanoseconds> idle_exit = std::chrono::seconds(5);
    // The most Output bytes a connection may have queued before a session goes stale.
    uint64_t output_limit = 8u << 20;
    // The most bytes of input a session may have pending for its pty.
    uint64_t input_limit = 16u << 20;
    // Whether the session I/O threads compress an idle terminal's pages.
    bool compress = true;
};

struct Server final : SessionHost {
    Server(ServeConfig serve_config, uint64_t id);

    // What the sessions ask of the daemon.
    bool compress_idle_terminals() const override;
    void remove_session(const Session& session) override;
    void add_stray(pid_t pid) override;
    void forget_stray(pid_t pid) override;

    const ServeConfig config;
    const std::optional<std::string> drop_folder;
    std::atomic<uint32_t> drop_counter{1};
    const uint64_t daemon_id;

    std::mutex sessions_mutex;
    std::map<uint32_t, std::shared_ptr<Session>> sessions;  // guarded by sessions_mutex

    std::mutex clients_mutex;
    std::map<uint64_t, std::shared_ptr<Connection>> clients;  // guarded by clients_mutex
    // Set by the idle exit: no client is admitted any more.
    bool closing = false;  // guarded by clients_mutex

    std::atomic<uint64_t> next_client_id{1};

    std::mutex idle_mutex;
    // When the daemon last became idle (no session, no client); none while it is not.
    std::optional<MonoClock::time_point> idle_since;  // guarded by idle_mutex

    // Held by a Create with a key from its lookup until its answer is ready.
    std::mutex create_lock;

    std::mutex upgrade_mutex;
    bool upgrade_running = false;  // guarded by upgrade_mutex

    std::mutex strays_mutex;
    // Session programs not yet reaped although their session has left the map.
    std::set<int32_t> strays;  // guarded by strays_mutex

    std::atomic<uint32_t> next_session_id{1};

    // Shared by every Create, exclusive for the upgrade.
    std::shared_mutex handoff_lock;

    UniqueFd listener;
    UniqueFd lock_file;
};

// One more reference to the live session with this id, or none.
std::shared_ptr<Session> find_session(Server& server, uint32_t id);

// A random 64-bit number, never 0: /dev/urandom, else the clock mixed with the pid.
uint64_t random_u64();

// Recomputes the idle clock after a change to `sessions` or `clients`. The caller
// holds none of `sessions`, `clients` and `idle_mutex`.
void update_idle_clock(Server& server);

}  // namespace dera
