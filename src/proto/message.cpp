/*
 * Encodes and decodes protocol messages; each message is an alternative of the `Message` variant
 * with its own `kWireType`. Both directions walk a message with `each_field`, which hands its
 * fields in a fixed order to a visitor. `Encoder` appends each field to a byte vector and
 * `Decoder` reads the same field from a cursor, so one field listing defines both layouts.
 * `encode_message` produces a whole frame: a four-byte little-endian length, the type byte, then
 * the fields. `decode_message` takes a wire type and payload and dispatches through a table built
 * at compile time from the variant's alternatives.
 */
#include "proto/message.h"

#include <array>
#include <optional>
#include <type_traits>
#include <utility>

#include "proto/message_fields.h"
#include "proto/payload.h"

namespace dera::proto {

namespace {

using fields::each_field;
using fields::Optional;

// Encoding ---------------------------------------------------------------------

struct Encoder {
    // The caller's vector; the encoder only appends to it.
    std::vector<uint8_t>& out;

    void put(uint8_t v) { put_u8(out, v); }
    void put(uint16_t v) { put_u16(out, v); }
    void put(uint32_t v) { put_u32(out, v); }
    void put(uint64_t v) { put_u64(out, v); }
    void put(int32_t v) { put_i32(out, v); }
    void put(bool v) { put_bool(out, v); }
    void put(const std::string& v) { put_string(out, v); }
    void put(const std::vector<uint8_t>& v) { put_bytes(out, v); }
    void put(const std::vector<std::string>& v) { put_string_list(out, v); }
    // A u32 count, then each record's fields in order, visited with this same encoder.
    void put(const std::vector<SessionInfo>& list) {
        put_u32(out, static_cast<uint32_t>(list.size()));
        for (const auto& info : list) each_field(info, *this);
    }

    template <typename T>
    void operator()(const char*, const T& field) {
        put(field);
    }
    // Optional fields are written exactly like required ones; only decoding treats them
    // differently.
    template <typename T>
    void operator()(const char*, const T& field, Optional) {
        put(field);
    }
    // First is bit value 2 and last is bit value 1, so a snapshot that is both gives byte 3 and
    // first only gives 2.
    void snapshot_flags(bool first, bool last) {
        put_u8(out, static_cast<uint8_t>((first ? 2 : 0) | (last ? 1 : 0)));
    }
};

// Decoding ---------------------------------------------------------------------

struct Decoder {
    PayloadCursor cursor;
    // The first failure of a required field; later fields are then skipped.
    std::optional<dera::Error> failure;

    Result<void> read(uint8_t& v) { return take(cursor.read_u8(), v); }
    Result<void> read(uint16_t& v) { return take(cursor.read_u16(), v); }
    Result<void> read(uint32_t& v) { return take(cursor.read_u32(), v); }
    Result<void> read(uint64_t& v) { return take(cursor.read_u64(), v); }
    // The four bytes are read as a u32 and reinterpreted, so 0xFFFFFFFF becomes -1.
    Result<void> read(int32_t& v) {
        auto r = cursor.read_u32();
        if (!r) return std::move(r).error();
        v = static_cast<int32_t>(*r);
        return {};
    }
    // Any nonzero byte counts as true, not only 1.
    Result<void> read(bool& v) {
        auto r = cursor.read_u8();
        if (!r) return std::move(r).error();
        v = *r != 0;
        return {};
    }
    Result<void> read(std::string& v) { return take(cursor.read_string(), v); }
    Result<void> read(std::vector<uint8_t>& v) { return take(cursor.read_bytes(), v); }
    Result<void> read(std::vector<std::string>& v) { return take(cursor.read_string_list(), v); }
    Result<void> read(std::vector<SessionInfo>& list) {
        uint32_t count = 0;
        if (auto r = read(count); !r) return r;
        // No payload could hold more records than this, so a forged count never
        // reserves more than the payload's own size.
        if (count > cursor.len / kMinSessionInfoSize) return short_payload();
        list.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            SessionInfo info;
            each_field(info, *this);
            // A failed field inside a record ends the whole list, and that error becomes this
            // read's result; the caller's `operator()` then records it as the decoder's failure.
            if (failure) return std::move(*failure);
            list.push_back(std::move(info));
        }
        return {};
    }

