#include "server/connection_writer.h"

#include <sys/socket.h>

#include <algorithm>

#include "server/server.h"
#include "session/session.h"
#include "util/helpers.h"

namespace dera {

namespace {

// Replaces the output a stale client lost with a fresh snapshot of the session, or
// forgets the mark when the session is gone or the client no longer attached.
void send_stale_snapshot(Server& server, const std::shared_ptr<Connection>& connection,
                         uint32_t session_id) {
    std::shared_ptr<Session> session = find_session(server, session_id);
    if (!session) {
        clear_stale(*connection, session_id);
        return;
    }
    std::lock_guard lock(session->mutex);
    auto& clients = session->clients;
    if (std::find(clients.begin(), clients.end(), connection) == clients.end()) {
        clear_stale(*connection, session_id);
        return;
    }
    auto snapshot = encode_snapshot(session->terminal);
    if (snapshot) {
        queue_snapshot(*connection, session_id, *snapshot);
        return;
    }
    // The session's pump sends the snapshot once one can be made.
    std::erase(clients, connection);
    session->attach_pending.push_back(connection);
    clear_stale(*connection, session_id);
}

}  // namespace

void client_writer_loop(std::shared_ptr<Server> server, std::shared_ptr<Connection> connection,
                        UniqueFd socket) {
    std::vector<uint8_t> batch;
    batch.reserve(kWriteBatchBytes);
    for (;;) {
        WriterPass pass = take_writer_pass(*connection, batch);
        if (pass.closed) break;

        if (!batch.empty()) {
            if (!send_all(socket.get(), batch)) {
                ::shutdown(socket.get(), SHUT_RDWR);
                close_send_queue(*connection);
                break;
            }
            if (batch.capacity() > kSendBufferKeepMax) {
                std::vector<uint8_t>().swap(batch);
                batch.reserve(kWriteBatchBytes);
            }
        }

        for (uint32_t session_id : pass.stale_sessions) {
            send_stale_snapshot(*server, connection, session_id);
        }
    }
    // The reader's next read fails and it ends the connection.
    ::shutdown(socket.get(), SHUT_RDWR);
}

}  // namespace dera
