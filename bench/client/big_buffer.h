// A byte buffer for the large pieces a measuring client receives (a snapshot of
// 10,000 lines is about 0.7 MB), mapped in 2 MiB-aligned regions that the kernel
// may back with huge pages. A fresh process touches every page of such a buffer
// for the first time, and on a virtual machine each first touch of a 4 KiB page
// can cost more than copying it; one huge page is a single fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace dera::bench {

class BigBuffer {
  public:
    BigBuffer() = default;
    explicit BigBuffer(size_t capacity) { reserve(capacity); }
    BigBuffer(const BigBuffer&) = delete;
    BigBuffer& operator=(const BigBuffer&) = delete;
    BigBuffer(BigBuffer&& other) noexcept { swap(other); }
    BigBuffer& operator=(BigBuffer&& other) noexcept {
        BigBuffer gone(std::move(*this));
        swap(other);
        return *this;
    }
    ~BigBuffer();

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    std::span<const uint8_t> bytes() const { return {data_, size_}; }

    // A buffer of `capacity` bytes in small pages, every page backed before it
    // returns (in one call, not one fault a page): no huge page, which the kernel
    // may have to make room for first, at times taking milliseconds.
    static BigBuffer populated(size_t capacity);

    // Room for at least `capacity` bytes; the bytes held are kept.
    void reserve(size_t capacity);
    // Appends `bytes`, growing the buffer when needed.
    void append(std::span<const uint8_t> bytes);
    // Sets the count of bytes held (at most the capacity); new bytes are whatever
    // the caller wrote there.
    void set_size(size_t size) { size_ = size; }
    void clear() { size_ = 0; }

  private:
    void swap(BigBuffer& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
        std::swap(mapping_, other.mapping_);
        std::swap(mapping_len_, other.mapping_len_);
    }

    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    void* mapping_ = nullptr;  // the whole mapping, of which data_ is the aligned part
    size_t mapping_len_ = 0;
};

}  // namespace dera::bench
