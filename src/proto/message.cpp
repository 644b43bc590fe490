#include "proto/message.h"

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

#include "proto/payload.h"

namespace dera::proto {

namespace {

// Field lists ------------------------------------------------------------------
//
// Each message lists its fields once, in wire order, to a visitor: `v(name, field)`
// for a required field, `v(name, field, kOptional)` for an optional trailing one.
// The encoder, the decoder and the renderer are such visitors. Snapshot's first and
// last share one byte and go through `v.snapshot_flags`.

struct Optional {};
constexpr Optional kOptional;

template <typename M, typename T>
concept Is = std::same_as<std::remove_const_t<M>, T>;

template <Is<SessionInfo> M, typename V>
void each_field(M& m, V& v) {
    v("id", m.id);
    v("pid", m.pid);
    v("cols", m.cols);
    v("rows", m.rows);
    v("created", m.created);
    v("clients", m.clients);
    v("exited", m.exited);
    v("status", m.status);
    v("title", m.title);
    v("cwd", m.cwd);
    v("program", m.program);
    v("argv", m.argv);
    v("memory", m.memory);
    v("compressed_pages", m.compressed_pages);
    v("key", m.key);
}

template <Is<Hello> M, typename V>
void each_field(M& m, V& v) {
    v("proto", m.proto);
    v("client", m.client);
}

template <Is<Welcome> M, typename V>
void each_field(M& m, V& v) {
    v("proto", m.proto);
    v("version", m.version);
    v("pid", m.pid);
    v("os", m.os);
    v("host", m.host);
    v("home", m.home, kOptional);
    v("instance", m.instance, kOptional);
    v("caps", m.caps, kOptional);
}

template <Is<Error> M, typename V>
void each_field(M& m, V& v) {
    v("req", m.req);
    v("code", m.code);
    v("message", m.message);
}

template <typename M, typename V>
requires Is<M, Ping> || Is<M, Pong> || Is<M, List>
void each_field(M& m, V& v) {
    v("req", m.req);
}

template <Is<Sessions> M, typename V>
void each_field(M& m, V& v) {
    v("req", m.req);
    v("sessions", m.sessions);
}

template <Is<Create> M, typename V>
void each_field(M& m, V& v) {
    v("req", m.req);
    v("cols", m.cols);
    v("rows", m.rows);
    v("cell_w", m.cell_w);
    v("cell_h", m.cell_h);
    v("scrollback", m.scrollback);
    v("cwd", m.cwd);
    v("argv", m.argv);
    v("env", m.env);
    v("key", m.key, kOptional);
    v("input", m.input, kOptional);
    v("flags", m.flags, kOptional);
}

template <Is<Created> M, typename V>
void each_field(M& m, V& v) {
    v("req", m.req);
    v("id", m.id);
    v("pid", m.pid);
    v("existed", m.existed, kOptional);
}

template <Is<Attach> M, typename V>
void each_field(M& m, V& v) {
    v("req", m.req);
    v("id", m.id);
    v("cols", m.cols);
    v("rows", m.rows);
    v("cell_w", m.cell_w);
    v("cell_h", m.cell_h);
}

template <Is<Snapshot> M, typename V>
void each_field(M& m, V& v) {
    v("id", m.id);
    v.snapshot_flags(m.first, m.last);
    v("chunk", m.chunk);
}

template <typename M, typename V>
requires Is<M, Detach> || Is<M, NotepadWatch>
void each_field(M& m, V& v) {
    v("id", m.id);
}

template <typename M, typename V>
requires Is<M, Input> || Is<M, Output>
void each_field(M& m, V& v) {
    v("id", m.id);
    v("data", m.data);
}

template <typename M, typename V>
requires Is<M, Resize> || Is<M, Resized>
void each_field(M& m, V& v) {
    v("id", m.id);
    v("cols", m.cols);
    v("rows", m.rows);
    v("cell_w", m.cell_w);
    v("cell_h", m.cell_h);
}

template <Is<Kill> M, typename V>
void each_field(M& m, V& v) {
    v("id", m.id);
    v("signal", m.signal);
}

template <Is<Colors> M, typename V>
void each_field(M& m, V& v) {
    v("id", m.id);
    v("dark", m.dark);
    v("rgb", m.rgb);
}

template <Is<Upgrade> M, typename V>
void each_field(M& m, V& v) {
    v("req", m.req);
    v("path", m.path);
}

template <Is<Looking> M, typename V>
void each_field(M& m, V& v) {
    v("id", m.id);
    v("secs", m.secs);
}

template <Is<NotepadPut> M, typename V>
void each_field(M& m, V& v) {
    v("id", m.id);
    v("part", m.part);
    v("base", m.base);
    v("data", m.data);
}

template <Is<FileBegin> M, typename V>
void each_field(M& m, V& v) {
    v("xfer", m.xfer);
    v("name", m.name);
    v("size", m.size);
}

template <Is<FileData> M, typename V>
void each_field(M& m, V& v) {
    v("xfer", m.xfer);
    v("last", m.last);
    v("data", m.data);
}

template <Is<Exited> M, typename V>
void each_field(M& m, V& v) {
    v("id", m.id);
    v("status", m.status);
}

template <Is<Info> M, typename V>
void each_field(M& m, V& v) {
    v("id", m.id);
    v("title", m.title);
    v("cwd", m.cwd);
    v("program", m.program);
    v("busy", m.busy, kOptional);
    v("sandbox", m.sandbox, kOptional);
}

template <Is<Notepad> M, typename V>
void each_field(M& m, V& v) {
    v("id", m.id);
    v("part", m.part);
    v("rev", m.rev);
    v("data", m.data);
}

template <Is<FileAck> M, typename V>
void each_field(M& m, V& v) {
    v("xfer", m.xfer);
    v("got", m.got);
}

template <Is<FileDone> M, typename V>
void each_field(M& m, V& v) {
    v("xfer", m.xfer);
    v("ok", m.ok);
    v("text", m.text);
}

// Encoding ---------------------------------------------------------------------

struct Encoder {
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
    void put(const std::vector<SessionInfo>& list) {
        put_u32(out, static_cast<uint32_t>(list.size()));
        for (const auto& info : list) each_field(info, *this);
    }

