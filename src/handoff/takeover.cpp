/*
 * Checks the handoff the previous executable wrote before anything else opens a descriptor, then
 * adopts its stray children and each session whose pty and program pass the checks. read_takeover
 * validates the listener and lock and records, per session in order, why it is lost and whether
 * its program is a child. adopt_handoff walks those two vectors by index alongside
 * handoff.sessions. Each adopted session takes ownership of its pty, and every failure path closes
 * the pty and hands a child program to the reap_stray hook.
 */
#include "handoff/takeover.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "handoff/handoff_terminal.h"
#include "server/server.h"
#include "session/carried_session.h"
#include "session/session.h"
#include "term/terminal.h"
#include "util/descriptors.h"
#include "util/helpers.h"
#include "util/version.h"

namespace dera {

namespace {

using Clock = std::chrono::steady_clock;

// F_GETFD fails on a number with no open descriptor, so any flags result means it is open.
bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) >= 0;
}

bool is_listening_socket(int fd) {
    int listening = 0;
    socklen_t len = sizeof listening;
    // SO_ACCEPTCONN is nonzero only for a socket that is listening, and getsockopt fails outright
    // on a descriptor that isn't a socket.
    return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening != 0;
}

bool is_pty_master(int fd) {
    unsigned int number = 0;
    // TIOCGPTN asks for the pty's number and succeeds only on a pty master, so a slave or an
    // ordinary file fails here.
    return ::ioctl(fd, TIOCGPTN, &number) == 0;
}

// Whether `pid` is a child of this process, without reaping it.
bool is_own_child(uint32_t pid) {
    siginfo_t info{};
    // WNOWAIT leaves the child's status to be collected later, and WNOHANG keeps the call from
    // blocking. The call fails when pid is not a child of this process, so a running child and an
    // exited one both count.
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// Why the session cannot be adopted, or "". A descriptor that will not be adopted is
// closed here, before any new descriptor could take its number.
std::string why_lost(const HandoffSession& s) {
    const std::string fd = std::to_string(s.pty_fd);
    // The descriptor is not open, so there is nothing to close here; only open ones that won't be
    // adopted are closed.
    if (!is_open(s.pty_fd)) return "its pty (descriptor " + fd + ") isn't open";
    if (!is_pty_master(s.pty_fd)) {
        ::close(s.pty_fd);
        return "descriptor " + fd + " isn't a pty";
    }
    if (!is_own_child(s.state.pid)) {
        ::close(s.pty_fd);
        return "its program (pid " + std::to_string(s.state.pid) + ") isn't a child of this ruxd";
    }
    return "";
}

// A session whose program runs on without a session: its pty is closed (a hang-up) and a
// stray reaper waits for the program.
void give_up(const std::shared_ptr<Server>& server, const TakeoverHooks& hooks, uint32_t pid,
             bool own_child) {
    // A program that is not this process's child gets no reaper, since only a parent can collect
    // it.
    if (own_child) hooks.reap_stray(server, static_cast<int32_t>(pid));
}

}  // namespace

Result<TakeoverPlan> read_takeover(int fd) {
    auto handoff = read_handoff(fd);
    if (!handoff) return std::move(handoff).error();
    const std::string listener = std::to_string(handoff->listener_fd);
    // A bad session only marks that session lost, but a bad listener or lock refuses the whole
    // takeover.
    if (!is_open(handoff->listener_fd)) {
        return handoff_error("the listener (descriptor " + listener + ") isn't open");
    }
    if (!is_listening_socket(handoff->listener_fd)) {
        return handoff_error("descriptor " + listener + " isn't a listening socket");
    }
    if (!is_open(handoff->lock_fd)) {
        return handoff_error("the lock (descriptor " + std::to_string(handoff->lock_fd) +
                             ") isn't open");
    }
    TakeoverPlan plan;
    for (const auto& s : handoff->sessions) {
        plan.lost.push_back(why_lost(s));
        // own_child is taken for every session, lost ones included, because give_up uses it to
        // decide whether a reaper is started.
        plan.own_child.push_back(is_own_child(s.state.pid));
    }
    plan.handoff = std::move(handoff).value();
    return plan;
}

uint32_t next_session_id_after(const Handoff& handoff) {
    uint64_t next = handoff.next_session_id;
    for (const auto& s : handoff.sessions) {
        next = std::max<uint64_t>(next, uint64_t{s.state.id} + 1);
    }
    // next starts at the recorded value and rises past every adopted id: recorded 5 with sessions
    // 3 and 9 gives 10. The clamp keeps an id of UINT32_MAX from wrapping the result to 0.
    return static_cast<uint32_t>(std::min<uint64_t>(next, UINT32_MAX));
}

size_t adopt_handoff(const std::shared_ptr<Server>& server, TakeoverPlan plan,
                     const TakeoverHooks& hooks) {
    const auto started = Clock::now();
    Handoff& handoff = plan.handoff;
    // Strays get their reapers before any session is registered.
    for (const uint32_t pid : handoff.stray_pids)
        hooks.reap_stray(server, static_cast<int32_t>(pid));

    size_t adopted = 0;
    for (size_t i = 0; i < handoff.sessions.size(); ++i) {
        HandoffSession& s = handoff.sessions[i];
        const uint32_t pid = s.state.pid;
        const std::string name = "ruxd: session " + std::to_string(s.state.id);
        // lost and own_child follow the same order as handoff.sessions, as read_takeover built
        // them.
        if (!plan.lost[i].empty()) {
            log_line(name + " is lost: " + plan.lost[i]);
            give_up(server, hooks, pid, plan.own_child[i]);
            continue;
        }
        // From here UniqueFd owns the pty, so each continue below that does not move it closes it.
        UniqueFd pty(s.pty_fd);
        set_cloexec(pty.get());
        set_nonblock(pty.get());  // the I/O thread reads until the pty has nothing more

        RebuiltTerminal rebuilt = rebuild_terminal(s);
        if (rebuilt.not_restored) {
            log_line(name + ": its terminal couldn't be restored (" + rebuilt.not_restored->text() +
                     "); it starts empty");
        }
        if (!rebuilt.terminal) {
            log_line(name + " is lost: " + rebuilt.terminal.error().text());
            pty.reset();
            // true because passing why_lost already showed the program is a child of this process.
            give_up(server, hooks, pid, true);
            continue;
        }
        // A failure closes the pty.
        auto session = make_carried_session(std::move(s.state), std::move(*rebuilt.terminal),
                                            std::move(pty), Clock::now());
        if (!session) {
            log_line(name + " is lost: " + session.error().text());
            give_up(server, hooks, pid, true);
            continue;
        }
        if (auto registered = hooks.register_session(server, *session); !registered) {
            log_line(name + ": " + registered.error().text());
            {
                // The session now owns the pty, so it is closed through the session under the
                // session's mutex.
                std::lock_guard lock((*session)->mutex);
                (*session)->pty.reset();
            }
            give_up(server, hooks, pid, true);
            continue;
        }
        ++adopted;
    }

    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    char took[64];
    // Whole milliseconds, rounded: 12.6 ms prints as 13.
    std::snprintf(took, sizeof took, "%.0f", ms);
    log_line(std::string("ruxd ") + version_string() + ": took over " +
             std::to_string(handoff.sessions.size()) + " session(s) from ruxd " + handoff.version +
             " in " + took + " ms");
    return adopted;
}

}  // namespace dera
