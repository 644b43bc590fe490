#include "session/pump.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "alert/alert_queue.h"
#include "proto/shared_frame.h"

namespace dera {

namespace {

using Clock = std::chrono::steady_clock;

// What the terminal's callbacks recorded during one write, taken out of the box.
struct WriteResults {
    std::vector<uint8_t> replies;
    std::vector<Notification> notifications;
    bool bell = false;
    uint8_t progress_ended = 2;  // 2 none, 0 ended normally, 1 ended with an error
    bool progress_busy = false;
};

WriteResults take_write_results(TermEvents& box) {
    WriteResults out;
    out.replies = std::exchange(box.replies, {});
    out.notifications = std::exchange(box.notifications, {});
    out.bell = std::exchange(box.bell, 0) != 0;
    out.progress_ended = std::exchange(box.progress_ended, 2);
    box.title_changed = 0;
    box.pwd_changed = 0;
    out.progress_busy = box.progress_busy != 0;
    return out;
}

bool looking(const Session& session, Clock::time_point now) {
    return session.looking_until && *session.looking_until > now;
}

void track_progress(Session& session, const WriteResults& results, Clock::time_point now) {
    if (results.progress_busy && !session.progress_busy_since) {
        const ForegroundInfo fresh = read_foreground_info(session.pid, session.pty.get(), "");
        session.progress_busy_seen = fresh.busy;
        session.progress_busy_since = now;
    } else if (!results.progress_busy) {
        session.progress_busy_seen = false;
    }
}

void raise_alerts(Session& session, WriteResults& results, Clock::time_point now) {
    if (looking(session, now)) return;  // the user is watching: nothing, not even later
    for (Notification& n : results.notifications) {
        queue_alert(session.id, AlertKind::Asks, std::move(n.title), std::move(n.body));
    }
    if (results.bell && session.foreground.busy) {
        queue_alert(session.id, AlertKind::Asks, "", "");
    }
    if (results.progress_ended == 0 && session.progress_busy_since &&
        now - *session.progress_busy_since >= kDoneMinBusy) {
        queue_alert(session.id, AlertKind::Done, "", "");
    }
    if (results.progress_ended == 1) {
        queue_alert(session.id, AlertKind::Failed, "", "");
    }
}

// The connections that got Output during one pump call and whose writers are woken
// once, when the call ends: up to 16 reads share one wake-up per writer instead of
// one each (a wake-up is a system call, and on a virtual machine an expensive one).
class DeferredWakes {
  public:
    DeferredWakes() = default;
    DeferredWakes(const DeferredWakes&) = delete;
    DeferredWakes& operator=(const DeferredWakes&) = delete;
    ~DeferredWakes() {
        for (const auto& connection : connections_) wake_writer(*connection);
    }

    void add(const std::shared_ptr<Connection>& connection) {
        for (const auto& known : connections_) {
            if (known == connection) return;
        }
        connections_.push_back(connection);
    }

  private:
    std::vector<std::shared_ptr<Connection>> connections_;
};

void fan_out(Session& session, std::span<const uint8_t> bytes, DeferredWakes& wakes) {
    if (session.clients.empty()) return;
    const proto::SharedFrame frame = proto::encode_output_frame(session.id, bytes);
    for (const auto& connection : session.clients) {
        if (queue_output(*connection, session.id, frame, WriterWake::Later) == OutputFate::Queued) {
            wakes.add(connection);
        }
    }
}

// Clients whose snapshot could not be made when they attached get one now; the
// snapshot holds this read's output, so they get no Output of it.
void serve_attach_pending(Session& session) {
    if (session.attach_pending.empty()) return;
    auto frames = snapshot_frames(session);
    if (!frames) return;  // tried again after the next read
    for (auto& connection : session.attach_pending) {
        queue_snapshot_frames(*connection, session.id, *frames);
        session.clients.push_back(std::move(connection));
    }
    session.attach_pending.clear();
}

// Steps taken under the session mutex for one read of n bytes.
void take_output(Session& session, std::span<const uint8_t> bytes, DeferredWakes& wakes) {
    const auto now = Clock::now();
    TermEvents& box = *session.terminal.events;
    box.client_attached = session.clients.empty() ? 0 : 1;
    session.terminal.write(bytes);
    WriteResults results = take_write_results(box);

    track_progress(session, results, now);
    raise_alerts(session, results, now);
    if (!results.progress_busy) {
        session.progress_busy_since.reset();
    } else if (!session.progress_busy_since) {
        session.progress_busy_since = now;
    }

    fan_out(session, bytes, wakes);
    serve_attach_pending(session);

    if (session.pty_writes.size() + results.replies.size() <= kReplyQueueLimit) {
        session.pty_writes.append(results.replies);
    }
    session.info_pending = true;
    session.last_output = now;
}

}  // namespace

bool pump_pty_output(Session& session, int fd, std::span<uint8_t> buffer, size_t* taken,
                     size_t* largest_read) {
    DeferredWakes wakes;  // woken on every way out, after the session mutex is released
    // Reads are gathered in the buffer while the pty has more at once: a program that
    // writes short lines makes reads of a few dozen bytes, and each hand-on costs a
    // frame, the queue locks and a send per client. The bytes keep their order; what
    // a call read is handed on before it returns.
    size_t gathered = 0;
    size_t total = 0;
    if (largest_read != nullptr) *largest_read = 0;
    auto hand_on = [&] {
        total += gathered;
        if (taken != nullptr) *taken = total;
        if (gathered == 0) return;
        {
            std::lock_guard lock(session.mutex);
            take_output(session, buffer.first(gathered), wakes);
        }
        gathered = 0;
        flush_pty_writes(session, fd);
    };
    for (int reads = 0; reads < kReadsPerPump; ++reads) {
        const ssize_t n = ::read(fd, buffer.data() + gathered, buffer.size() - gathered);
        if (n > 0) {
            gathered += static_cast<size_t>(n);
            if (largest_read != nullptr) *largest_read = std::max(*largest_read, size_t(n));
            if (gathered == buffer.size()) hand_on();
            continue;
        }
        const int error = n < 0 ? errno : 0;
        if (error == EINTR) continue;
        hand_on();
        // 0 is the end of file; EIO comes once the program's side is closed
        return error == EAGAIN || error == EWOULDBLOCK;
    }
    hand_on();
    return true;
}

void flush_pty_writes(Session& session, int fd) {
    std::lock_guard lock(session.mutex);
    while (!session.pty_writes.empty()) {
        const auto piece = session.pty_writes.front();
        const ssize_t n = ::write(fd, piece.data(), piece.size());
        if (n > 0) {
            if (std::ranges::any_of(piece.first(static_cast<size_t>(n)),
                                    [](uint8_t b) { return b == '\r' || b == '\n'; })) {
                session.line_end_written = MonoClock::now();
            }
            session.pty_writes.consume(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;  // 0, EAGAIN (the rest waits for POLLOUT) or a failure
    }
}

}  // namespace dera