    template <typename T>
    void operator()(const char*, const T& field) {
        put(field);
    }
    template <typename T>
    void operator()(const char*, const T& field, Optional) {
        put(field);
    }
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
    Result<void> read(int32_t& v) {
        auto r = cursor.read_u32();
        if (!r) return std::move(r).error();
        v = static_cast<int32_t>(*r);
        return {};
    }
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
            if (failure) return std::move(*failure);
            list.push_back(std::move(info));
        }
        return {};
    }

    template <typename T>
    void operator()(const char*, T& field) {
        if (failure) return;
        if (auto r = read(field); !r) failure = std::move(r).error();
    }
    // An optional trailing field that cannot be read keeps its default; decoding goes
    // on from wherever the cursor stands.
    template <typename T>
    void operator()(const char*, T& field, Optional) {
        if (failure) return;
        if (!read(field)) field = T{};
    }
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
    static dera::Error short_payload() { return dera::Error::invalid_data("short payload"); }
};

template <typename T>
Result<Message> decode_as(std::span<const uint8_t> payload) {
    Decoder decoder{PayloadCursor(payload), std::nullopt};
    T message{};
    each_field(message, decoder);
    if (decoder.failure) return std::move(*decoder.failure);
    return Message(std::in_place_type<T>, std::move(message));
}

using DecodeFn = Result<Message> (*)(std::span<const uint8_t>);

