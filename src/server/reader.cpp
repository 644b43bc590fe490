/*
 * Runs one client connection on its reader thread. serve_connection first greets: the first frame
 * must be a Hello in this protocol, and the Welcome is sent at once. serve_requests then loops: it
 * flushes what the last request queued, reads a frame, filters out non-request types, decodes and
 * hands the message to handle_request. On bad types or payloads it queues an error and keeps the
 * connection. When the client leaves, the socket is shut down and unregister_client takes the
 * connection out of every session and the client map.
 */
#include "server/reader.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "connection/connection.h"
#include "proto/error_code.h"
#include "proto/frame.h"
#include "server/connection_writer.h"
#include "server/requests.h"
#include "server/server.h"
#include "session/session.h"
#include "util/helpers.h"
#include "util/utf8.h"
#include "util/version.h"

namespace dera {

namespace {

// How long a client that speaks another protocol has to read why it is turned away.
constexpr auto kMismatchLinger = std::chrono::milliseconds(100);

// The handshake: true when the client said Hello in our protocol and was welcomed.
bool greet(Server& server, Connection& connection, int socket) {
    auto frame = proto::read_frame(socket);
    // A failed read or a read that yields no frame ends the handshake without a reply.
    if (!frame || !*frame) return false;
    auto message = proto::decode_message((*frame)->wire_type, (*frame)->payload);
    if (!message) return false;
    auto* hello = std::get_if<proto::Hello>(&*message);
    if (hello == nullptr) return false;
    // The Error is queued rather than sent here. The linger gives it time to leave before the
    // connection is dropped.
    if (hello->proto != kProtocolVersion) {
        client_queue_push(connection,
                          proto::Error{0, kErrProtocol, protocol_mismatch_text(hello->proto)});
        std::this_thread::sleep_for(kMismatchLinger);
        return false;
    }
    client_queue_push(connection, make_welcome(server));
    // The greeting counts as done only if the queued Welcome could be sent from this thread.
    return send_queued_now(connection, socket);
}

// Requests until the client goes away or sends something that is not a frame.
void serve_requests(const std::shared_ptr<Server>& server,
                    const std::shared_ptr<Connection>& connection, int socket) {
    for (;;) {
        // What this connection's last request queued goes out now, from here, when the
        // writer is not sending: the reply does not wait for the writer to wake. A
        // closed queue ends the connection.
        if (!send_queued_now(*connection, socket)) return;
        auto frame = proto::read_frame(socket);
        if (!frame || !*frame) return;
        const uint8_t type = (*frame)->wire_type;
        // A frame of a non-request type gets an error, and its payload is never decoded. The
        // connection carries on.
        if (!is_request_type(type)) {
            client_queue_push(*connection,
                              proto::Error{0, kErrBadRequest, not_a_request_text(type)});
            continue;
        }
        auto message = proto::decode_message(type, (*frame)->payload);
        if (!message) {
            // A payload that fails to decode gets its decoder's text as the error, and the
            // connection stays open.
            client_queue_push(*connection, proto::Error{0, kErrBadRequest, message.error().text()});
            continue;
        }
        (*frame)->payload = {};
        handle_request(server, connection, std::move(*message));
    }
}

}  // namespace

// Hello is among these types, so a Hello after the handshake reaches handle_request instead of
// getting the bad-request error.
bool is_request_type(uint8_t wire_type) {
    switch (wire_type) {
        case proto::Hello::kWireType:
        case proto::Ping::kWireType:
        case proto::List::kWireType:
        case proto::Create::kWireType:
        case proto::Attach::kWireType:
        case proto::Detach::kWireType:
        case proto::Input::kWireType:
        case proto::Resize::kWireType:
        case proto::Kill::kWireType:
        case proto::Colors::kWireType:
        case proto::Upgrade::kWireType:
        case proto::Looking::kWireType:
        case proto::NotepadWatch::kWireType:
        case proto::NotepadPut::kWireType:
        case proto::FileBegin::kWireType:
        case proto::FileData::kWireType:
            return true;
        default:
            return false;
    }
}

std::string welcome_host_name() {
    std::array<char, 256> buf{};
    // A failed lookup sends an empty host name. strnlen bounds the length in case the name fills
    // the buffer without a terminating NUL.
    if (::gethostname(buf.data(), buf.size()) != 0) return "";
    const size_t len = ::strnlen(buf.data(), buf.size());
    return utf8_lossy(std::string_view(buf.data(), len));
}

proto::Welcome make_welcome(const Server& server) {
    proto::Welcome welcome;
    welcome.proto = kProtocolVersion;
    welcome.version = version_string();
    welcome.pid = static_cast<uint32_t>(::getpid());
    welcome.os = "linux";
    welcome.host = welcome_host_name();
    welcome.home = home_dir();
    welcome.instance = server.daemon_id;
    welcome.caps = kWelcomeCaps;
    return welcome;
}

std::string protocol_mismatch_text(uint16_t theirs) {
    // Example: a client saying Hello with protocol 7 reads "dera speaks protocol N, not 7", where
    // N is this build's kProtocolVersion.
    return "dera speaks protocol " + std::to_string(kProtocolVersion) + ", not " +
           std::to_string(theirs);
}

// Takes ownership of the socket: the descriptor closes when `socket` goes out of scope, on every
// path.
void serve_connection(std::shared_ptr<Server> server, std::shared_ptr<Connection> connection,
                      UniqueFd socket) {
    if (!greet(*server, *connection, socket.get())) {
        unregister_client(*server, connection);
        return;  // the descriptor closes here, without a shutdown
    }
    serve_requests(server, connection, socket.get());
    ::shutdown(socket.get(), SHUT_RDWR);
    unregister_client(*server, connection);
}

void unregister_client(Server& server, const std::shared_ptr<Connection>& connection) {
    // The send queue closes first, so nothing more is queued to a client that is leaving.
    close_send_queue(*connection);
    // An unfinished file never outlives its connection.
    drop_all_transfers(connection->transfers);
    // The sessions are copied out under the map lock, so detach_client runs with sessions_mutex
    // released. The copies keep each session alive meanwhile.
    std::vector<std::shared_ptr<Session>> sessions;
    {
        std::lock_guard lock(server.sessions_mutex);
        for (const auto& [id, session] : server.sessions) sessions.push_back(session);
    }
    for (const auto& session : sessions) detach_client(*session, connection);
    {
        std::lock_guard lock(server.clients_mutex);
        server.clients.erase(connection->id);
    }
    // The idle clock is updated last, once the connection has left both the sessions and the
    // client map.
    update_idle_clock(server);
}

}  // namespace dera
