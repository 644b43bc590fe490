/*
 * Converts a live session to and from its carried form for an in-place upgrade. carried_state
 * copies fields while the caller holds the session's mutex, taking the notepad's own mutex for its
 * parts. make_carried_session builds a new session through make_session, then, under the new
 * session's mutex, restores queued pty writes, colours, foreground data, progress state and
 * notepad parts. Held-input deadlines travel as milliseconds left and are rebuilt from the
 * caller's now.
 */
#include "session/carried_session.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "session/session.h"

namespace dera {

namespace {

// A deadline already passed gives 0; otherwise whole milliseconds, truncated, so 1500.9 ms left
// gives 1500.
uint64_t ms_until(MonoTime deadline, MonoTime now) {
    if (deadline <= now) return 0;
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
}

}  // namespace

CarriedSession carried_state(Session& s, MonoTime now) {
    CarriedSession c;
    c.id = s.id;
    c.key = s.key;
    c.pid = static_cast<uint32_t>(s.pid);
    c.argv = s.argv;
    c.created = s.created;
    // Without an events box, the size and progress fields keep their zero defaults.
    if (const TermEvents* box = s.terminal.events) {
        c.cols = box->cols;
        c.rows = box->rows;
        c.cell_w = box->cell_width;
        c.cell_h = box->cell_height;
        c.progress_busy = box->progress_busy != 0;
    }
    c.scrollback = s.scrollback;
    // front() is every queued byte, oldest first, so the copy is the whole unwritten backlog.
    const auto pending = s.pty_writes.front();
    c.pending_input.assign(pending.begin(), pending.end());
    if (s.held_input) {
        c.held_input = CarriedHeldInput{s.held_input->bytes, ms_until(s.held_input->deadline, now)};
    }
    if (s.colors.colors) {
        c.colors = CarriedColors{s.colors.dark, {s.colors.colors->begin(), s.colors.colors->end()}};
    }
    c.close_requested = s.close_requested;
    c.title = s.foreground.title;
    c.cwd = s.foreground.cwd;
    c.program = s.foreground.program;
    c.busy = s.foreground.busy;
    {
        std::lock_guard lock(s.notepad.mutex);
        for (const auto& part : s.notepad.parts) {
            // Each part's data sits behind a pointer; the bytes are copied, not the pointer.
            c.notepad.push_back(CarriedNotepadPart{part.rev, *part.data});
        }
    }
    c.progress_busy_seen = s.progress_busy_seen;
    return c;
}

Result<std::shared_ptr<Session>> make_carried_session(CarriedSession c, Terminal terminal,
                                                      UniqueFd pty, MonoTime now) {
    SessionSetup setup;
    setup.key = std::move(c.key);
    setup.argv = std::move(c.argv);
    setup.created = c.created;
    setup.scrollback = c.scrollback;
    setup.id = c.id;
    setup.pid = static_cast<pid_t>(c.pid);
    setup.terminal = std::move(terminal);
    setup.pty = std::move(pty);
    if (c.held_input) {
        // Capped at kHeldInputWait: a carried ms_left of 0 makes the input due at now, and a value
        // larger than the wait is cut down to it.
        const auto left = std::min<uint64_t>(
            c.held_input->ms_left,
            std::chrono::duration_cast<std::chrono::milliseconds>(kHeldInputWait).count());
        setup.held_input =
            HeldInput{std::move(c.held_input->data), now + std::chrono::milliseconds(left)};
    }
    auto made = make_session(std::move(setup));
    if (!made) return made;

    // Nobody else sees the session yet; the lock keeps the rule of what it guards.
    Session& session = **made;
    std::lock_guard lock(session.mutex);
    session.pty_writes.append(c.pending_input);
    if (c.colors) {
        (void)apply_colors(session.terminal, session.colors, c.colors->dark, c.colors->rgb);
    }
    session.close_requested = c.close_requested;
    session.foreground.title = std::move(c.title);
    session.foreground.cwd = std::move(c.cwd);
    session.foreground.program = std::move(c.program);
    session.foreground.busy = c.busy;
    // A job that was busy when the sessions froze may be one that thinks in silence: it
    // counts as having printed now, or keep-awake would let go of the host's hold on its
    // first pass, before the job printed again. The handoff does not carry when the
    // session printed last.
    if (c.busy) session.last_output = now;
    if (session.terminal.events != nullptr) {
        session.terminal.events->progress_busy = c.progress_busy ? 1 : 0;
    }
    session.progress_busy_seen = c.progress_busy_seen;
    // The since-time restarts at now, because the carried state has no field for when progress
    // became busy.
    if (c.progress_busy) session.progress_busy_since = now;
    {
        std::lock_guard notepad_lock(session.notepad.mutex);
        // Bounded by both lengths: carried parts beyond the new session's count are dropped, and
        // parts not carried keep what make_session gave them.
        for (size_t i = 0; i < session.notepad.parts.size() && i < c.notepad.size(); ++i) {
            session.notepad.parts[i].rev = c.notepad[i].rev;
            session.notepad.parts[i].data =
                std::make_shared<const std::vector<uint8_t>>(std::move(c.notepad[i].data));
        }
    }
    session.info_pending = true;
    session.resized = true;
    return made;
}

}  // namespace dera
