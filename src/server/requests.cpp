/*
 * Dispatches each decoded request of a connection to its handler and answers only by pushing
 * messages onto that connection's queue. handle_request visits the message variant and picks one
 * arm per request type. Most handlers first look the session up with find_session, then hold the
 * session's mutex only for a short span to read or change its state, and call wake_session after
 * releasing it. Errors echo the request's req where the request carries one; Input, Kill and
 * Colors answer theirs with 0. A Hello after the handshake is ignored, and any non-request type
 * gets a bad-request error naming its wire type.
 */
#include "server/requests.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

#include "alert/alert_queue.h"
#include "connection/connection.h"
#include "handoff/upgrade.h"
#include "proto/error_code.h"
#include "server/create.h"
#include "server/file_requests.h"
#include "server/notepad_requests.h"
#include "server/server.h"
#include "session/session.h"
#include "term/terminal.h"
#include "util/helpers.h"

namespace dera {

namespace {

using proto::Message;

void answer_error(Connection& connection, uint32_t req, uint16_t code, std::string text) {
    client_queue_push(connection, proto::Error{req, code, std::move(text)});
}

std::string id_text(uint32_t id) {
    return std::to_string(id);
}

// The focus reports a terminal sends when its window gains or loses focus; they are
// not typing.
bool is_focus_report(const std::vector<uint8_t>& data) {
    return data.size() == 3 && data[0] == 0x1B && data[1] == '[' &&
           (data[2] == 'I' || data[2] == 'O');
}

PtySize client_size(uint16_t cols, uint16_t rows, uint32_t cell_w, uint32_t cell_h) {
    // Only the cell pixel sizes are clamped to kMaxCellPixels; cols and rows pass through
    // unchanged, so a zero cell size stays zero.
    return PtySize{cols, rows, std::min(cell_w, kMaxCellPixels), std::min(cell_h, kMaxCellPixels)};
}

// An unknown id is ignored without an answer.
void handle_looking(Server& server, const proto::Looking& request) {
    auto session = find_session(server, request.id);
    if (!session) return;
    {
        std::lock_guard lock(session->mutex);
        // The requested mute is capped, so asking for 3600 seconds sets looking_until 600 seconds
        // ahead.
        const auto secs = std::min(request.secs, kMaxLookingSecs);
        session->looking_until = MonoClock::now() + std::chrono::seconds(secs);
    }
    cancel_pending_alerts(request.id);
}

// The caller holds the session's mutex. Foreground info is read afresh only while the session has
// not ended; an ended session reports the last info read. cols and rows keep their defaults when
// the terminal has no events box.
proto::SessionInfo session_info(Session& session) {
    if (!session.ended) {
        session.foreground =
            read_foreground_info(session.pid, session.pty.get(), terminal_title(session.terminal));
    }
    proto::SessionInfo info;
    info.id = session.id;
    info.pid = static_cast<uint32_t>(session.pid);
    if (const TermEvents* box = session.terminal.events) {
        info.cols = box->cols;
        info.rows = box->rows;
    }
    info.created = session.created;
    // The client count saturates at UINT16_MAX instead of wrapping.
    info.clients = static_cast<uint16_t>(std::min<size_t>(session.clients.size(), UINT16_MAX));
    info.exited = session.exited;
    // status is reported only once the program has exited, and is 0 before that.
    info.status = session.exited ? session.status : 0;
    info.title = session.foreground.title;
    info.cwd = session.foreground.cwd;
    info.program = session.foreground.program;
    info.argv = session.argv;
    info.key = session.key;
    const TerminalMemory memory = terminal_memory(session);
    info.memory = memory.memory;
    info.compressed_pages = memory.compressed_pages;
    return info;
}

// References are copied out under sessions_mutex, and each session's mutex is taken only after it
// is released, because the lock order never takes a session's mutex while `sessions` is held. The
// sessions are then locked one at a time.
void handle_list(Server& server, Connection& connection, const proto::List& request) {
    std::vector<std::shared_ptr<Session>> sessions;
    {
        std::lock_guard lock(server.sessions_mutex);
        for (const auto& [id, session] : server.sessions) sessions.push_back(session);
    }
    std::sort(sessions.begin(), sessions.end(),
              [](const auto& a, const auto& b) { return a->id < b->id; });
    proto::Sessions reply{request.req, {}};
    reply.sessions.reserve(sessions.size());
    for (const auto& session : sessions) {
        std::lock_guard lock(session->mutex);
        reply.sessions.push_back(session_info(*session));
    }
    client_queue_push(connection, reply);
}

void handle_attach(Server& server, const std::shared_ptr<Connection>& connection,
                   const proto::Attach& request) {
    auto session = find_session(server, request.id);
    if (!session) {
        answer_error(*connection, request.req, kErrNoSession, "no session " + id_text(request.id));
        return;
    }
    // A zero column or row count leaves the sizes as they are, unlike Resize, which turns zero
    // into 1.
    if (request.cols != 0 && request.rows != 0) {
        set_client_size(*session, connection->id,
                        client_size(request.cols, request.rows, request.cell_w, request.cell_h),
                        true);
    }
    {
        std::lock_guard lock(session->mutex);
        if (!session->ended) {
            // Removing the connection from both lists first keeps a repeated Attach from listing
            // it twice.
            std::erase(session->clients, connection);
            std::erase(session->attach_pending, connection);
            auto frames = snapshot_frames(*session);
            if (frames) {
                // The snapshot is queued under the session's mutex and before the connection joins
                // `clients`, so no output of the session can reach this connection ahead of its
                // snapshot.
                queue_snapshot_frames(*connection, session->id, *frames);
                session->clients.push_back(connection);
            } else {
                // Without frames the connection waits in attach_pending and is not yet in
                // `clients`.
                session->attach_pending.push_back(connection);
            }
            // The info message is queued in both cases, after the snapshot when there is one.
            client_queue_push(*connection, make_info_message(session->id, session->foreground));
            return;
        }
    }
    // Reached only for a session that has ended; the error goes out after the mutex is released.
    answer_error(*connection, request.req, kErrNoSession,
                 "session " + id_text(request.id) + " has ended");
}

void handle_detach(Server& server, const std::shared_ptr<Connection>& connection,
                   const proto::Detach& request) {
    // An unknown id is ignored.
    if (auto session = find_session(server, request.id)) detach_client(*session, connection);
}

void handle_input(Server& server, Connection& connection, proto::Input request) {
    // The size is taken before the request is moved from, for the error texts.
    const size_t n = request.data.size();
    auto session = find_session(server, request.id);
    if (!session) {
        answer_error(connection, 0, kErrNoSession,
                     "no session " + id_text(request.id) + "; " + std::to_string(n) +
                         " bytes of input dropped");
        return;
    }

    // Whoever types decides the session's size.
    bool resized = false;
    {
        std::lock_guard lock(session->mutex);
        // Promotion and the wake are separate steps so that wake_session runs outside the mutex.
        resized = promote_typing_client(*session, connection.id);
    }
    if (resized) wake_session(*session);

    // Focus reports are still written to the pty, but they neither cancel alerts nor move
    // last_input.
    const bool typing = !is_focus_report(request.data);
    bool stored = false;
    {
        std::lock_guard lock(session->mutex);
        // The whole Input is refused rather than cut short. With input_limit 16 MiB and 16 MiB
        // minus 10 bytes already pending, a 20-byte Input is dropped entirely. An ended session
        // refuses input the same way.
        if (!session->ended && session->pty_writes.size() + n <= server.config.input_limit) {
            session->pty_writes.append(request.data);
            if (typing) {
                // The pending alert goes first and the clock is read after: an alert the
                // worker took off the queue meanwhile sees input after its pass began.
                cancel_pending_alerts(request.id);
                session->last_input = MonoClock::now();
            }
            stored = true;
        }
    }
    if (!stored) {
        answer_error(connection, 0, kErrInputRefused,
                     "session " + id_text(request.id) + " isn't reading its input; " +
                         std::to_string(n) + " bytes dropped");
        return;
    }
    wake_session(*session);
}

void handle_resize(Server& server, Connection& connection, const proto::Resize& request) {
    auto session = find_session(server, request.id);
    if (!session) return;
    // Zero columns or rows become 1, so a 0x40 resize sets 1x40.
    const uint16_t cols = request.cols == 0 ? 1 : request.cols;
    const uint16_t rows = request.rows == 0 ? 1 : request.rows;
    set_client_size(*session, connection.id,
                    client_size(cols, rows, request.cell_w, request.cell_h), false);
}

void handle_kill(Server& server, Connection& connection, const proto::Kill& request) {
    auto session = find_session(server, request.id);
    if (!session) {
        answer_error(connection, 0, kErrNoSession, "no session " + id_text(request.id));
        return;
    }
    // Signal 0 sends no signal: it marks the session for closing and wakes its I/O thread.
    if (request.signal == 0) {
        {
            std::lock_guard lock(session->mutex);
            session->close_requested = true;
        }
        wake_session(*session);
        return;
    }
    // The signals go out while the session's mutex is held: the exit watcher reaps the
    // program only under that mutex, so a program not yet marked exited cannot be reaped
    // (and its pid handed to another process) before its group is signalled. Once it has
    // been reaped its group is left alone.
    std::lock_guard lock(session->mutex);
    // tcgetpgrp fails with -1, and a missing pty also gives -1; either way the foreground group is
    // skipped below.
    const pid_t foreground = session->pty ? ::tcgetpgrp(session->pty.get()) : -1;
    // The negative pid sends the signal to the program's whole process group.
    if (!session->exited) ::kill(-session->pid, request.signal);
    // A foreground job in a group of its own, such as one a shell started, gets the signal too.
    // When it shares the program's group it is not signalled twice.
    if (foreground > 0 && foreground != session->pid) ::kill(-foreground, request.signal);
}

void handle_colors(Server& server, Connection& connection, const proto::Colors& request) {
    auto session = find_session(server, request.id);
    if (!session) return;
    bool applied = false;
    {
        std::lock_guard lock(session->mutex);
        applied = apply_colors(session->terminal, session->colors, request.dark, request.rgb);
    }
    // A rejected color set is answered with the byte count it carried.
    if (!applied) {
        answer_error(
            connection, 0, kErrBadRequest,
            "COLORS needs 19 colors, got " + std::to_string(request.rgb.size()) + " bytes");
    }
}

// One upgrade at a time; a successful one never returns here (the process has become the
// new executable). The log tells a refusal, which touched nothing, from an exec that
// failed after the files in transit were dropped; the client gets the same error.
void handle_upgrade(Server& server, Connection& connection, const proto::Upgrade& request) {
    UpgradeFailure failure;
    bool claimed = false;
    {
        std::lock_guard lock(server.upgrade_mutex);
        // Only the claim is made under upgrade_mutex; upgrade_daemon runs without it, so a second
        // request finds upgrade_running set and is refused at once instead of waiting.
        if (server.upgrade_running) {
            failure.text = "an upgrade is already under way";
        } else {
            server.upgrade_running = true;
            claimed = true;
        }
    }
    if (claimed) {
        failure = upgrade_daemon(server, request.path);
        std::lock_guard lock(server.upgrade_mutex);
        // The flag is cleared only when upgrade_daemon comes back, which means the upgrade failed.
        server.upgrade_running = false;
    }
    if (failure.exec_failed) {
        std::string line =
            "ruxd: upgrade to " + request.path + " failed at its exec: " + failure.text;
        if (failure.files_dropped != 0) {
            line +=
                "; " + std::to_string(failure.files_dropped) + " file(s) in transit were dropped";
        }
        log_line(line);
    } else {
        log_line("ruxd: upgrade to " + request.path + " refused: " + failure.text);
    }
    // Every path that reaches this point ends in an error, whether the upgrade was refused or its
    // exec failed.
    answer_error(connection, request.req, kErrUpgradeRefused, failure.text);
}

}  // namespace

std::string not_a_request_text(uint8_t wire_type) {
    return "not a request: type " + std::to_string(wire_type);
}

TerminalMemory terminal_memory(const Session& session) {
    return session.terminal.memory_usage();
}

void handle_request(const std::shared_ptr<Server>& server,
                    const std::shared_ptr<Connection>& connection, Message message) {
    // The message is moved into the visit, so the arms that take their request by value (Create,
    // Input, NotepadPut) receive it moved.
    std::visit(
        [&](auto&& request) {
            using T = std::decay_t<decltype(request)>;
            if constexpr (std::is_same_v<T, proto::Hello>) {
                // A second Hello changes nothing.
            } else if constexpr (std::is_same_v<T, proto::Ping>) {
                client_queue_push(*connection, proto::Pong{request.req});
            } else if constexpr (std::is_same_v<T, proto::Looking>) {
                handle_looking(*server, request);
            } else if constexpr (std::is_same_v<T, proto::List>) {
                handle_list(*server, *connection, request);
            } else if constexpr (std::is_same_v<T, proto::Create>) {
                handle_create(server, connection, std::move(request));
            } else if constexpr (std::is_same_v<T, proto::Attach>) {
                handle_attach(*server, connection, request);
            } else if constexpr (std::is_same_v<T, proto::Detach>) {
                handle_detach(*server, connection, request);
            } else if constexpr (std::is_same_v<T, proto::Input>) {
                handle_input(*server, *connection, std::move(request));
            } else if constexpr (std::is_same_v<T, proto::Resize>) {
                handle_resize(*server, *connection, request);
            } else if constexpr (std::is_same_v<T, proto::Kill>) {
                handle_kill(*server, *connection, request);
            } else if constexpr (std::is_same_v<T, proto::Colors>) {
                handle_colors(*server, *connection, request);
            } else if constexpr (std::is_same_v<T, proto::Upgrade>) {
                handle_upgrade(*server, *connection, request);
            } else if constexpr (std::is_same_v<T, proto::NotepadWatch>) {
                handle_notepad_watch(*server, connection, request);
            } else if constexpr (std::is_same_v<T, proto::NotepadPut>) {
                handle_notepad_put(*server, connection, std::move(request));
            } else if constexpr (std::is_same_v<T, proto::FileBegin>) {
                handle_file_begin(*server, *connection, request);
            } else if constexpr (std::is_same_v<T, proto::FileData>) {
                handle_file_data(*connection, request);
            } else {
                // Any other alternative of the message variant, such as a reply type sent by a
                // client, is answered with req 0.
                answer_error(*connection, 0, kErrBadRequest, not_a_request_text(T::kWireType));
            }
        },
        std::move(message));
}

}  // namespace dera
