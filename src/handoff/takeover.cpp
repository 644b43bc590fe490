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

#include "server/server.h"
#include "session/session.h"
#include "term/terminal.h"
#include "util/descriptors.h"
#include "util/helpers.h"
#include "util/version.h"

namespace dera {

namespace {

using Clock = std::chrono::steady_clock;

// Cell sizes above this are taken as this, as a Create's are.
constexpr uint32_t kMaxCellPixels = 4096;

bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) >= 0;
}

bool is_listening_socket(int fd) {
    int listening = 0;
    socklen_t len = sizeof listening;
    return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening != 0;
}

bool is_pty_master(int fd) {
    unsigned int number = 0;
    return ::ioctl(fd, TIOCGPTN, &number) == 0;
}

// Whether `pid` is a child of this process, without reaping it.
bool is_own_child(uint32_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// Why the session cannot be adopted, or "". A descriptor that will not be adopted is
// closed here, before any new descriptor could take its number.
std::string why_lost(const HandoffSession& s) {
    const std::string fd = std::to_string(s.pty_fd);
    if (!is_open(s.pty_fd)) return "its pty (descriptor " + fd + ") isn't open";
    if (!is_pty_master(s.pty_fd)) {
        ::close(s.pty_fd);
        return "descriptor " + fd + " isn't a pty";
    }
    if (!is_own_child(s.pid)) {
        ::close(s.pty_fd);
        return "its program (pid " + std::to_string(s.pid) + ") isn't a child of this ruxd";
    }
    return "";
}

Result<Terminal> terminal_for(const HandoffSession& s, uint16_t cols, uint16_t rows,
                              uint32_t cell_w, uint32_t cell_h) {
    auto restored = restore_terminal(s.snapshot, s.scrollback, cols, rows, cell_w, cell_h);
    if (restored) return restored;
    log_line("ruxd: session " + std::to_string(s.id) + ": its terminal couldn't be restored (" +
             restored.error().text() + "); it starts empty");
    auto fresh = new_terminal(cols, rows, s.scrollback);
    if (!fresh) return fresh;
    fresh->resize(cols, rows, cell_w, cell_h);
    return fresh;
}

// The rest of the record, once the session exists; nobody else sees it yet.
void fill_session(Session& session, HandoffSession& s, Clock::time_point now) {
    std::lock_guard lock(session.mutex);
    session.pty_writes.append(s.pending_input);
    if (s.colors) {
        (void)apply_colors(session.terminal, session.colors, s.colors->dark, s.colors->rgb);
    }
    session.close_requested = s.close_requested;
    session.foreground.title = std::move(s.title);
    session.foreground.cwd = std::move(s.cwd);
    session.foreground.program = std::move(s.program);
    session.foreground.busy = s.busy;
    if (session.terminal.events != nullptr) {
        session.terminal.events->progress_busy = s.progress_busy ? 1 : 0;
    }
    session.progress_busy_seen = s.progress_busy_seen;
    if (s.progress_busy) session.progress_busy_since = now;
    {
        std::lock_guard notepad_lock(session.notepad.mutex);
        for (size_t i = 0; i < session.notepad.parts.size() && i < s.notepad.size(); ++i) {
            session.notepad.parts[i].rev = s.notepad[i].rev;
            session.notepad.parts[i].data =
                std::make_shared<const std::vector<uint8_t>>(std::move(s.notepad[i].data));
        }
    }
    session.info_pending = true;
    session.resized = true;
}

// A session whose program runs on without a session: its pty is closed (a hang-up) and a
// stray reaper waits for the program.
void give_up(const std::shared_ptr<Server>& server, const TakeoverHooks& hooks, uint32_t pid,
             bool own_child) {
    if (own_child) hooks.reap_stray(server, static_cast<int32_t>(pid));
}

}  // namespace

Result<TakeoverPlan> read_takeover(int fd) {
    auto handoff = read_handoff(fd);
    if (!handoff) return std::move(handoff).error();
    const std::string listener = std::to_string(handoff->listener_fd);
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
        plan.own_child.push_back(is_own_child(s.pid));
    }
    plan.handoff = std::move(handoff).value();
    return plan;
}

uint32_t next_session_id_after(const Handoff& handoff) {
    uint64_t next = handoff.next_session_id;
    for (const auto& s : handoff.sessions) next = std::max<uint64_t>(next, uint64_t{s.id} + 1);
    return static_cast<uint32_t>(std::min<uint64_t>(next, UINT32_MAX));
}

size_t adopt_handoff(const std::shared_ptr<Server>& server, TakeoverPlan plan,
                     const TakeoverHooks& hooks) {
    const auto started = Clock::now();
    Handoff& handoff = plan.handoff;
    for (const uint32_t pid : handoff.stray_pids)
        hooks.reap_stray(server, static_cast<int32_t>(pid));

    size_t adopted = 0;
    for (size_t i = 0; i < handoff.sessions.size(); ++i) {
        HandoffSession& s = handoff.sessions[i];
        const std::string name = "ruxd: session " + std::to_string(s.id);
        if (!plan.lost[i].empty()) {
            log_line(name + " is lost: " + plan.lost[i]);
            give_up(server, hooks, s.pid, plan.own_child[i]);
            continue;
        }
        UniqueFd pty(s.pty_fd);
        set_cloexec(pty.get());
        set_nonblock(pty.get());  // the I/O thread reads until the pty has nothing more
        const uint16_t cols = s.cols == 0 ? 1 : s.cols;
        const uint16_t rows = s.rows == 0 ? 1 : s.rows;
        const uint32_t cell_w = std::min(s.cell_w, kMaxCellPixels);
        const uint32_t cell_h = std::min(s.cell_h, kMaxCellPixels);

        auto terminal = terminal_for(s, cols, rows, cell_w, cell_h);
        if (!terminal) {
            log_line(name + " is lost: " + terminal.error().text());
            pty.reset();
            give_up(server, hooks, s.pid, true);
            continue;
        }
        const auto now = Clock::now();
        SessionSetup setup;
        setup.key = std::move(s.key);
        setup.argv = std::move(s.argv);
        setup.created = s.created;
        setup.scrollback = s.scrollback;
        setup.id = s.id;
        setup.pid = static_cast<pid_t>(s.pid);
        setup.terminal = std::move(*terminal);
        setup.pty = std::move(pty);
        if (s.held_input) {
            const auto left = std::min<uint64_t>(
                s.held_input->ms_left,
                std::chrono::duration_cast<std::chrono::milliseconds>(kHeldInputWait).count());
            setup.held_input =
                HeldInput{std::move(s.held_input->data), now + std::chrono::milliseconds(left)};
        }
        auto session = make_session(std::move(setup));  // the pty closes with a failure
        if (!session) {
            log_line(name + " is lost: " + session.error().text());
            give_up(server, hooks, s.pid, true);
            continue;
        }
        fill_session(**session, s, now);
        if (auto registered = hooks.register_session(server, *session); !registered) {
            log_line(name + ": " + registered.error().text());
            {
                std::lock_guard lock((*session)->mutex);
                (*session)->pty.reset();
            }
            give_up(server, hooks, s.pid, true);
            continue;
        }
        ++adopted;
    }

    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    char took[64];
    std::snprintf(took, sizeof took, "%.0f", ms);
    log_line(std::string("ruxd ") + version_string() + ": took over " +
             std::to_string(handoff.sessions.size()) + " session(s) from ruxd " + handoff.version +
             " in " + took + " ms");
    return adopted;
}

}  // namespace dera
