// The file requests as a connection runs them, with the answer each gave in place of
// the send queue it would have been queued on.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "files/transfer.h"

namespace dera {

// FileBegin always answers.
inline proto::Message begin_answer(FileTransfers& transfers, DropPlace place, uint32_t xfer,
                                   std::string_view name, uint64_t size) {
    std::optional<proto::Message> answer;
    begin_transfer(transfers, place, xfer, name, size,
                   [&](const proto::Message& message) { answer = message; });
    return answer.value_or(proto::Message(proto::Ping{}));
}

// FileData answers, but for a cancel or an unknown transfer id.
inline std::optional<proto::Message> piece_answer(FileTransfers& transfers, uint32_t xfer,
                                                  uint8_t last, std::span<const uint8_t> data) {
    std::optional<proto::Message> answer;
    receive_file_piece(transfers, xfer, last, data,
                       [&](const proto::Message& message) { answer = message; });
    return answer;
}

}  // namespace dera
