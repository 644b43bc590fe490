// The daemon's requests: one arm per request a client may send after the handshake.
// Every arm runs on the calling connection's reader thread and only queues its answers
// on that connection; none writes to a socket.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "proto/message.h"
#include "term/terminal.h"

namespace dera {

struct Server;
struct Connection;
struct Session;

// A Looking request mutes a session's alerts for at most this long.
inline constexpr uint16_t kMaxLookingSecs = 600;

// "not a request: type {t}"
std::string not_a_request_text(uint8_t wire_type);

// Handles one request of `connection`, queueing whatever it answers.
void handle_request(const std::shared_ptr<Server>& server,
                    const std::shared_ptr<Connection>& connection, proto::Message message);

// The memory a session's terminal holds (both screens, images included) and its
// compressed pages; both 0 when the engine cannot say. The caller holds the session's mutex.
TerminalMemory terminal_memory(const Session& session);

}  // namespace dera
