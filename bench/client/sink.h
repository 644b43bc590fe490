// Where a measuring client puts the bytes it drains: its stdout, written in batches,
// with a count of the bytes and of the line markers seen in them.
//
// A marker is "@@" followed by exactly 7 decimal digits. The end-to-end benchmark
// numbers every line of its streams this way, so that a client which shows the
// lines in another form (a multiplexer redrawing its screen) can still tell how
// many different lines reached it.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "util/result.h"

namespace dera::bench {

class Sink {
  public:
    explicit Sink(int fd) : fd_(fd) {}

    // Counts and scans `data` and queues it for writing. The bytes must stay valid
    // until the next flush.
    void add(std::span<const uint8_t> data);
    // Queues bytes that are written but neither counted nor scanned (a screen
    // printed from a snapshot).
    void add_uncounted(std::span<const uint8_t> data);
    // Scans `data` for markers without counting or writing it (the screen of a
    // snapshot, when what it shows is the question).
    void scan_only(std::span<const uint8_t> data) { scan(data.data(), data.size()); }
    // Writes everything queued.
    Result<void> flush();

    uint64_t bytes() const { return bytes_; }
    uint64_t distinct_markers() const { return distinct_; }
    // Wall-clock times (ns since the epoch) of the first and the last counted
    // bytes; 0 before any.
    int64_t first_byte_ns() const { return first_ns_; }
    int64_t last_byte_ns() const { return last_ns_; }
    // The highest marker number seen, or -1.
    int64_t highest_marker() const { return highest_; }

  private:
    void scan(const uint8_t* p, size_t n);
    void mark(uint32_t number);

    int fd_;
    std::vector<iovec> pending_;
    uint64_t bytes_ = 0;
    uint64_t distinct_ = 0;
    int64_t highest_ = -1;
    int64_t first_ns_ = 0;
    int64_t last_ns_ = 0;
    std::vector<uint64_t> seen_;  // one bit per marker number
    // Scanner state: 0 outside a marker, 1 after one '@', 2 after "@@".
    int state_ = 0;
    int digits_ = 0;
    uint32_t value_ = 0;
};

}  // namespace dera::bench
