/*
 * Fetches a session's snapshot bytes and decodes them into a Terminal. A decode failure becomes a
 * plain error carrying its text.
 */
#include "client/snapshot_terminal.h"

#include "client/session_requests.h"

namespace dera {

Result<Terminal> fetch_snapshot(Client& client, uint32_t id) {
    auto bytes = fetch_snapshot_bytes(client, id);
    if (!bytes) return std::move(bytes).error();
    auto terminal = decode_snapshot(*bytes);
    if (!terminal) return Error::other(terminal.error().text());
    return std::move(terminal).value();
}

}  // namespace dera
