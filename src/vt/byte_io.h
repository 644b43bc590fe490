// Little-endian byte writing and bounds-checked reading, shared by the page
// packing (compress.cpp) and the snapshot format (snapshot.cpp). A reader
// never reads past its end: the first short read marks it failed and every
// later read gives zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dera::vt {

class ByteWriter {
  public:
    explicit ByteWriter(std::vector<uint8_t>& out) : out_(out) {}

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
    void bytes(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        out_.insert(out_.end(), b, b + n);
    }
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
    std::vector<uint8_t>& out_;
};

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
