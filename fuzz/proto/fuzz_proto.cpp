// Arbitrary bytes as a stream of frames: every frame read is decoded, and every
// message that decodes must encode to a frame that reads and decodes back to it.
// The same bytes are also decoded directly as a payload, the first byte as its type.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "proto/frame.h"
#include "proto/message.h"
#include "proto/message_render.h"
#include "proto/shared_frame.h"

namespace {

using dera::Result;
using dera::proto::ByteSource;
using dera::proto::Frame;
using dera::proto::Message;

void check(bool ok) {
    if (!ok) std::abort();
}

// A source over `bytes` that hands out at most `step` bytes per call.
ByteSource source_over(std::span<const uint8_t> bytes, size_t& pos, size_t step) {
    return [bytes, &pos, step](uint8_t* buf, size_t len) -> Result<size_t> {
        const size_t n = std::min({len, step, bytes.size() - pos});
        if (n > 0) std::memcpy(buf, bytes.data() + pos, n);
        pos += n;
        return n;
    };
}

struct Stream {
    std::vector<Frame> frames;
    std::optional<dera::Error> end;  // nullopt: a clean end
};

Stream read_all(std::span<const uint8_t> bytes, size_t step) {
    Stream out;
    size_t pos = 0;
    const ByteSource source = source_over(bytes, pos, step);
    for (;;) {
        auto r = dera::proto::read_frame_from(source);
        if (!r) {
            out.end = std::move(r).error();
            return out;
        }
        if (!r->has_value()) return out;
        out.frames.push_back(std::move(**r));
    }
}

void check_message(const Message& message) {
    check(!dera::proto::render_message(message).empty());
    const std::vector<uint8_t> encoded = dera::proto::encode_message(message);
    size_t pos = 0;
    auto frame = dera::proto::read_frame_from(source_over(encoded, pos, encoded.size()));
    check(frame.ok() && frame->has_value() && pos == encoded.size());
    auto again = dera::proto::decode_message((*frame)->wire_type, (*frame)->payload);
    check(again.ok() && *again == message);
    if (const auto* output = std::get_if<dera::proto::Output>(&message)) {
        const dera::proto::SharedFrame shared =
            dera::proto::encode_output_frame(output->id, output->data);
        check(std::equal(shared.begin(), shared.end(), encoded.begin(), encoded.end()));
    }
}

void check_decode(uint8_t wire_type, std::span<const uint8_t> payload) {
    auto message = dera::proto::decode_message(wire_type, payload);
    if (message) {
        check_message(*message);
    } else {
        const auto& text = message.error().text();
        check(text == "short payload" || text == "not UTF-8" ||
              text.starts_with("unknown message type "));
    }
}

// A length word that promises far more than the input holds only makes read_frame
// allocate up to 16 MiB before it meets the end of the stream, which costs the fuzzer
// more time than the rest of a run. Such a length is shrunk to one that still runs
// past the end: the same path, at a small size. (The largest frame has its own test.)
std::vector<uint8_t> tame_lengths(std::span<const uint8_t> bytes) {
    constexpr uint32_t kSlack = 64 << 10;
    std::vector<uint8_t> out(bytes.begin(), bytes.end());
    size_t pos = 0;
    while (out.size() - pos >= 4) {
        uint8_t* word = out.data() + pos;
        uint32_t length = static_cast<uint32_t>(word[0]) | static_cast<uint32_t>(word[1]) << 8 |
                          static_cast<uint32_t>(word[2]) << 16 |
                          static_cast<uint32_t>(word[3]) << 24;
        if (length == 0 || length > dera::proto::kMaxFrameLength) break;  // refused here
        const size_t available = out.size() - pos - 4;
        if (length > available + kSlack) {
            length = static_cast<uint32_t>(available + 1 + length % kSlack);
            for (size_t i = 0; i < 4; ++i) word[i] = static_cast<uint8_t>(length >> (8 * i));
        }
        if (length > available) break;
        pos += 4 + length;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input(data, size);
    const std::vector<uint8_t> stream = tame_lengths(input);
    const std::span<const uint8_t> bytes(stream);

    // How the stream arrives in pieces must not change what is read from it.
    const Stream whole = read_all(bytes, size == 0 ? 1 : size);
    const Stream pieces = read_all(bytes, 1 + size % 7);
    check(whole.frames == pieces.frames && whole.end == pieces.end);
    for (const auto& frame : whole.frames) check_decode(frame.wire_type, frame.payload);

    if (size > 0) check_decode(data[0], input.subspan(1));
    return 0;
}
