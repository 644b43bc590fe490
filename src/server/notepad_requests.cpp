/*
 * Serves the notepad requests: NotepadWatch adds a watcher, and NotepadPut updates one part of a
 * session's notepad. Both handlers find the session and check `ended` under the session mutex.
 * Each takes the notepad mutex before letting the session mutex go, so no gap opens between the
 * check and the notepad work. Every change is encoded into one shared frame and queued to each
 * watcher while the notepad mutex is held.
 */
#include "server/notepad_requests.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "connection/connection.h"
#include "proto/error_code.h"
#include "proto/shared_frame.h"
#include "server/server.h"
#include "session/session.h"

namespace dera {

namespace {

// Queues one part of the session's notepad on `connection`. The caller holds the
// notepad mutex, so that every watcher sees a part's revisions in order.
void send_part(Connection& connection, uint32_t id, uint8_t index, const NotepadPart& part) {
    enqueue_notepad_frame(connection, id, index,
                          proto::encode_notepad_frame(id, index, part.rev, *part.data));
}

}  // namespace

void handle_notepad_watch(Server& server, const std::shared_ptr<Connection>& connection,
                          const proto::NotepadWatch& request) {
    auto session = find_session(server, request.id);
    if (!session) return;
    std::unique_lock session_lock(session->mutex);
    if (session->ended) return;
    std::lock_guard notepad_lock(session->notepad.mutex);
    session_lock.unlock();

    NotepadState& notepad = session->notepad;
    // Erasing first keeps each connection in the list once; a repeated watch moves it to the end.
    std::erase(notepad.watchers, connection);
    notepad.watchers.push_back(connection);
    for (uint8_t index = 0; index < kNotepadParts; ++index) {
        send_part(*connection, request.id, index, notepad.parts[index]);
    }
}

void handle_notepad_put(Server& server, const std::shared_ptr<Connection>& connection,
                        proto::NotepadPut request) {
    auto session = find_session(server, request.id);
    if (!session) return;
    // The text is made before the checks because both error messages use it.
    const std::string part_text = std::to_string(request.part);
    if (request.part >= kNotepadParts) {
        // The error carries request id 0 and the notepad error code; the part is left unchanged.
        client_queue_push(*connection,
                          proto::Error{0, kErrNotepad, "a notepad has no part " + part_text});
        return;
    }
    if (request.data.size() > kNotepadPartMaxBytes) {
        client_queue_push(*connection, proto::Error{0, kErrNotepad,
                                                    "part " + part_text + " of a notepad holds " +
                                                        std::to_string(kNotepadPartMaxBytes) +
                                                        " bytes at most, not " +
                                                        std::to_string(request.data.size())});
        return;
    }

    std::unique_lock session_lock(session->mutex);
    // A put to an ended session is dropped without any reply.
    if (session->ended) return;
    std::lock_guard notepad_lock(session->notepad.mutex);
    session_lock.unlock();

    NotepadState& notepad = session->notepad;
    NotepadPart& part = notepad.parts[request.part];
    // Example: with part.rev at 5, a put with base 5 stores the data as revision 6 and sends it to
    // everyone. A put with base 4 gets back revision 5 only.
    if (request.base != part.rev) {
        // Based on an outdated revision: the sender gets the current part to merge with.
        send_part(*connection, request.id, request.part, part);
        return;
    }
    part.rev = request.base + 1;
    // The frame is encoded before request.data is moved into the part, and this one frame is
    // shared by every watcher.
    const proto::SharedFrame frame =
        proto::encode_notepad_frame(request.id, request.part, part.rev, request.data);
    part.data = std::make_shared<const std::vector<uint8_t>>(std::move(request.data));
    for (const auto& watcher : notepad.watchers) {
        enqueue_notepad_frame(*watcher, request.id, request.part, frame);
    }
    // A sender that is not watching still gets the new part as its answer. A sender that is
    // watching already got it once in the loop above.
    if (std::find(notepad.watchers.begin(), notepad.watchers.end(), connection) ==
        notepad.watchers.end()) {
        enqueue_notepad_frame(*connection, request.id, request.part, frame);
    }
}

}  // namespace dera