// The decoder of every wire type; null for the unused numbers.
constexpr std::array<DecodeFn, 256> kDecoders = [] {
    std::array<DecodeFn, 256> table{};
    [&]<size_t... I>(std::index_sequence<I...>) {
        ((table[std::variant_alternative_t<I, Message>::kWireType] =
              &decode_as<std::variant_alternative_t<I, Message>>),
         ...);
    }
    (std::make_index_sequence<std::variant_size_v<Message>>{});
    return table;
}();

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
static_assert(std::variant_size_v<Message> == 29);
static_assert(wire_types_ascend(), "every variant needs its own wire type");

// Rendering --------------------------------------------------------------------

// A str field in double quotes: the quote, the backslash and control characters
// (C0, DEL and the C1 controls U+0080..U+009F) are escaped.
void render_quoted(std::string& out, const std::string& text) {
    auto escape_code = [&](unsigned code) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", code);
        out += buf;
    };
    out += '"';
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\0':
                out += "\\0";
                continue;
            default:
                break;
        }
        if (c < 0x20 || c == 0x7f) {
            escape_code(c);
        } else if (c == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80) {
            escape_code(static_cast<unsigned char>(text[++i]));
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

template <typename M>
void render_record(std::string& out, const char* name, const M& m);

void render_value(std::string& out, uint8_t v) {
    out += std::to_string(v);
}
void render_value(std::string& out, uint16_t v) {
    out += std::to_string(v);
}
void render_value(std::string& out, uint32_t v) {
    out += std::to_string(v);
}
void render_value(std::string& out, uint64_t v) {
    out += std::to_string(v);
}
void render_value(std::string& out, int32_t v) {
    out += std::to_string(v);
}
void render_value(std::string& out, bool v) {
    out += v ? "true" : "false";
}
void render_value(std::string& out, const std::string& v) {
    render_quoted(out, v);
}

template <typename T, typename Each>
void render_list(std::string& out, const std::vector<T>& list, Each each) {
    out += '[';
    for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ", ";
        each(list[i]);
    }
    out += ']';
}

void render_value(std::string& out, const std::vector<uint8_t>& v) {
    render_list(out, v, [&](uint8_t b) { out += std::to_string(b); });
}
void render_value(std::string& out, const std::vector<std::string>& v) {
    render_list(out, v, [&](const std::string& s) { render_quoted(out, s); });
}
void render_value(std::string& out, const std::vector<SessionInfo>& v) {
    render_list(out, v, [&](const SessionInfo& info) { render_record(out, "SessionInfo", info); });
}

struct Renderer {
    std::string& out;
    bool opened = false;

    void name(const char* field) {
        out += opened ? ", " : " { ";
        opened = true;
        out += field;
        out += ": ";
    }
    template <typename T>
    void operator()(const char* field, const T& value) {
        name(field);
        render_value(out, value);
    }
    template <typename T>
    void operator()(const char* field, const T& value, Optional) {
        (*this)(field, value);
    }
    void snapshot_flags(bool first, bool last) {
        (*this)("first", first);
        (*this)("last", last);
    }
};

template <typename M>
void render_record(std::string& out, const char* name, const M& m) {
    out += name;
    Renderer r{out};
    each_field(m, r);
    if (r.opened) out += " }";
}

template <typename T>
constexpr const char* variant_name = nullptr;
#define DERA_VARIANT_NAME(T) \
    template <>              \
    constexpr const char* variant_name<T> = #T;
