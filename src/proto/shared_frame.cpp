/*
 * Builds encoded frames as shared, reference-counted byte buffers. Output, Snapshot and Notepad
 * frames are each written once into an allocation of their exact size. All of them share one
 * layout: a little-endian length word, a type byte, the id, type-specific fields, then a
 * byte-string length and its bytes. `snapshot_frames_in_place` instead grows the snapshot's own
 * malloc buffer and moves its chunks apart so each gets a header in place, then hands out frames
 * that share that one buffer.
 */
#include "proto/shared_frame.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "proto/message.h"

namespace dera::proto {

SharedFrame SharedFrame::allocate(size_t len, uint8_t** fill) {
    // The bytes start uninitialised, so the caller must write every one of the `len` bytes through
    // `*fill`.
    std::shared_ptr<uint8_t[]> block = std::make_shared_for_overwrite<uint8_t[]>(len);
    *fill = block.get();
    // The aliasing constructor keeps the array alive while pointing at its first byte;
    // `block.get()` is evaluated before the move takes effect.
    return SharedFrame(std::shared_ptr<const uint8_t>(std::move(block), block.get()), len);
}

SharedFrame SharedFrame::adopt(std::vector<uint8_t> bytes) {
    auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    const size_t len = owner->size();
    const uint8_t* data = owner->data();
    // The vector's heap buffer does not move when the vector moves into `owner`, so `data` stays
    // valid as long as `owner` lives.
    return SharedFrame(std::shared_ptr<const uint8_t>(std::move(owner), data), len);
}

namespace {

void put_le32_at(uint8_t* at, uint32_t v) {
    // Least significant byte first: 0x01020304 is written as 04 03 02 01.
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

SharedFrame encode_output_frame(uint32_t id, std::span<const uint8_t> data) {
    // Length word, type, id, byte-string length, the bytes.
    constexpr size_t kOverhead = 4 + 1 + 4 + 4;
    const size_t len = kOverhead + data.size();
    uint8_t* out = nullptr;
    SharedFrame frame = SharedFrame::allocate(len, &out);
    // The length word counts the bytes after itself: 3 data bytes give len 16 and a word of 12.
    put_le32_at(out, static_cast<uint32_t>(len - 4));
    out[4] = Output::kWireType;
    put_le32_at(out + 5, id);
    put_le32_at(out + 9, static_cast<uint32_t>(data.size()));
    if (!data.empty()) std::memcpy(out + kOverhead, data.data(), data.size());
    return frame;
}

SharedFrame encode_snapshot_frame(uint32_t id, bool first, bool last,
                                  std::span<const uint8_t> chunk) {
    // Length word, type, id, flags (first 2, last 1), byte-string length, the bytes.
    constexpr size_t kOverhead = 4 + 1 + 4 + 1 + 4;
    const size_t len = kOverhead + chunk.size();
    uint8_t* out = nullptr;
    SharedFrame frame = SharedFrame::allocate(len, &out);
    put_le32_at(out, static_cast<uint32_t>(len - 4));
    out[4] = Snapshot::kWireType;
    put_le32_at(out + 5, id);
    // A snapshot that fits in one chunk is both first and last, giving flags 3.
    out[9] = static_cast<uint8_t>((first ? 2 : 0) | (last ? 1 : 0));
    put_le32_at(out + 10, static_cast<uint32_t>(chunk.size()));
    if (!chunk.empty()) std::memcpy(out + kOverhead, chunk.data(), chunk.size());
    return frame;
}

std::vector<SharedFrame> snapshot_frames_in_place(uint32_t id, uint8_t* snapshot, size_t len,
                                                  size_t chunk_bytes) {
    // Length word, type, id, flags (first 2, last 1), byte-string length.
    constexpr size_t kHeader = 4 + 1 + 4 + 1 + 4;
    // At least one chunk, so an empty snapshot still yields one frame with both flags set. For
    // example, len 10 with chunk_bytes 4 gives 3 chunks.
    const size_t chunks = std::max<size_t>(1, (len + chunk_bytes - 1) / chunk_bytes);
    std::vector<SharedFrame> frames;
    frames.reserve(chunks);
    // Makes room for one 14-byte header per chunk; for the 10-byte example that is 10 + 42 = 52
    // bytes.
    auto* grown = static_cast<uint8_t*>(std::realloc(snapshot, len + chunks * kHeader));
    if (grown == nullptr) {
        for (size_t i = 0; i < chunks; ++i) {
            const size_t start = i * chunk_bytes;
            const size_t n = std::min(chunk_bytes, len - start);
            frames.push_back(encode_snapshot_frame(id, i == 0, i + 1 == chunks,
                                                   std::span<const uint8_t>(snapshot + start, n)));
        }
        // The copies own their bytes, so the original buffer is released here.
        std::free(snapshot);
        return frames;
    }
    // From the last chunk back, so that no chunk is overwritten before it has moved.
    for (size_t i = chunks; i-- > 0;) {
        const size_t start = i * chunk_bytes;
        const size_t n = std::min(chunk_bytes, len - start);
        // Chunk i moves up by (i + 1) headers: in the example chunk 2 goes from offset 8 to a
        // frame at 36 with its payload at 50, chunk 1 to a frame at 18, and chunk 0 to a frame at
        // 0.
        uint8_t* frame = grown + start + i * kHeader;
        if (n > 0) std::memmove(frame + kHeader, grown + start, n);
        put_le32_at(frame, static_cast<uint32_t>(kHeader - 4 + n));
        frame[4] = Snapshot::kWireType;
        put_le32_at(frame + 5, id);
        frame[9] = static_cast<uint8_t>((i == 0 ? 2 : 0) | (i + 1 == chunks ? 1 : 0));
        put_le32_at(frame + 10, static_cast<uint32_t>(n));
    }
    // The buffer came from malloc/realloc, so it is released with free once the last frame sharing
    // it is dropped.
    const std::shared_ptr<const uint8_t> owner(
        grown, [](const uint8_t* p) { std::free(const_cast<uint8_t*>(p)); });
    for (size_t i = 0; i < chunks; ++i) {
        const size_t n = std::min(chunk_bytes, len - i * chunk_bytes);
        frames.push_back(
            SharedFrame::share(owner, grown + i * (chunk_bytes + kHeader), kHeader + n));
    }
    return frames;
}

SharedFrame encode_notepad_frame(uint32_t id, uint8_t part, uint64_t rev,
                                 std::span<const uint8_t> data) {
    // Length word, type, id, part, rev, byte-string length, the bytes.
    constexpr size_t kOverhead = 4 + 1 + 4 + 1 + 8 + 4;
    const size_t len = kOverhead + data.size();
    uint8_t* out = nullptr;
    SharedFrame frame = SharedFrame::allocate(len, &out);
    put_le32_at(out, static_cast<uint32_t>(len - 4));
    out[4] = Notepad::kWireType;
    put_le32_at(out + 5, id);
    out[9] = part;
    // The 64-bit revision is written as two little-endian words, low word first, which together
    // form one 8-byte little-endian value.
    put_le32_at(out + 10, static_cast<uint32_t>(rev));
    put_le32_at(out + 14, static_cast<uint32_t>(rev >> 32));
    put_le32_at(out + 18, static_cast<uint32_t>(data.size()));
    if (!data.empty()) std::memcpy(out + kOverhead, data.data(), data.size());
    return frame;
}

}  // namespace dera::proto
