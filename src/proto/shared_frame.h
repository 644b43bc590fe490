// Encoded frames shared by reference count among the connections that send them, and
// the builders of the frames a session sends to every client (Output, Snapshot,
// Notepad), each written once into a buffer of its exact size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace dera::proto {

// An encoded frame, immutable and shared by reference count among connections. A
// frame made with `allocate` keeps its count and its bytes in one allocation.
class SharedFrame {
  public:
    SharedFrame() = default;
    // A frame of `len` bytes; the caller writes them through `*fill` before sharing it.
    static SharedFrame allocate(size_t len, uint8_t** fill);
    // Takes over an encoded frame without copying it.
    static SharedFrame adopt(std::vector<uint8_t> bytes);
    // The `len` bytes at `data`, which `owner` keeps alive (frames that share one
    // buffer).
    static SharedFrame share(std::shared_ptr<const uint8_t> owner, const uint8_t* data,
                             size_t len) {
        return SharedFrame(std::shared_ptr<const uint8_t>(std::move(owner), data), len);
    }

    // The bytes from `offset` on, sharing these (what is left of a frame sent in part).
    SharedFrame tail(size_t offset) const {
        return SharedFrame(std::shared_ptr<const uint8_t>(bytes_, bytes_.get() + offset),
                           len_ - offset);
    }

    const uint8_t* data() const { return bytes_.get(); }
    size_t size() const { return len_; }
    const uint8_t* begin() const { return bytes_.get(); }
    const uint8_t* end() const { return bytes_.get() + len_; }
    std::span<const uint8_t> bytes() const { return {bytes_.get(), len_}; }
    explicit operator bool() const { return bytes_ != nullptr; }
    long use_count() const { return bytes_.use_count(); }
    // The same shared bytes (not merely equal ones).
    bool operator==(const SharedFrame& other) const { return bytes_ == other.bytes_; }

  private:
    SharedFrame(std::shared_ptr<const uint8_t> bytes, size_t len)
        : bytes_(std::move(bytes)), len_(len) {}

    std::shared_ptr<const uint8_t> bytes_;
    size_t len_ = 0;
};

// The Output frame for `data`, byte-identical to encode_message's (n + 13 bytes for
// n data bytes), written once into a buffer of exactly that size.
SharedFrame encode_output_frame(uint32_t id, std::span<const uint8_t> data);

// The Snapshot frame for one chunk, byte-identical to encode_message's (n + 14 bytes
// for n chunk bytes), the chunk copied once into a buffer of exactly that size.
SharedFrame encode_snapshot_frame(uint32_t id, bool first, bool last,
                                  std::span<const uint8_t> chunk);

// The Snapshot frames of a whole snapshot cut into chunks of `chunk_bytes` (the last
// holds the rest; no bytes make one empty chunk), byte-identical to
// encode_snapshot_frame's, made in the snapshot's own buffer: `snapshot` (`len` bytes
// from malloc) is taken over, grown by the frames' headers with its chunks moved apart
// to make room for them, and freed once the last frame is dropped. A snapshot of a
// long history is most of a megabyte, and writing it again into fresh memory costs a
// page fault for every 4 KiB. When the buffer cannot grow, the frames are made as
// encode_snapshot_frame makes them (and the buffer freed).
std::vector<SharedFrame> snapshot_frames_in_place(uint32_t id, uint8_t* snapshot, size_t len,
                                                  size_t chunk_bytes);

// The Notepad frame for one part, byte-identical to encode_message's (n + 22 bytes for
// n data bytes), the data copied once into a buffer of exactly that size.
SharedFrame encode_notepad_frame(uint32_t id, uint8_t part, uint64_t rev,
                                 std::span<const uint8_t> data);

}  // namespace dera::proto