DERA_VARIANT_NAME(Hello)
DERA_VARIANT_NAME(Welcome)
DERA_VARIANT_NAME(Error)
DERA_VARIANT_NAME(Ping)
DERA_VARIANT_NAME(Pong)
DERA_VARIANT_NAME(List)
DERA_VARIANT_NAME(Sessions)
DERA_VARIANT_NAME(Create)
DERA_VARIANT_NAME(Created)
DERA_VARIANT_NAME(Attach)
DERA_VARIANT_NAME(Snapshot)
DERA_VARIANT_NAME(Detach)
DERA_VARIANT_NAME(Input)
DERA_VARIANT_NAME(Resize)
DERA_VARIANT_NAME(Kill)
DERA_VARIANT_NAME(Colors)
DERA_VARIANT_NAME(Upgrade)
DERA_VARIANT_NAME(Looking)
DERA_VARIANT_NAME(NotepadWatch)
DERA_VARIANT_NAME(NotepadPut)
DERA_VARIANT_NAME(FileBegin)
DERA_VARIANT_NAME(FileData)
DERA_VARIANT_NAME(Output)
DERA_VARIANT_NAME(Exited)
DERA_VARIANT_NAME(Info)
DERA_VARIANT_NAME(Resized)
DERA_VARIANT_NAME(Notepad)
DERA_VARIANT_NAME(FileAck)
DERA_VARIANT_NAME(FileDone)
#undef DERA_VARIANT_NAME

}  // namespace

uint8_t wire_type(const Message& message) {
    return std::visit([](const auto& m) { return std::remove_cvref_t<decltype(m)>::kWireType; },
                      message);
}

