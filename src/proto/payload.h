// The field encodings inside a frame's payload: a read cursor with its readers and
// the writers that append to a growable buffer. The handoff file uses them too.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace dera::proto {

// A read position over one borrowed payload. No reader ever reads past `len`; a
// failed fixed-width read leaves `pos` where it was.
//
// Every reader error is an invalid-data error with the text "short payload" or
// "not UTF-8".
struct PayloadCursor {
    explicit PayloadCursor(std::span<const uint8_t> payload)
        : bytes(payload.data()), len(payload.size()) {}

    const uint8_t* bytes;
    uint64_t len;
    uint64_t pos = 0;

    uint64_t remaining() const { return len - pos; }

    Result<uint8_t> read_u8();
    Result<uint16_t> read_u16();
    Result<uint32_t> read_u32();
    Result<uint64_t> read_u64();
    // A u32 length, then that many raw bytes.
    Result<std::vector<uint8_t>> read_bytes();
    // As read_bytes, then a strict UTF-8 check; invalid text is consumed and dropped.
    Result<std::string> read_string();
    // A u32 count, then that many strings. A count above the whole payload's length
    // fails before any string is read.
    Result<std::vector<std::string>> read_string_list();
};

// Writers: each appends its field to `out`. They never fail and check nothing;
// lengths and counts are written as u32.
void put_u8(std::vector<uint8_t>& out, uint8_t v);
void put_u16(std::vector<uint8_t>& out, uint16_t v);
void put_u32(std::vector<uint8_t>& out, uint32_t v);
void put_u64(std::vector<uint8_t>& out, uint64_t v);
void put_i32(std::vector<uint8_t>& out, int32_t v);
void put_bool(std::vector<uint8_t>& out, bool v);
void put_bytes(std::vector<uint8_t>& out, std::span<const uint8_t> bytes);
void put_string(std::vector<uint8_t>& out, std::string_view text);
void put_string_list(std::vector<uint8_t>& out, std::span<const std::string> list);

}  // namespace dera::proto
