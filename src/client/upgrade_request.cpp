/*
 * Sends an Upgrade and waits under one deadline for its outcome. Losing the connection counts as
 * success, a matching Error as refusal, and any other message is skipped.
 */
#include "client/upgrade_request.h"

#include <cerrno>

namespace dera {

namespace {

using Clock = std::chrono::steady_clock;

// Covers the end of file recv_reply reports and a reset from the read.
bool connection_dropped(const Error& error) {
    return error.kind() == ErrorKind::UnexpectedEof || error.os_code() == ECONNRESET;
}

}  // namespace

bool is_not_a_request(std::string_view text) {
    return text.size() >= 13 && text.starts_with("not a request");
}

Result<void> request_upgrade(Client& client, std::string_view path,
                             std::chrono::nanoseconds limit) {
    const uint32_t req = client.take_req();
    if (auto sent = send_message(client, proto::Upgrade{req, std::string(path)}); !sent) {
        return sent;
    }
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto now = Clock::now();
        const auto remaining = now < deadline ? deadline - now : Clock::duration::zero();
        auto reply = recv_reply(client, remaining);
        if (!reply) {
            // The daemon dropping the connection means it took the upgrade, so this returns
            // success.
            if (connection_dropped(reply.error())) return {};
            return std::move(reply).error();
        }
        if (!reply->has_value()) return Error::other("timed out waiting for the upgrade");
        const auto* error = std::get_if<proto::Error>(&**reply);
        // Messages other than Error are read past until the deadline.
        if (error == nullptr) continue;
        // An Error for another non-zero req is skipped.
        if (error->req == req || (error->req == 0 && is_not_a_request(error->message))) {
            return Error::other(error->message);
        }
    }
}

}  // namespace dera
