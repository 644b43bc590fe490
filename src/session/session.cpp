/*
 * Builds sessions and changes their client set and size. make_session gives each session a
 * non-blocking wake pipe. set_client_size and detach_client update the client size list under the
 * session mutex and apply the resulting effective size. They write the wake byte only after
 * unlocking, and only when the size really changed, so the I/O thread sees the resized flag on its
 * next loop.
 */
#include "session/session.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

namespace dera {

Session::Session(SessionSetup setup, PipeEnds wake)
    : key(std::move(setup.key)),
      argv(std::move(setup.argv)),
      created(setup.created),
      scrollback(setup.scrollback),
      id(setup.id),
      pid(setup.pid),
      held_input(std::move(setup.held_input)),
      terminal(std::move(setup.terminal)),
      pty(std::move(setup.pty)),
      wake_read(std::move(wake.read_end)),
      wake_write(std::move(wake.write_end)) {}

Result<std::shared_ptr<Session>> make_session(SessionSetup setup) {
    auto wake = pipe_cloexec();
    // A failed pipe is handed back as the error; no session is made.
    if (!wake) return std::move(wake).error();
    // Non-blocking ends let the I/O thread drain the pipe until it is empty, and let a wake write
    // fail instead of blocking.
    set_nonblock(wake->read_end.get());
    set_nonblock(wake->write_end.get());
    return std::make_shared<Session>(std::move(setup), std::move(*wake));
}

void wake_session(Session& session) {
    const uint8_t byte = 1;
    // When the pipe is full the write fails, but the unread bytes already wake the I/O thread.
    [[maybe_unused]] ssize_t n = ::write(session.wake_write.get(), &byte, 1);
}

bool apply_effective_size(Session& session, PtySize size) {
    if (session.ended) return false;
    TermEvents* box = session.terminal.events;
    // The box records the size last applied; an equal size changes nothing and returns false, so
    // no Resized is sent and no wake follows.
    if (box != nullptr && box->cols == size.cols && box->rows == size.rows &&
        box->cell_width == size.cell_w && box->cell_height == size.cell_h) {
        return false;
    }
    session.terminal.resize(size.cols, size.rows, size.cell_w, size.cell_h);
    // The pty may already be closed by the teardown while it waits for the exit with the mutex
    // released.
    if (session.pty) {
        const struct winsize ws = pty_window_size(size);
        (void)::ioctl(session.pty.get(), TIOCSWINSZ, &ws);  // a failure changes nothing else
    }
    const proto::Message resized =
        proto::Resized{session.id, size.cols, size.rows, size.cell_w, size.cell_h};
    for (const auto& connection : session.clients) client_queue_push(*connection, resized);
    // The I/O thread takes and clears this flag, then marks the terminal dirty for compression.
    session.resized = true;
    return true;
}

Result<std::vector<proto::SharedFrame>> snapshot_frames(Session& session) {
    auto snapshot = encode_snapshot(session.terminal);
    if (!snapshot) return std::move(snapshot).error();
    // The length is read before release() hands the buffer over to the frames.
    const size_t len = snapshot->size();
    return proto::snapshot_frames_in_place(session.id, snapshot->release(), len,
                                           kSnapshotChunkBytes);
}

void set_client_size(Session& session, uint64_t client_id, PtySize size, bool attach) {
    bool changed = false;
    {
        std::lock_guard lock(session.mutex);
        if (session.ended) return;
        // A size is returned only when it should become the effective one.
        if (auto apply = record_client_size(session.client_sizes, client_id, size, attach)) {
            changed = apply_effective_size(session, *apply);
        }
    }
    if (changed) wake_session(session);
}

bool promote_typing_client(Session& session, uint64_t client_id) {
    if (session.ended) return false;
    auto apply = promote_client_size(session.client_sizes, client_id);
    // The caller already holds the mutex, so none is taken here.
    return apply && apply_effective_size(session, *apply);
}

void detach_client(Session& session, const std::shared_ptr<Connection>& connection) {
    bool changed = false;
    {
        std::lock_guard lock(session.mutex);
        std::erase(session.clients, connection);
        std::erase(session.attach_pending, connection);
        {
            std::lock_guard notepad_lock(session.notepad.mutex);
            std::erase(session.notepad.watchers, connection);
        }
        clear_stale(*connection, session.id);
        if (auto apply = drop_client_size(session.client_sizes, connection->id)) {
            changed = apply_effective_size(session, *apply);
        }
    }
    if (changed) wake_session(session);
}

proto::Info make_info_message(uint32_t id, const ForegroundInfo& foreground) {
    return proto::Info{id,
                       foreground.title,
                       foreground.cwd,
                       foreground.program,
                       foreground.busy,
                       foreground.sandboxed};
}

}  // namespace dera