    template <typename T>
    void operator()(const char*, T& field) {
        // After the first failure no later field is read, so only that first error is returned by
        // `decode_as`.
        if (failure) return;
        if (auto r = read(field); !r) failure = std::move(r).error();
    }
    // An optional trailing field that cannot be read keeps its default; decoding goes
    // on from wherever the cursor stands.
    template <typename T>
    void operator()(const char*, T& field, Optional) {
        if (failure) return;
        // A failed optional read never sets `failure`, so a payload that ends before its optional
        // fields still decodes, with those fields left at their defaults.
        if (!read(field)) field = T{};
    }
    // The inverse of `Encoder::snapshot_flags`. Other bits are ignored: byte 3 gives both flags,
    // and byte 6 gives first but not last.
    void snapshot_flags(bool& first, bool& last) {
        if (failure) return;
        uint8_t byte = 0;
        if (auto r = read(byte); !r) {
            failure = std::move(r).error();
            return;
        }
        first = (byte & 2) != 0;
        last = (byte & 1) != 0;
    }

  private:
    template <typename T>
    static Result<void> take(Result<T>&& r, T& out) {
        if (!r) return std::move(r).error();
        out = std::move(r).value();
        return {};
    }
    // The invalid-data error returned when a list's count is more than the payload could hold.
    static dera::Error short_payload() { return dera::Error::invalid_data("short payload"); }
};

template <typename T>
Result<Message> decode_as(std::span<const uint8_t> payload) {
    // A fresh cursor over this payload and no failure yet; every field of `T` is read through this
    // one decoder.
    Decoder decoder{PayloadCursor(payload), std::nullopt};
    T message{};
    each_field(message, decoder);
    if (decoder.failure) return std::move(*decoder.failure);
    // Constructs exactly the alternative `T`, even if another alternative could be built from the
    // same value.
    return Message(std::in_place_type<T>, std::move(message));
}

using DecodeFn = Result<Message> (*)(std::span<const uint8_t>);

// The decoder of every wire type; null for the unused numbers.
constexpr std::array<DecodeFn, 256> kDecoders = [] {
    // Value-initialised, so every slot starts null; the fold expression below then fills one slot
    // per alternative, at its wire type.
    std::array<DecodeFn, 256> table{};
    [&]<size_t... I>(std::index_sequence<I...>) {
        ((table[std::variant_alternative_t<I, Message>::kWireType] =
              &decode_as<std::variant_alternative_t<I, Message>>),
         ...);
    }
    (std::make_index_sequence<std::variant_size_v<Message>>{});
    return table;
}();

// Strictly ascending wire types are also all distinct. That guarantees no alternative overwrites
// another's slot in `kDecoders`, which the table's construction would otherwise allow without any
// error.
constexpr bool wire_types_ascend() {
    return []<size_t... I>(std::index_sequence<I...>) {
        constexpr uint8_t types[] = {std::variant_alternative_t<I, Message>::kWireType...};
        for (size_t i = 1; i < sizeof...(I); ++i) {
            if (types[i - 1] >= types[i]) return false;
        }
        return true;
    }
    (std::make_index_sequence<std::variant_size_v<Message>>{});
}
// The alternative count is pinned, so adding or removing a message type fails to compile until
// this number is changed too.
static_assert(std::variant_size_v<Message> == 29);
static_assert(wire_types_ascend(), "every variant needs its own wire type");

}  // namespace

uint8_t wire_type(const Message& message) {
    // Reads the static `kWireType` of whichever alternative the message holds.
    return std::visit([](const auto& m) { return std::remove_cvref_t<decltype(m)>::kWireType; },
                      message);
}

std::vector<uint8_t> encode_message(const Message& message) {
    std::vector<uint8_t> out;
    out.reserve(64);
    // Four placeholder bytes; the real length is only known once every field has been appended.
    out.resize(4);  // the length word, patched below
    std::visit(
        [&](const auto& m) {
            put_u8(out, std::remove_cvref_t<decltype(m)>::kWireType);
            Encoder encoder{out};
            each_field(m, encoder);
        },
        message);
    // The length counts the type byte and the payload but not the length word itself. For example,
    // a type byte plus 10 payload bytes gives 11.
    const auto length = static_cast<uint32_t>(out.size() - 4);
    // Little-endian: byte i receives bits 8i to 8i+7, so a length of 11 is stored as 0B 00 00 00.
    for (size_t i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(length >> (8 * i));
    return out;
}

Result<Message> decode_message(uint8_t wire_type, std::span<const uint8_t> payload) {
    // A null slot means no alternative has this wire type.
    if (DecodeFn decode = kDecoders[wire_type]) return decode(payload);
    // An unknown wire type is invalid data, with the type's number in the message text.
    return dera::Error::invalid_data("unknown message type " + std::to_string(wire_type));
}

}  // namespace dera::proto
