// The command line's side of the socket: a connection to the daemon with its
// handshake, one request at a time, and replies read with a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "proto/message.h"
#include "util/fd.h"
#include "util/result.h"

namespace dera {

// The name the command line gives in its Hello.
inline constexpr std::string_view kClientName = "dera-cli";

// One connection to the daemon, used by one thread. Dropping it closes both
// descriptors; that is how a command ends its connection.
struct Client {
    std::vector<uint8_t> recv_buf;  // received, not yet taken as a frame
    proto::Message welcome;         // the daemon's Welcome
    UniqueFd reader;                // the socket; only received from
    UniqueFd writer;                // its duplicate; only sent on
    uint32_t next_req = 0;          // incremented before every request with a req

    // The req for the next request.
    uint32_t take_req() { return ++next_req; }
};

// Connects to the socket at `path` and checks that the daemon is of this user.
// Another user's daemon is refused with a permission-denied error; so is a socket
// this user may not open. `permission_denied` (when given) tells which kind it was.
Result<UniqueFd> connect_checked(std::string_view path, bool* permission_denied = nullptr);

// A connected Client whose handshake has completed.
Result<Client> connect_to_daemon(std::string_view path);

// Encodes `message` into one frame and sends all of it on the writer.
Result<void> send_message(Client& client, const proto::Message& message);

// The next message, or nothing once `allowed` has passed. A frame already in the
// buffer is returned even after the time is up.
Result<std::optional<proto::Message>> recv_reply(Client& client, std::chrono::nanoseconds allowed);

// Decides whether a message ends a request's wait; a message it does not take is
// skipped.
using ReplyTest = std::function<bool(proto::Message& message)>;

// Sends `request` (carrying `req`) and reads until `take` accepts a message. An Error
// with this req ends the wait with its text; nothing within `limit` ends it with
// "timed out waiting for {awaited}"; a failure to receive is returned as it is.
Result<void> request_and_wait(Client& client, const proto::Message& request, uint32_t req,
                              std::chrono::nanoseconds limit, std::string_view awaited,
                              const ReplyTest& take);

}  // namespace dera
