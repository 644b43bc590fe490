// Little-endian byte writing and bounds-checked reading, shared by the page
// packing (compress.cpp) and the snapshot format (snapshot.cpp). A reader
// never reads past its end: the first short read marks it failed and every
// later read gives zeros.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dera::vt {

// A growable byte buffer in malloc'd memory whose bytes can be handed over to
// a caller that frees them with std::free (release()). Grows geometrically.
class MallocBytes {
  public:
    MallocBytes() = default;
    MallocBytes(const MallocBytes&) = delete;
    MallocBytes& operator=(const MallocBytes&) = delete;
    MallocBytes(MallocBytes&& o) noexcept
        : p_(std::exchange(o.p_, nullptr)),
          size_(std::exchange(o.size_, 0)),
          cap_(std::exchange(o.cap_, 0)) {}
    ~MallocBytes() { std::free(p_); }

    uint8_t* data() { return p_; }
    const uint8_t* data() const { return p_; }
    size_t size() const { return size_; }
    size_t capacity() const { return cap_; }
    // Throws std::bad_alloc when memory runs out.
    void reserve(size_t n) {
        if (n > cap_) regrow(n);
    }
    void resize(size_t n) {
        reserve(n);
        size_ = n;
    }
    void push_back(uint8_t v) {
        if (size_ == cap_) regrow(size_ + 1);
        p_[size_++] = v;
    }
    void append(const uint8_t* b, size_t n) {
        if (n == 0) return;
        if (cap_ - size_ < n) regrow(size_ + n);
        std::memcpy(p_ + size_, b, n);
        size_ += n;
    }
    // Gives back room beyond size() when it is more than an eighth of it.
    void trim_slack() {
        if (size_ == 0 || cap_ - size_ <= size_ / 8) return;
        if (void* q = std::realloc(p_, size_)) {
            p_ = static_cast<uint8_t*>(q);
            cap_ = size_;
        }
    }
    // The bytes, now the caller's (free them with std::free).
    uint8_t* release() {
        size_ = cap_ = 0;
        return std::exchange(p_, nullptr);
    }

  private:
    void regrow(size_t need) {
        size_t cap = std::max(need, cap_ + cap_ / 2);
        void* q = std::realloc(p_, cap);
        if (!q) throw std::bad_alloc();
        p_ = static_cast<uint8_t*>(q);
        cap_ = cap;
    }
    uint8_t* p_ = nullptr;
    size_t size_ = 0;
    size_t cap_ = 0;
};

inline void append_bytes(std::vector<uint8_t>& out, const uint8_t* b, size_t n) {
    out.insert(out.end(), b, b + n);
}
inline void append_bytes(MallocBytes& out, const uint8_t* b, size_t n) {
    out.append(b, n);
}

// Writes into a std::vector<uint8_t> (ByteWriter) or a MallocBytes.
template <typename Buffer>
class BasicByteWriter {
  public:
    explicit BasicByteWriter(Buffer& out) : out_(out) {}

    void u8(uint8_t v) { out_.push_back(v); }
    void u16(uint16_t v) { fixed(v, 2); }
    void u32(uint32_t v) { fixed(v, 4); }
    void u64(uint64_t v) { fixed(v, 8); }
    void boolean(bool v) { out_.push_back(v ? 1 : 0); }
    void varint(uint64_t v) {
        while (v >= 0x80) {
            out_.push_back(uint8_t(v | 0x80));
            v >>= 7;
        }
        out_.push_back(uint8_t(v));
    }
    // Signed values as zigzag varints.
    void svarint(int64_t v) { varint((uint64_t(v) << 1) ^ uint64_t(v >> 63)); }
    void bytes(const void* p, size_t n) { append_bytes(out_, static_cast<const uint8_t*>(p), n); }
    // A length (varint) then the bytes.
    void blob(std::span<const uint8_t> b) {
        varint(b.size());
        bytes(b.data(), b.size());
    }
    void str(std::string_view s) {
        varint(s.size());
        bytes(s.data(), s.size());
    }
    size_t size() const { return out_.size(); }

  private:
    void fixed(uint64_t v, int n) {
        for (int i = 0; i < n; i++) out_.push_back(uint8_t(v >> (8 * i)));
    }
    Buffer& out_;
};

using ByteWriter = BasicByteWriter<std::vector<uint8_t>>;

class ByteReader {
  public:
    explicit ByteReader(std::span<const uint8_t> in) : p_(in.data()), end_(in.data() + in.size()) {}

    bool ok() const { return ok_; }
    bool at_end() const { return p_ == end_; }
    size_t remaining() const { return size_t(end_ - p_); }
    // Marks the input bad (a value out of its range).
    bool fail() {
        ok_ = false;
        p_ = end_;
        return false;
    }

    uint8_t u8() { return uint8_t(fixed(1)); }
    uint16_t u16() { return uint16_t(fixed(2)); }
    uint32_t u32() { return uint32_t(fixed(4)); }
    uint64_t u64() { return fixed(8); }
    bool boolean() {
        uint8_t v = u8();
        if (v > 1) fail();
        return v == 1;
    }
    uint64_t varint() {
        uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (p_ == end_) {
                fail();
                return 0;
            }
            uint8_t b = *p_++;
            v |= uint64_t(b & 0x7F) << shift;
            if (!(b & 0x80)) return v;
        }
        fail();
        return 0;
    }
    // A varint that must not exceed `max`.
    uint64_t varint_max(uint64_t max) {
        uint64_t v = varint();
        if (v > max) {
            fail();
            return 0;
        }
        return v;
    }
    int64_t svarint() {
        uint64_t v = varint();
        return int64_t(v >> 1) ^ -int64_t(v & 1);
    }
    // n bytes in place; empty (and failed) when fewer are left.
    std::span<const uint8_t> bytes(size_t n) {
        if (n > remaining()) {
            fail();
            return {};
        }
        std::span<const uint8_t> s(p_, n);
        p_ += n;
        return s;
    }
    // A length-prefixed byte string of at most `max` bytes.
    std::span<const uint8_t> blob(size_t max) {
        uint64_t n = varint_max(max);
        return bytes(size_t(n));
    }
    std::string str(size_t max) {
        auto b = blob(max);
        return std::string(reinterpret_cast<const char*>(b.data()), b.size());
    }

  private:
    uint64_t fixed(int n) {
        if (remaining() < size_t(n)) {
            fail();
            return 0;
        }
        uint64_t v = 0;
        for (int i = 0; i < n; i++) v |= uint64_t(p_[i]) << (8 * i);
        p_ += n;
        return v;
    }

    const uint8_t* p_;
    const uint8_t* end_;
    bool ok_ = true;
};

}  // namespace dera::vt
