// One program running in a pseudo-terminal and everything the daemon keeps about it:
// its terminal, pty, attached clients, pending input, foreground information, exit
// state and the flags by which its two threads, the request handlers and the upgrade
// talk to each other. Shared by reference count.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connection/connection.h"
#include "proto/message.h"
#include "proto/shared_frame.h"
#include "pty/spawn.h"
#include "session/byte_queue.h"
#include "session/client_sizes.h"
#include "session/foreground.h"
#include "term/terminal.h"
#include "util/fd.h"
#include "util/result.h"
#include "util/time.h"

namespace dera {

// Input from Create that is typed once the program leaves canonical mode, or at the
// deadline at the latest.
struct HeldInput {
    std::vector<uint8_t> bytes;
    MonoTime deadline;
};

// Held input is typed at the latest this long after the session was created.
inline constexpr std::chrono::seconds kHeldInputWait{5};

// One of a session's two notepad parts.
struct NotepadPart {
    uint64_t rev = 0;
    std::shared_ptr<const std::vector<uint8_t>> data =
        std::make_shared<const std::vector<uint8_t>>();
};

// The session's notepad, under its own mutex.
struct NotepadState {
    std::mutex mutex;
    std::vector<std::shared_ptr<Connection>> watchers;  // each connection at most once
    std::array<NotepadPart, 2> parts;
};

// What a new session starts with; the rest of the record starts empty.
struct SessionSetup {
    std::string key;
    std::vector<std::string> argv;
    uint64_t created = 0;  // seconds since the Unix epoch
    uint64_t scrollback = 0;
    uint32_t id = 0;
    pid_t pid = -1;
    Terminal terminal;
    UniqueFd pty;  // the master: non-blocking, close-on-exec
    std::optional<HeldInput> held_input;
};

struct Session {
    // Fixed at creation.
    const std::string key;
    const std::vector<std::string> argv;
    const uint64_t created;
    const uint64_t scrollback;
    const uint32_t id;
    const pid_t pid;

    // The session mutex guards everything down to `progress_busy_seen`.
    std::mutex mutex;
    std::vector<std::shared_ptr<Connection>> clients;         // receive Output, Info, Resized
    std::vector<std::shared_ptr<Connection>> attach_pending;  // still wait for a first snapshot
    ByteQueue pty_writes;
    ForegroundInfo foreground;
    std::vector<ClientSize> client_sizes;  // the last entry is the effective size
    std::optional<HeldInput> held_input;
    KeptColors colors;
    bool exited = false;  // the program has been reaped (or is gone)
    int32_t status = 0;   // raw wait status; 0 when the program was gone
    std::optional<MonoTime> last_info_refresh;
    std::optional<MonoTime> last_output;
    std::optional<MonoTime> quib_seen_since;
    std::optional<MonoTime> progress_busy_since;
    std::optional<MonoTime> command_started;
    std::optional<MonoTime> last_input;
    // When input holding a line end (Enter, typed or pasted) last reached the program:
    // it may start a job. Taken by the I/O thread's next refresh.
    std::optional<MonoTime> line_end_written;
    std::optional<MonoTime> looking_until;
    Terminal terminal;
    UniqueFd pty;  // closed by the teardown
    bool close_requested = false;
    bool ended = false;
    bool info_pending = true;
    bool resized = false;
    bool frozen = false;
    bool io_parked = false;
    bool io_done = false;
    bool progress_busy_seen = false;

    NotepadState notepad;

    // One byte on wake_write wakes the I/O thread.
    UniqueFd wake_read;
    UniqueFd wake_write;
    // Notified when the exit has been recorded.
    std::condition_variable exit_cond;
    // Notified when the I/O thread parks, starts its teardown and has ended the session,
    // and when the upgrade thaws the session.
    std::condition_variable freeze_cond;

    Session(SessionSetup setup, PipeEnds wake);
};

// A session with a fresh wake pipe (both ends non-blocking and close-on-exec).
Result<std::shared_ptr<Session>> make_session(SessionSetup setup);

// Writes one wake byte; errors are ignored.
void wake_session(Session& session);

// The terminal's snapshot as Snapshot frames of 256 KiB chunks, made in the buffer the
// engine encoded it into, to be queued (queue_snapshot_frames) for every client that
// needs it. Fails as encode_snapshot does. The caller holds the session's mutex.
Result<std::vector<proto::SharedFrame>> snapshot_frames(Session& session);

// Records a client's size (attach: the client just attached) and applies the effective
// size when the rule says so. Nothing once the session has ended.
void set_client_size(Session& session, uint64_t client_id, PtySize size, bool attach);

// Takes a connection off the session: its client lists, the notepad's watchers, its
// stale mark and its size entry (handing the decision to the next-last client).
void detach_client(Session& session, const std::shared_ptr<Connection>& connection);

// A typing client decides the size: its entry moves to the end and is applied. The
// caller holds the session mutex and writes the wake byte when this gives true.
bool promote_typing_client(Session& session, uint64_t client_id);

// Resizes the terminal, its box and the pty to `size` and tells the attached clients
// with Resized. The caller holds the session mutex. False when the session has ended
// or the size is the one it has.
bool apply_effective_size(Session& session, PtySize size);

// Info for the session's published foreground information.
proto::Info make_info_message(uint32_t id, const ForegroundInfo& foreground);

}  // namespace dera
