// Frames on the stream: a u32 little-endian length L (1 to 16 MiB), then L bytes,
// the wire type and the payload. Frames follow each other with nothing between.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "util/result.h"

namespace dera::proto {

// The largest accepted length word: the type byte and up to 16 MiB - 1 of payload.
inline constexpr uint32_t kMaxFrameLength = 16u << 20;
// The length word in front of every frame.
inline constexpr size_t kFrameHeaderSize = 4;

struct Frame {
    uint8_t wire_type = 0;
    std::vector<uint8_t> payload;  // exactly L - 1 bytes

    bool operator==(const Frame&) const = default;
};

// Fills up to `len` bytes of `buf` and returns how many it filled; 0 means the
// stream has ended.
using ByteSource = std::function<Result<size_t>(uint8_t* buf, size_t len)>;

// Reads one frame from a connected stream socket, asking for exactly the bytes of
// this frame and never more. nullopt: the stream ended cleanly before or inside the
// length word. A bad length is the invalid-data error "bad frame length {L}"; an end
// after the length word is an UnexpectedEof error; other failures are OS errors.
Result<std::optional<Frame>> read_frame(int socket);
// The same over any byte source.
Result<std::optional<Frame>> read_frame_from(const ByteSource& source);

}  // namespace dera::proto
