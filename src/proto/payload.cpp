/*
 * Implements the payload field readers and writers: fixed-width integers are little-endian, byte
 * runs and strings are a u32 length followed by the data, and string lists are a u32 count
 * followed by that many strings. Readers advance a PayloadCursor and fail with "short payload"
 * before any read past its end; string reads also check UTF-8.
 */
#include "proto/payload.h"

#include <cstring>

#include "util/utf8.h"

namespace dera::proto {

namespace {

Error short_payload() {
    return Error::invalid_data("short payload");
}

template <typename T>
Result<T> read_le(PayloadCursor& c) {
    // The length check comes first, so a failed read leaves pos untouched.
    if (c.remaining() < sizeof(T)) return short_payload();
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
        // Byte i lands at bit 8*i: bytes 34 12 read as a u16 give 0x1234.
        v |= static_cast<T>(static_cast<T>(c.bytes[c.pos + i]) << (8 * i));
    }
    c.pos += sizeof(T);
    return v;
}

template <typename T>
void put_le(std::vector<uint8_t>& out, T v) {
    // Lowest byte first, matching read_le.
    for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

Result<uint8_t> PayloadCursor::read_u8() {
    return read_le<uint8_t>(*this);
}
Result<uint16_t> PayloadCursor::read_u16() {
    return read_le<uint16_t>(*this);
}
Result<uint32_t> PayloadCursor::read_u32() {
    return read_le<uint32_t>(*this);
}
Result<uint64_t> PayloadCursor::read_u64() {
    return read_le<uint64_t>(*this);
}

Result<std::vector<uint8_t>> PayloadCursor::read_bytes() {
    auto n = read_u32();
    if (!n) return std::move(n).error();
    // The length is checked against the bytes left before anything is allocated, so a length of
    // 4294967295 in a 10-byte payload fails without allocating.
    if (remaining() < *n) return short_payload();
    const uint8_t* start = bytes + pos;
    std::vector<uint8_t> out(start, start + *n);
    pos += *n;
    return out;
}

Result<std::string> PayloadCursor::read_string() {
    auto n = read_u32();
    if (!n) return std::move(n).error();
    if (remaining() < *n) return short_payload();
    const uint8_t* start = bytes + pos;
    // pos moves past the text before the UTF-8 check, so invalid text is consumed even though the
    // read fails.
    pos += *n;
    if (!is_valid_utf8(start, *n)) return Error::invalid_data("not UTF-8");
    return std::string(reinterpret_cast<const char*>(start), *n);
}

Result<std::vector<std::string>> PayloadCursor::read_string_list() {
    auto count = read_u32();
    if (!count) return std::move(count).error();
    // Bounded by the whole payload (every string takes at least its length word), so
    // a forged count is refused before any work; it never sizes an allocation.
    if (*count > len) return short_payload();
    std::vector<std::string> list;
    if (*count == 0) return list;
    // A small fixed reserve, so the wire count never sizes the allocation; the vector grows as
    // strings actually arrive.
    list.reserve(4);
    for (uint32_t i = 0; i < *count; ++i) {
        auto s = read_string();
        if (!s) return std::move(s).error();
        list.push_back(std::move(s).value());
    }
    return list;
}

void put_u8(std::vector<uint8_t>& out, uint8_t v) {
    out.push_back(v);
}
void put_u16(std::vector<uint8_t>& out, uint16_t v) {
    put_le(out, v);
}
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    put_le(out, v);
}
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
    put_le(out, v);
}
void put_i32(std::vector<uint8_t>& out, int32_t v) {
    // The two's-complement bits are written as a u32, so -1 becomes FF FF FF FF.
    put_le(out, static_cast<uint32_t>(v));
}
void put_bool(std::vector<uint8_t>& out, bool v) {
    out.push_back(v ? 1 : 0);
}

void put_bytes(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
    put_u32(out, static_cast<uint32_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_string(std::vector<uint8_t>& out, std::string_view text) {
    put_u32(out, static_cast<uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

void put_string_list(std::vector<uint8_t>& out, std::span<const std::string> list) {
    put_u32(out, static_cast<uint32_t>(list.size()));
    for (const auto& s : list) put_string(out, s);
}

}  // namespace dera::proto