std::vector<uint8_t> encode_message(const Message& message) {
    std::vector<uint8_t> out;
    out.reserve(64);
    out.resize(4);  // the length word, patched below
    std::visit(
        [&](const auto& m) {
            put_u8(out, std::remove_cvref_t<decltype(m)>::kWireType);
            Encoder encoder{out};
            each_field(m, encoder);
        },
        message);
    const auto length = static_cast<uint32_t>(out.size() - 4);
    for (size_t i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(length >> (8 * i));
    return out;
}

Result<Message> decode_message(uint8_t wire_type, std::span<const uint8_t> payload) {
    if (DecodeFn decode = kDecoders[wire_type]) return decode(payload);
    return dera::Error::invalid_data("unknown message type " + std::to_string(wire_type));
}

SharedFrame SharedFrame::allocate(size_t len, uint8_t** fill) {
    std::shared_ptr<uint8_t[]> block = std::make_shared_for_overwrite<uint8_t[]>(len);
    *fill = block.get();
    return SharedFrame(std::shared_ptr<const uint8_t>(std::move(block), block.get()), len);
}

SharedFrame SharedFrame::adopt(std::vector<uint8_t> bytes) {
    auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    const size_t len = owner->size();
    const uint8_t* data = owner->data();
    return SharedFrame(std::shared_ptr<const uint8_t>(std::move(owner), data), len);
}

namespace {

void put_le32_at(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

SharedFrame encode_output_frame(uint32_t id, std::span<const uint8_t> data) {
    // Length word, type, id, byte-string length, the bytes.
    constexpr size_t kOverhead = 4 + 1 + 4 + 4;
    const size_t len = kOverhead + data.size();
    uint8_t* out = nullptr;
    SharedFrame frame = SharedFrame::allocate(len, &out);
    put_le32_at(out, static_cast<uint32_t>(len - 4));
    out[4] = Output::kWireType;
    put_le32_at(out + 5, id);
    put_le32_at(out + 9, static_cast<uint32_t>(data.size()));
    if (!data.empty()) std::memcpy(out + kOverhead, data.data(), data.size());
    return frame;
}

SharedFrame encode_snapshot_frame(uint32_t id, bool first, bool last,
                                  std::span<const uint8_t> chunk) {
    // Length word, type, id, flags (first 2, last 1), byte-string length, the bytes.
    constexpr size_t kOverhead = 4 + 1 + 4 + 1 + 4;
    const size_t len = kOverhead + chunk.size();
    uint8_t* out = nullptr;
    SharedFrame frame = SharedFrame::allocate(len, &out);
    put_le32_at(out, static_cast<uint32_t>(len - 4));
    out[4] = Snapshot::kWireType;
    put_le32_at(out + 5, id);
    out[9] = static_cast<uint8_t>((first ? 2 : 0) | (last ? 1 : 0));
    put_le32_at(out + 10, static_cast<uint32_t>(chunk.size()));
    if (!chunk.empty()) std::memcpy(out + kOverhead, chunk.data(), chunk.size());
    return frame;
}

std::vector<SharedFrame> snapshot_frames_in_place(uint32_t id, uint8_t* snapshot, size_t len,
                                                  size_t chunk_bytes) {
    // Length word, type, id, flags (first 2, last 1), byte-string length.
    constexpr size_t kHeader = 4 + 1 + 4 + 1 + 4;
    const size_t chunks = std::max<size_t>(1, (len + chunk_bytes - 1) / chunk_bytes);
    std::vector<SharedFrame> frames;
    frames.reserve(chunks);
    auto* grown = static_cast<uint8_t*>(std::realloc(snapshot, len + chunks * kHeader));
    if (grown == nullptr) {
        for (size_t i = 0; i < chunks; ++i) {
            const size_t start = i * chunk_bytes;
            const size_t n = std::min(chunk_bytes, len - start);
            frames.push_back(encode_snapshot_frame(id, i == 0, i + 1 == chunks,
                                                   std::span<const uint8_t>(snapshot + start, n)));
        }
        std::free(snapshot);
        return frames;
    }
    // From the last chunk back, so that no chunk is overwritten before it has moved.
    for (size_t i = chunks; i-- > 0;) {
        const size_t start = i * chunk_bytes;
        const size_t n = std::min(chunk_bytes, len - start);
        uint8_t* frame = grown + start + i * kHeader;
        if (n > 0) std::memmove(frame + kHeader, grown + start, n);
        put_le32_at(frame, static_cast<uint32_t>(kHeader - 4 + n));
        frame[4] = Snapshot::kWireType;
        put_le32_at(frame + 5, id);
        frame[9] = static_cast<uint8_t>((i == 0 ? 2 : 0) | (i + 1 == chunks ? 1 : 0));
        put_le32_at(frame + 10, static_cast<uint32_t>(n));
    }
    const std::shared_ptr<const uint8_t> owner(
        grown, [](const uint8_t* p) { std::free(const_cast<uint8_t*>(p)); });
    for (size_t i = 0; i < chunks; ++i) {
        const size_t n = std::min(chunk_bytes, len - i * chunk_bytes);
        frames.push_back(
            SharedFrame::share(owner, grown + i * (chunk_bytes + kHeader), kHeader + n));
    }
    return frames;
}

SharedFrame encode_notepad_frame(uint32_t id, uint8_t part, uint64_t rev,
                                 std::span<const uint8_t> data) {
    // Length word, type, id, part, rev, byte-string length, the bytes.
    constexpr size_t kOverhead = 4 + 1 + 4 + 1 + 8 + 4;
    const size_t len = kOverhead + data.size();
    uint8_t* out = nullptr;
    SharedFrame frame = SharedFrame::allocate(len, &out);
    put_le32_at(out, static_cast<uint32_t>(len - 4));
    out[4] = Notepad::kWireType;
    put_le32_at(out + 5, id);
    out[9] = part;
    put_le32_at(out + 10, static_cast<uint32_t>(rev));
    put_le32_at(out + 14, static_cast<uint32_t>(rev >> 32));
    put_le32_at(out + 18, static_cast<uint32_t>(data.size()));
    if (!data.empty()) std::memcpy(out + kOverhead, data.data(), data.size());
    return frame;
}

std::string render_message(const Message& message) {
    std::string out;
    std::visit(
        [&](const auto& m) {
            using T = std::remove_cvref_t<decltype(m)>;
            if constexpr (std::is_same_v<T, Create>) {
                // The variant wraps the Create record.
                out += variant_name<T>;
                out += '(';
                render_record(out, "Create", m);
                out += ')';
            } else {
                render_record(out, variant_name<T>, m);
            }
        },
        message);
    return out;
}

std::string render_optional_message(const std::optional<Message>& message) {
    if (!message) return "None";
    return "Some(" + render_message(*message) + ")";
}

}  // namespace dera::proto
