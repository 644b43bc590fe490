// Reading the daemon's (or a client's) messages off a socket, for tests that stand at
// the far end of one.
#pragma once

#include <optional>
#include <utility>

#include "proto/frame.h"
#include "proto/message.h"

namespace dera::test_support {

// The next message on the stream socket `fd`; none when the stream ended, the read
// failed (a receive timeout among others) or the frame did not decode.
inline std::optional<proto::Message> read_message(int fd) {
    auto frame = proto::read_frame(fd);
    if (!frame || !frame->has_value()) return std::nullopt;
    auto message = proto::decode_message((*frame)->wire_type, (*frame)->payload);
    if (!message) return std::nullopt;
    return std::move(*message);
}

}  // namespace dera::test_support
