#include "proto/frame.h"

#include <sys/socket.h>

#include <cerrno>
#include <string>

namespace dera::proto {

namespace {

enum class Fill { Full, Ended };

// Reads exactly `len` bytes, asking only for the bytes still missing. Ended: the
// source ended first (after any number of them).
Result<Fill> read_exact(const ByteSource& source, uint8_t* buf, size_t len) {
    size_t got = 0;
    while (got < len) {
        auto n = source(buf + got, len - got);
        if (!n) return std::move(n).error();
        if (*n == 0) return Fill::Ended;
        got += *n;
    }
    return Fill::Full;
}

}  // namespace

Result<std::optional<Frame>> read_frame_from(const ByteSource& source) {
    // The length word: an end anywhere inside it is a clean end.
    uint8_t head[kFrameHeaderSize];
    auto filled = read_exact(source, head, sizeof head);
    if (!filled) return std::move(filled).error();
    if (*filled == Fill::Ended) return std::optional<Frame>();
    const uint32_t length = static_cast<uint32_t>(head[0]) | static_cast<uint32_t>(head[1]) << 8 |
                            static_cast<uint32_t>(head[2]) << 16 |
                            static_cast<uint32_t>(head[3]) << 24;
    if (length == 0 || length > kMaxFrameLength) {
        return Error::invalid_data("bad frame length " + std::to_string(length));
    }

    // From the type byte on, the stream ending is an error.
    Frame frame;
    filled = read_exact(source, &frame.wire_type, 1);
    if (!filled) return std::move(filled).error();
    if (*filled == Fill::Ended) return Error::unexpected_eof();

    frame.payload.resize(length - 1);
    filled = read_exact(source, frame.payload.data(), frame.payload.size());
    if (!filled) return std::move(filled).error();
    if (*filled == Fill::Ended) return Error::unexpected_eof();
    return std::optional<Frame>(std::move(frame));
}

Result<std::optional<Frame>> read_frame(int socket) {
    return read_frame_from([socket](uint8_t* buf, size_t len) -> Result<size_t> {
        for (;;) {
            const ssize_t n = ::recv(socket, buf, len, 0);
            if (n >= 0) return static_cast<size_t>(n);
            if (errno != EINTR) return Error::last_os();
        }
    });
}

}  // namespace dera::proto
