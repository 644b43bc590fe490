#include "session/session_io.h"

#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <optional>
#include <vector>

#include "alert/alert_queue.h"
#include "connection/connection.h"
#include "session/exit_watcher.h"
#include "session/pump.h"
#include "session/session.h"
#include "session/session_host.h"
#include "util/thread.h"

// Under AddressSanitizer or ThreadSanitizer the sanitizer's allocator holds the memory and
// the C library's is never set up: its trim has nothing to hand back, and its first calls,
// made from several sessions' threads at once, race to set it up and crash.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DERA_SANITIZED_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DERA_SANITIZED_ALLOCATOR 1
#endif
#endif

namespace dera {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kWakeDrainBytes = 64;
// A pump call that took less than this, soon after one that took output too, is
// followed by a short pause (below).
constexpr size_t kTrickleBytes = 16 * 1024;
constexpr auto kTrickleWindow = std::chrono::milliseconds(2);
constexpr auto kTricklePause = std::chrono::microseconds(500);
// A read this large found the pty full (the line discipline hands on at most 4 KiB
// less one at a time): the program is waiting for the thread, not trickling, and a
// pause would only hold it up.
constexpr size_t kFullPtyRead = 4000;

// The I/O thread's own state; nothing here is shared.
struct IoState {
    explicit IoState(int pty_fd, bool compress_on)
        : fd(pty_fd),
          compress(compress_on),
          first_activity(Clock::now()),
          last_activity(first_activity) {}

    // The pty read buffer: not zeroed (a read fills what it uses, so a session that
    // writes little touches little of it) and dropped once the session has gone quiet
    // and its terminal is compressed, so an idle session does not keep it.
    std::unique_ptr<uint8_t[]> buffer;
    int fd;
    bool compress;
    bool dirty = false;  // content changed since the last compression pass started
    MonoTime first_activity;
    MonoTime last_activity;
    bool pass_running = false;
    MonoTime pass_started{};
    std::optional<uint64_t> pass_counter;  // page-list counter after the last complete pass
    MonoTime last_output_call{};           // the last pump call that took output
    // The foreground this thread last sent as Info. Refreshes compare against it, not
    // against the session's published one, which a List may have replaced meanwhile.
    ForegroundInfo sent_foreground;
    // The process whose command name the last refresh read (or tried to).
    pid_t sent_named = -1;
    // Looks at the foreground without new output. The output that starts a job (the
    // echo of Enter) comes before the shell has started it, and a job that prints
    // nothing would otherwise never be seen:
    // - a refresh asked for (by output, mostly) is followed by one more, 200 ms later;
    // - once a line end has reached the program, the foreground is looked at every
    //   200 ms for 3 s, until a busy job shows: a shell may work a while (a prompt
    //   framework's hook, a loaded host) before it starts the command;
    // - a look that finds the foreground changed keeps looking every 200 ms until it has
    //   stayed the same for a second: a job seen between its fork and its exec still
    //   bears the shell's name.
    // Each of them ends by itself, so a quiet session, or a silent job, sleeps.
    std::optional<MonoTime> follow_up;        // the one more look, asked for
    std::optional<MonoTime> job_watch_until;  // a line end was typed
    std::optional<MonoTime> settle_until;     // the foreground changed
    MonoTime last_look{};

    // When the next look without new output is due; none when no look is.
    std::optional<MonoTime> next_look() const {
        std::optional<MonoTime> due = follow_up;
        const MonoTime periodic = last_look + kInfoRefreshInterval;
        const auto open = [&](const std::optional<MonoTime>& until) {
            return until && periodic <= *until;
        };
        if ((open(job_watch_until) || open(settle_until)) && (!due || periodic < *due)) {
            due = periodic;
        }
        return due;
    }

