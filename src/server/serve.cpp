#include "server/serve.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "alert/worker.h"
#include "awake/keep_awake.h"
#include "awake/tasks_api.h"
#include "connection/connection.h"
#include "handoff/takeover.h"
#include "server/connection_writer.h"
#include "server/create.h"
#include "server/housekeeping.h"
#include "server/idle.h"
#include "server/reader.h"
#include "server/service_hooks.h"
#include "server/startup/daemonize.h"
#include "server/startup/peer_checks.h"
#include "server/startup/socket_claim.h"
#include "server/stray_reaper.h"
#include "session/session.h"
#include "util/descriptors.h"
#include "util/helpers.h"
#include "util/thread.h"
#include "util/utf8.h"
#include "util/version.h"

namespace dera {

namespace {

// A client's socket may hold this much unsent (the kernel doubles it, within its
// limit): a snapshot of a long history, most of a megabyte, then crosses in one round
// rather than in several, each waiting for the client to read and the writer to wake.
constexpr int kClientSendBuffer = 1 << 20;

// After a failed accept, the loop waits this long before the next one.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

// $HOME when it is set and UTF-8 (even empty), else empty: where alerts shorten to ~.
std::string home_text() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || !is_valid_utf8(home)) return {};
    return home;
}

// The Tasks API's hold goes with the daemon; a host that does not answer costs one
// request's deadline.
void release_hold_at_exit() {
    if (auto socket = tasks_api_socket_path()) (void)release_awake_hold(*socket);
}

// The service threads beside the accept loop. A thread that cannot be started ends the
// start (the ready signal has gone out already), except the alert worker: without it
// the daemon runs on, sending no alerts. After an upgrade (`took_over`) the Tasks API
// may still hold the task the previous executable registered.
Result<void> start_service_threads(const std::shared_ptr<Server>& server, bool took_over) {
    if (auto touch = start_housekeeping(server->config.socket_path, server); !touch) return touch;
    const std::weak_ptr<Server> weak = server;
    auto alerts = start_alert_worker(AlertWorkerArgs{
        hostname(), home_text(),
        [weak](uint32_t id, MonoTime pass_time) { return alert_screen_info(weak, id, pass_time); },
        server->daemon_id});
    if (!alerts) log_line("alerts: no thread: " + alerts.error().text());

    if (server->config.idle_exit) {
        auto idle =
            start_idle_exit_watchdog(server, *server->config.idle_exit, release_hold_at_exit);
        if (!idle) return idle;
    }
    if (auto socket = tasks_api_socket_path()) {
        auto awake = start_keep_awake(
            KeepAwakeArgs{*socket, [server] { return count_sessions(*server); }, took_over});
        if (!awake) return awake;
    }
    return {};
}

// Every thread that allocates gets an allocator arena of its own (each session's I/O
// thread among them), and glibc keeps free memory at the top of each arena up to its
// trim threshold, a threshold that grows with the largest block freed (a compression
// context is about 1 MiB); malloc_trim hands back the main arena's top, not the
// others'. A fixed threshold lets every arena give back what lies above it, so an
// idle session keeps its terminal, not the memory its last burst used.
constexpr int kTrimThreshold = 128 * 1024;

// glibc would give up to eight arenas per core, in practice one per session's I/O
// thread: each keeps its own free memory (up to the trim threshold at its top, and
// the gaps its last burst left), which made about 90 KB of every idle session's RSS.
// Two arenas shared by every thread cost no measurable throughput (the engine's
// hot path allocates little, and small blocks come from each thread's own cache).
constexpr int kArenaMax = 2;

void tune_allocator() {
    ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
    ::mallopt(M_ARENA_MAX, kArenaMax);
}

// `serve --resume FD`: the previous executable of this process handed its state over in
// the file on FD. Nothing is taken over when the file or the inherited listener and lock
// cannot be used; a session that cannot be adopted is lost alone.
Error resume_serving(ServeConfig config, UniqueFd ready, int handoff_fd) {
    auto plan = read_takeover(handoff_fd);
    if (!plan) return std::move(plan).error();  // the ready descriptor closes unanswered
    const Handoff& handoff = plan->handoff;
    set_cloexec(handoff.listener_fd);
    set_cloexec(handoff.lock_fd);
    report_ready(std::move(ready));

    auto server = std::make_shared<Server>(std::move(config), handoff.daemon_id);
    server->listener.reset(handoff.listener_fd);
    server->lock_file.reset(handoff.lock_fd);
    server->next_session_id = next_session_id_after(handoff);

    TakeoverHooks hooks;
    hooks.register_session = [](const std::shared_ptr<Server>& s,
                                const std::shared_ptr<Session>& session) {
        return register_session_and_start_threads(s, session, false);
    };
    hooks.reap_stray = [](const std::shared_ptr<Server>& s, int32_t pid) {
        (void)start_stray_reaper(s, pid);  // a reaper that cannot start leaves the pid listed
    };
    adopt_handoff(server, std::move(plan).value(), hooks);

    if (auto started = start_service_threads(server, true); !started) {
        server->lock_file.reset();
        server->listener.reset();
        return std::move(started).error();
    }
    run_accept_loop(server);
}

}  // namespace

