// Bytes waiting to be written to a program: appended at the back, written from the
// front in one contiguous piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace dera {

class ByteQueue {
  public:
    size_t size() const { return data_.size() - head_; }
    bool empty() const { return size() == 0; }

    // Everything queued, oldest first, as one contiguous piece.
    std::span<const uint8_t> front() const { return {data_.data() + head_, size()}; }

    void append(std::span<const uint8_t> bytes) {
        if (empty()) clear();
        data_.insert(data_.end(), bytes.begin(), bytes.end());
    }

    // Drops the first `n` bytes (at most size()).
    void consume(size_t n) {
        head_ += n;
        if (head_ >= data_.size()) {
            clear();
        } else if (head_ >= kCompactAt && head_ * 2 >= data_.size()) {
            data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }

    void clear() {
        if (data_.capacity() > kKeepCapacity) {
            std::vector<uint8_t>().swap(data_);
        } else {
            data_.clear();
        }
        head_ = 0;
    }

  private:
    static constexpr size_t kCompactAt = 64 * 1024;
    static constexpr size_t kKeepCapacity = 1024 * 1024;
    std::vector<uint8_t> data_;
    size_t head_ = 0;
};

}  // namespace dera
