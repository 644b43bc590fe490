// The requests behind `ls`, `show`, `kill` and `link`, and the texts they print.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/client.h"
#include "proto/message.h"

namespace dera {

// How long `ls`, `show`, `kill` and `link` wait for their answer.
inline constexpr auto kRequestTime = std::chrono::seconds(10);

// The daemon's sessions, in the order it sent them.
Result<std::vector<proto::SessionInfo>> list_sessions(Client& client);

// The bytes of session `id`'s snapshot, gathered from its chunks.
Result<std::vector<uint8_t>> fetch_snapshot_bytes(Client& client, uint32_t id);

// Only send: the daemon answers neither.
Result<void> send_kill(Client& client, uint32_t id, int32_t signal);
Result<void> send_detach(Client& client, uint32_t id);

// "rux://session?host={host}&daemon={instance in hex}&id={id}".
std::string session_link(uint64_t instance, uint32_t id);

// One line of `ls`, without its newline.
std::string format_session_line(const proto::SessionInfo& session);

}  // namespace dera