Error serve(ServeConfig config, int ready_fd, bool resume, int handoff_fd) {
    UniqueFd ready(ready_fd);
    tune_allocator();
    ::signal(SIGCHLD, SIG_DFL);

    if (resume) return resume_serving(std::move(config), std::move(ready), handoff_fd);

    auto claimed = claim_socket(config.socket_path);
    if (!claimed) {
        report_start_failure(std::move(ready), claimed.error());
        return std::move(claimed).error();
    }
    report_ready(std::move(ready));

    auto server = std::make_shared<Server>(std::move(config), random_u64());
    server->listener = std::move(claimed->listener);
    server->lock_file = std::move(claimed->lock);

    log_line(std::string("ruxd ") + version_string() + ": serving " + server->config.socket_path +
             ", pid " + std::to_string(::getpid()));

    if (auto started = start_service_threads(server, false); !started) {
        server->lock_file.reset();
        server->listener.reset();
        return std::move(started).error();
    }
    run_accept_loop(server);
}

void admit_client(const std::shared_ptr<Server>& server, UniqueFd socket) {
    const uint64_t id = server->next_client_id.fetch_add(1);
    auto connection = std::make_shared<Connection>(id, server->config.output_limit);
    {
        std::lock_guard lock(server->clients_mutex);
        if (server->closing) return;  // the idle exit has begun: the socket just closes
        server->clients[id] = connection;
    }
    update_idle_clock(*server);

    // Advice only: a smaller buffer works too, in more rounds.
    ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDBUF, &kClientSendBuffer, sizeof kClientSendBuffer);
    UniqueFd writer_socket(::fcntl(socket.get(), F_DUPFD_CLOEXEC, 3));
    if (!writer_socket) {
        unregister_client(*server, connection);
        return;
    }

    // Each thread body owns its descriptor: a body that never runs closes it as it goes.
    // The reader starts first: it answers the Hello itself while nothing is being sent,
    // so the Welcome does not wait for the writer's start. A writer that cannot start
    // closes the send queue, and the reader ends the connection when it finds the
    // queue closed after the request it is serving.
    const std::string name = "dera-c" + std::to_string(id);
    auto reader = spawn_detached(name + "r", kStack256K,
                                 [server, connection, fd = std::move(socket)]() mutable {
                                     serve_connection(server, connection, std::move(fd));
                                 });
    if (!reader) {
        log_line("ruxd: couldn't start threads for a client");
        unregister_client(*server, connection);
        return;  // the client's socket closes here
    }

    auto writer = spawn_detached(name + "w", kStack128K,
                                 [server, connection, fd = std::move(writer_socket)]() mutable {
                                     client_writer_loop(server, connection, std::move(fd));
                                 });
    if (!writer) {
        log_line("ruxd: couldn't start threads for a client");
        close_send_queue(*connection);
    }
}

void run_accept_loop(const std::shared_ptr<Server>& server) {
    RefusedPeers refused;
    RefusalLogLimiter limiter;
    const int listener = server->listener.get();
    for (;;) {
        sockaddr_un addr{};
        socklen_t addr_len = sizeof addr;
        UniqueFd socket(
            ::accept4(listener, reinterpret_cast<sockaddr*>(&addr), &addr_len, SOCK_CLOEXEC));
        if (!socket) {
            if (errno != EINTR) std::this_thread::sleep_for(kAcceptRetry);
            continue;
        }
        if (addr_len >= sizeof addr.sun_family && addr.sun_family != AF_UNIX) {
            socket.reset();
            std::this_thread::sleep_for(kAcceptRetry);
            continue;
        }
        switch (check_peer(socket.get(), self_no_new_privs())) {
            case PeerVerdict::Drop:
                break;
            case PeerVerdict::Refuse:
                refuse_sandboxed_peer(std::move(socket), refused, limiter, STDERR_FILENO);
                break;
            case PeerVerdict::Admit:
                admit_client(server, std::move(socket));
                break;
        }
    }
}

}  // namespace dera
