// A connection's reader thread: the handshake, then one request after another until
// the client goes away, and the removal of a finished connection from the daemon.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "proto/message.h"
#include "util/fd.h"

namespace dera {

struct Server;
struct Connection;

// The capability bits a Welcome announces.
inline constexpr uint32_t kWelcomeCaps = 7;

// Whether a client may send this wire type as a request.
bool is_request_type(uint8_t wire_type);

// The whole host name (not cut at a dot), invalid UTF-8 replaced; empty when it cannot
// be read.
std::string welcome_host_name();

// The Welcome for a client that spoke our protocol, with the host name and home folder
// read afresh.
proto::Welcome make_welcome(const Server& server);

// "dera speaks protocol {ours}, not {theirs}"
std::string protocol_mismatch_text(uint16_t theirs);

// The body of the reader thread "dera-c{id}r". Owns `socket` (the writer has its own
// duplicate) and returns once the connection is over and unregistered.
void serve_connection(std::shared_ptr<Server> server, std::shared_ptr<Connection> connection,
                      UniqueFd socket);

// Takes a connection out of the daemon: its queue is closed, it leaves every session and
// the client registry, and the idle clock is brought up to date.
void unregister_client(Server& server, const std::shared_ptr<Connection>& connection);

}  // namespace dera