    void activity() {
        last_activity = Clock::now();
        if (!dirty) first_activity = last_activity;
    }
    MonoTime compression_deadline() const {
        return std::min(last_activity + kCompressQuiet, first_activity + kCompressCap);
    }
    std::span<uint8_t> read_buffer() {
        if (!buffer) buffer = std::make_unique_for_overwrite<uint8_t[]>(kPtyReadBytes);
        return {buffer.get(), kPtyReadBytes};
    }
};

// What one iteration learned under the mutex before it polls.
struct LoopFacts {
    bool resized = false;
    bool has_writes = false;
    bool leave = false;  // exited or a stop was requested
    bool info_pending = false;
    bool held_input = false;
};

// Held input is typed once the program has left canonical mode, or at its deadline.
void type_held_input(Session& session, int fd) {
    std::lock_guard lock(session.mutex);
    if (!session.held_input) return;
    if (Clock::now() < session.held_input->deadline) {
        struct termios modes {};
        if (::tcgetattr(fd, &modes) != 0 || (modes.c_lflag & ICANON) != 0) return;
    }
    session.pty_writes.append(session.held_input->bytes);
    session.held_input.reset();
}

LoopFacts park_while_frozen_and_read_flags(Session& session) {
    std::unique_lock lock(session.mutex);
    if (session.frozen && !session.exited && !session.close_requested) {
        session.io_parked = true;
        session.freeze_cond.notify_all();
        session.freeze_cond.wait(lock, [&] { return !session.frozen; });
        session.io_parked = false;
    }
    LoopFacts facts;
    facts.resized = std::exchange(session.resized, false);
    facts.has_writes = !session.pty_writes.empty();
    facts.leave = session.exited || session.close_requested;
    facts.info_pending = session.info_pending;
    facts.held_input = session.held_input.has_value();
    return facts;
}

// Milliseconds from now until `deadline`, rounded up; 0 once it has passed.
int ms_until(MonoTime deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<milliseconds>(left).count();
    return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

int poll_timeout_ms(const IoState& io, const LoopFacts& facts) {
    int timeout = -1;
    if (io.pass_running) {
        timeout = 0;
    } else if (facts.held_input) {
        timeout = static_cast<int>(kHeldInputPoll.count());
    } else if (facts.info_pending) {
        timeout = static_cast<int>(kInfoRefreshInterval.count());
    } else if (const auto look = io.next_look()) {
        timeout = ms_until(*look);
    }
    if (io.compress && io.dirty) {
        const int left_ms = ms_until(io.compression_deadline());
        timeout = timeout < 0 ? left_ms : std::min(timeout, left_ms);
    }
    return timeout;
}

// A program that writes short lines one write at a time keeps the pty just ahead of
// the thread: each read brings a few dozen bytes, and a read or poll that finds the
// pty empty waits for the kernel to move the program's next write across. While
// output comes in such small pieces, the thread waits a moment (on the wake pipe
// alone, so input, resizes and the end are not held up) and the next call finds
// whole buffers. The first output after a quiet spell is never held back, and neither
// is a program that filled the pty.
void pause_while_trickling(IoState& io, size_t taken, size_t largest_read, int wake_fd) {
    if (taken == 0) return;
    const MonoTime now = Clock::now();
    const bool trickling = taken < kTrickleBytes && largest_read < kFullPtyRead &&
                           now - io.last_output_call < kTrickleWindow;
    io.last_output_call = now;
    if (!trickling) return;
    pollfd wake = {wake_fd, POLLIN, 0};
    const timespec pause = {0, std::chrono::nanoseconds(kTricklePause).count()};
    (void)::ppoll(&wake, 1, &pause, nullptr);
}

void drain_wake_pipe(int wake_fd) {
    uint8_t scratch[kWakeDrainBytes];
    while (::read(wake_fd, scratch, sizeof scratch) > 0) {
    }
}

// Raises Finished when a command that ran long ends and nobody answered meanwhile.
void apply_finished_rule(Session& session, std::optional<MonoTime> started,
                         const std::string& program, MonoTime now) {
    const std::optional<AlertsConfig> config = cached_alerts_config();
    if (!config || !started) return;
    if (session.last_input && *session.last_input > *started) return;
    const auto ran = now - *started;
    if (ran < std::chrono::seconds(config->long_secs)) return;
    if (session.looking_until && *session.looking_until > now) return;
    queue_alert(session.id, AlertKind::Finished, program,
                "After " + finished_duration_text(std::chrono::duration_cast<milliseconds>(ran)));
}

void refresh_foreground(Session& session, IoState& io) {
    std::lock_guard lock(session.mutex);
    const auto now = Clock::now();
    if (const auto written = std::exchange(session.line_end_written, std::nullopt)) {
        io.job_watch_until = *written + kJobStartWatch;
    }
    const auto look = io.next_look();
    if (!session.info_pending && !(look && now >= *look)) return;
    if (session.last_info_refresh && now - *session.last_info_refresh < kInfoRefreshInterval) {
        return;
    }
    const bool asked = session.info_pending;
    session.info_pending = false;
    session.last_info_refresh = now;
    io.last_look = now;
    io.follow_up.reset();
    const pid_t group = session.pty ? ::tcgetpgrp(session.pty.get()) : -1;
    pid_t named = -1;
    ForegroundInfo info = foreground_info_for_pgrp(
        session.pid, group, terminal_title(session.terminal), kProcRoot, &named);
    // A job's group can hold the terminal after its leader has gone: for a moment once
    // the job has ended, before the shell takes the terminal back, or while the rest of
    // a pipeline runs. The leader's name can no longer be read, and the job keeps the
    // name it was shown with, which the Finished alert will give. Only the same process
    // keeps it: under the sandbox wrapper the terminal's group stays the wrapper's while
    // the jobs inside it come and go.
    if (info.busy && info.program.empty() && io.sent_foreground.busy && named == io.sent_named) {
        info.program = io.sent_foreground.program;
        info.sandboxed = io.sent_foreground.sandboxed;
    }
    io.sent_named = named;
    if (asked) io.follow_up = now + kInfoRefreshInterval;
    if (info != io.sent_foreground) io.settle_until = now + kForegroundSettle;
    if (info.busy) io.job_watch_until.reset();

    // The sandbox wrapper shows itself briefly before the wrapped program starts.
    if (info.program == "quib" && info.busy) {
        if (!session.quib_seen_since) session.quib_seen_since = now;
        if (now - *session.quib_seen_since < kWrapperWait) session.info_pending = true;
    } else {
        session.quib_seen_since.reset();
    }

    // A progress report left behind by a command that has ended raises nothing.
    TermEvents* box = session.terminal.events;
    if (!info.busy && session.progress_busy_seen && box != nullptr && box->progress_busy) {
        box->progress_busy = 0;
        session.progress_busy_seen = false;
        session.progress_busy_since.reset();
    }

    if (info == io.sent_foreground) {
        session.foreground = std::move(info);
        return;
    }
    if (!io.sent_foreground.busy && info.busy) {
        session.command_started = now;
    } else if (io.sent_foreground.busy && !info.busy) {
        apply_finished_rule(session, std::exchange(session.command_started, std::nullopt),
                            io.sent_foreground.program, now);
    }
    io.sent_foreground = info;
    session.foreground = std::move(info);
    const proto::Message message = make_info_message(session.id, session.foreground);
    for (const auto& connection : session.clients) client_queue_push(*connection, message);
}

// One incremental step; true when it finished a pass.
bool compression_step(Session& session, IoState& io) {
    std::lock_guard lock(session.mutex);
    if (session.terminal.compress_step()) {
        io.pass_running = true;
        return false;
    }
    io.pass_counter = session.terminal.page_list_counter();
    io.pass_running = false;
    io.dirty = io.last_activity > io.pass_started;
    io.first_activity = io.pass_started;
    return true;
}

// The pages a pass replaced by their compressed form were freed, but the allocator
// keeps freed memory for reuse; hand it back so a quiet session really shrinks. The
// read buffer goes too: the next read makes it again.
void release_freed_memory(IoState& io) {
    io.buffer.reset();
#ifndef DERA_SANITIZED_ALLOCATOR
    ::malloc_trim(0);
#endif
}

void compress_while_quiet(Session& session, IoState& io) {
    if (io.pass_running) {
        if (compression_step(session, io)) release_freed_memory(io);
        return;
    }
    if (!io.compress || !io.dirty || Clock::now() < io.compression_deadline()) return;
    {
        std::lock_guard lock(session.mutex);
        const std::optional<uint64_t> counter = session.terminal.page_list_counter();
        if (counter && io.pass_counter == counter) {
            io.dirty = false;  // nothing changed since the last complete pass
            return;
        }
    }
    io.pass_started = Clock::now();
    if (compression_step(session, io)) release_freed_memory(io);
}

// Hangs up a program that has not exited, and after a Kill kills its groups.
void hang_up_program(Session& session, std::unique_lock<std::mutex>& lock) {
    if (!session.close_requested) {
        wait_exit_timeout(session, lock, kEndOfFileGrace);
        if (session.exited) return;
    }
    const pid_t foreground_group = session.pty ? ::tcgetpgrp(session.pty.get()) : -1;
    session.pty.reset();
    wait_exit_timeout(session, lock, kHangupGrace);
    if (session.exited || !session.close_requested) return;
    ::kill(-session.pid, SIGKILL);
    if (foreground_group > 0 && foreground_group != session.pid) ::kill(-foreground_group, SIGKILL);
    wait_exit_timeout(session, lock, kKillGrace);
}

void send_final_snapshots(Session& session) {
    std::vector<std::shared_ptr<Connection>> waiting;
    StaleClientCursor cursor{session};
    while (auto connection = next_stale_client(cursor)) waiting.push_back(std::move(connection));
    if (waiting.empty()) return;
    auto frames = snapshot_frames(session);
    if (!frames) return;
    for (const auto& connection : waiting) queue_snapshot_frames(*connection, session.id, *frames);
}

void tell_clients_exited(Session& session) {
    const proto::Message exited = proto::Exited{session.id, session.exited ? session.status : -1};
    auto clients = std::exchange(session.clients, {});
    auto pending = std::exchange(session.attach_pending, {});
    for (const auto& connection : clients) client_queue_push(*connection, exited);
    for (const auto& connection : pending) client_queue_push(*connection, exited);
}

void teardown(Session& session, SessionHost& host, IoState& io) {
    {
        std::lock_guard lock(session.mutex);
        session.io_done = true;
    }
    session.freeze_cond.notify_all();

    // What the program wrote last.
    (void)pump_pty_output(session, io.fd, io.read_buffer());

    std::unique_lock lock(session.mutex);
    if (!session.exited) hang_up_program(session, lock);
    session.ended = true;
    if (!session.exited) host.add_stray(session.pid);
    session.freeze_cond.notify_all();
    session.pty.reset();
    session.pty_writes.clear();
    session.held_input.reset();
    {
        std::lock_guard notepad_lock(session.notepad.mutex);
        session.notepad.watchers.clear();
        session.notepad.parts = {};
    }
    send_final_snapshots(session);
    host.remove_session(session);
    tell_clients_exited(session);

    // Other holders of the session never meet a freed terminal: a tiny one replaces it.
    if (auto tiny = new_terminal(1, 1, 0)) session.terminal = std::move(*tiny);
}

}  // namespace

void wait_exit_timeout(Session& session, std::unique_lock<std::mutex>& lock,
                       std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    session.exit_cond.wait_until(lock, deadline, [&] { return session.exited; });
}

std::shared_ptr<Connection> next_stale_client(StaleClientCursor& cursor) {
    auto& clients = cursor.session.clients;
    while (cursor.client_at < clients.size()) {
        const auto& connection = clients[cursor.client_at++];
        if (is_stale_for(*connection, cursor.session.id)) return connection;
    }
    auto& pending = cursor.session.attach_pending;
    if (cursor.pending_at < pending.size()) return pending[cursor.pending_at++];
    return nullptr;
}

std::string finished_duration_text(std::chrono::milliseconds elapsed) {
    const uint64_t m = static_cast<uint64_t>(std::max<int64_t>(elapsed.count(), 0)) + 500;
    if (m < 60'000) return std::to_string(m / 1000) + "s";
    if (m < 3'600'000) {
        return std::to_string(m / 60'000) + "m " + std::to_string((m / 1000) % 60) + "s";
    }
    return std::to_string(m / 3'600'000) + "h " + std::to_string(((m / 1000) % 3600) / 60) + "m";
}

void run_session_io(std::shared_ptr<Session> session, std::shared_ptr<SessionHost> host) {
    int fd = -1;
    {
        std::lock_guard lock(session->mutex);
        fd = session->pty.get();
    }
    if (fd < 0) return;
    IoState io(fd, host->compress_idle_terminals());
    const int wake_fd = session->wake_read.get();

    for (;;) {
        type_held_input(*session, io.fd);

        const LoopFacts facts = park_while_frozen_and_read_flags(*session);
        if (facts.leave) break;
        if (facts.resized) {
            io.activity();
            io.dirty = true;
        }

        pollfd fds[2] = {
            {io.fd, static_cast<short>(POLLIN | (facts.has_writes ? POLLOUT : 0)), 0},
            {wake_fd, POLLIN, 0},
        };
        if (::poll(fds, 2, poll_timeout_ms(io, facts)) < 0) {
            if (errno == EINTR) continue;
            break;
        }

        if (fds[1].revents != 0) drain_wake_pipe(wake_fd);

        if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
            size_t taken = 0;
            size_t largest_read = 0;
            const bool open =
                pump_pty_output(*session, io.fd, io.read_buffer(), &taken, &largest_read);
            io.activity();
            if (!open) break;
            io.dirty = true;
            pause_while_trickling(io, taken, largest_read, wake_fd);
        }

        if (facts.has_writes || (fds[0].revents & POLLOUT) != 0) flush_pty_writes(*session, io.fd);

        refresh_foreground(*session, io);
        compress_while_quiet(*session, io);
    }

    teardown(*session, *host, io);
}

Result<void> start_session_threads(const std::shared_ptr<SessionHost>& host,
                                   const std::shared_ptr<Session>& session) {
    const std::string id = std::to_string(session->id);
    auto io = spawn_detached("dera-s" + id, kStack256K,
                             [host, session] { run_session_io(session, host); });
    if (!io) return io;
    return spawn_detached("dera-w" + id, kStack64K,
                          [host, session] { watch_session_exit(session, host); });
}

}  // namespace dera
