/*
 * Counts, scans and batches the bytes a client drains. add records the byte count and wall-clock
 * times, feeds the marker scanner, and queues an iovec that points at the caller's own bytes.
 * flush then writes the whole queue with writev. The scanner's state lives in the object between
 * calls, so a marker split across two reads is still found. mark records each marker number once
 * in a bitset.
 */
#include "sink.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace dera::bench {
namespace {

// Seven digits reach at most 9,999,999, so a bitset of 10,000,000 bits covers every marker.
constexpr uint32_t kMarkerLimit = 10'000'000;  // 7 digits
constexpr int kMarkerDigits = 7;

}  // namespace

void Sink::add(std::span<const uint8_t> data) {
    if (data.empty()) return;
    bytes_ += data.size();
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    last_ns_ = static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    // first_ns_ stays 0 until the first nonempty add, because empty spans return before any time
    // is taken.
    if (first_ns_ == 0) first_ns_ = last_ns_;
    scan(data.data(), data.size());
    add_uncounted(data);
}

void Sink::add_uncounted(std::span<const uint8_t> data) {
    if (data.empty()) return;
    pending_.push_back(iovec{const_cast<uint8_t*>(data.data()), data.size()});
}

Result<void> Sink::flush() {
    size_t first = 0;
    while (first < pending_.size()) {
        // writev takes at most IOV_MAX entries per call, so a long queue is written in slices.
        const int count = static_cast<int>(std::min<size_t>(pending_.size() - first, IOV_MAX));
        const ssize_t n = ::writev(fd_, pending_.data() + first, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            // After a hard error the queue is dropped, so the next flush does not retry these
            // bytes.
            pending_.clear();
            return Error::last_os();
        }
        // Step over what was written; a short write leaves the rest of an entry.
        auto left = static_cast<size_t>(n);
        while (left > 0 && first < pending_.size()) {
            iovec& entry = pending_[first];
            // For example, entries of 4 and 17 bytes with n = 10: the first entry is passed, and
            // the second becomes 11 bytes starting 6 bytes in.
            if (left >= entry.iov_len) {
                left -= entry.iov_len;
                ++first;
            } else {
                entry.iov_base = static_cast<uint8_t*>(entry.iov_base) + left;
                entry.iov_len -= left;
                left = 0;
            }
        }
        while (first < pending_.size() && pending_[first].iov_len == 0) ++first;
    }
    pending_.clear();
    return {};
}

void Sink::scan(const uint8_t* p, size_t n) {
    const uint8_t* const end = p + n;
    while (p < end) {
        if (state_ == 0) {
            // Outside a marker, memchr jumps straight to the next '@' instead of stepping byte by
            // byte.
            p = static_cast<const uint8_t*>(std::memchr(p, '@', static_cast<size_t>(end - p)));
            if (p == nullptr) return;
            state_ = 1;
            ++p;
            continue;
        }
        const uint8_t c = *p++;
        if (state_ == 1) {
            state_ = c == '@' ? 2 : 0;
            digits_ = 0;
            value_ = 0;
        } else if (c >= '0' && c <= '9') {
            value_ = value_ * 10 + static_cast<uint32_t>(c - '0');
            if (++digits_ == kMarkerDigits) {
                mark(value_);
                state_ = 0;
            }
        } else if (c == '@') {
            // "@@@..." or "@@12@": the last '@' may open the next marker.
            state_ = digits_ == 0 ? 2 : 1;
            digits_ = 0;
            value_ = 0;
        } else {
            state_ = 0;
        }
    }
}

void Sink::mark(uint32_t number) {
    if (number >= kMarkerLimit) return;
    // The bitset (156,251 words, about 1.25 MB) is allocated on the first marker, so a sink that
    // sees no marker allocates nothing.
    if (seen_.empty()) seen_.assign(kMarkerLimit / 64 + 1, 0);
    uint64_t& word = seen_[number / 64];
    const uint64_t bit = uint64_t{1} << (number % 64);
    // A repeated number leaves distinct_ and highest_ unchanged.
    if ((word & bit) != 0) return;
    word |= bit;
    ++distinct_;
    if (static_cast<int64_t>(number) > highest_) highest_ = number;
}

}  // namespace dera::bench
