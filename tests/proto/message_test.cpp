/*
 * Exercises the message codec end to end: every variant is encoded to a frame (a little-endian
 * length word counting the type byte and payload, then the wire type byte, then the payload),
 * decoded back, and streamed through a socket pair. The shared-frame encoders are then compared
 * byte for byte with encode_message. The decoder's rules are pinned down next: short payloads,
 * strict UTF-8, optional trailing fields, count bounds, flag bytes and ignored trailing bytes.
 * Last come the text renderings. The helpers at the top slice frames and report decode failures
 * through gtest, and sample_messages and default_messages supply two full sets of variants.
 */
#include "proto/message.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "proto/frame.h"
#include "proto/message_render.h"
#include "proto/payload.h"
#include "proto/shared_frame.h"
#include "samples.h"
#include "util/fd.h"
#include "util/helpers.h"

namespace dera::proto {

// Failing comparisons print the readable form.
void PrintTo(const Message& m, std::ostream* os) {
    *os << render_message(m);
}

namespace {

using Bytes = std::vector<uint8_t>;
using testing::sample_messages;

// The payload of an encoded frame (after the length word and the type byte).
Bytes payload_of(const Bytes& frame) {
    // Skips four bytes of length word and one type byte, so the frame must hold at least five
    // bytes.
    return Bytes(frame.begin() + 5, frame.end());
}

// Reads the little-endian length word; for the Ping frame {5, 0, 0, 0, 4, ...} it gives 5.
uint32_t length_word(const Bytes& frame) {
    // The top byte is cast to uint32_t because a byte of 0x80 or more shifted left by 24 as a
    // promoted int would not fit in a signed int; with the cast, the whole OR is done unsigned.
    return frame[0] | frame[1] << 8 | frame[2] << 16 | static_cast<uint32_t>(frame[3]) << 24;
}

// Ignores the length word and decodes the type byte at index 4 with the bytes after it.
Result<Message> decode_frame(const Bytes& frame) {
    return decode_message(frame[4], std::span(frame).subspan(5));
}

// Records a failure and returns a default-constructed T when decoding fails or yields another
// alternative, so the calling test keeps running; gtest evaluates the streamed error text only
// when the expectation fails, so r.error() is not reached on success.
template <typename T>
T decode_as(uint8_t type, const Bytes& payload) {
    auto r = decode_message(type, payload);
    EXPECT_TRUE(r.ok()) << r.error().text();
    if (!r.ok() || !std::holds_alternative<T>(*r)) {
        ADD_FAILURE() << "wrong variant";
        return T{};
    }
    return std::get<T>(std::move(r).value());
}

// Returns the error text, or "decoded as" plus the rendering when decoding succeeds, so an
// EXPECT_EQ against an expected error prints what came out instead; every failure must also be of
// kind InvalidData.
std::string decode_error(uint8_t type, const Bytes& payload) {
    auto r = decode_message(type, payload);
    if (r.ok()) return "decoded as " + render_message(*r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
    return r.error().text();
}

// Every variant, default-constructed.
std::vector<Message> default_messages() {
    return []<size_t... I>(std::index_sequence<I...>) {
        return std::vector<Message>{Message(std::in_place_index<I>)...};
    }
    (std::make_index_sequence<std::variant_size_v<Message>>{});
}

// Both sets go through the encoder, and the set of wire types seen must be exactly the 29 listed,
// which also proves each variant has a distinct type.
TEST(MessageRoundTrip, EveryVariantDecodesToItself) {
    std::set<uint8_t> types;
    // Iterates an initializer list holding copies of both vectors.
    for (const auto& messages : {sample_messages(), default_messages()}) {
        for (const auto& m : messages) {
            const Bytes frame = encode_message(m);
            ASSERT_GE(frame.size(), 5u);
            // The length word counts everything after itself, so it is the frame size minus 4.
            EXPECT_EQ(length_word(frame), frame.size() - 4) << render_message(m);
            EXPECT_EQ(frame[4], wire_type(m));
            auto back = decode_frame(frame);
            ASSERT_TRUE(back.ok()) << render_message(m) << ": " << back.error().text();
            EXPECT_EQ(*back, m);
            types.insert(wire_type(m));
        }
    }
    // Types 6 to 9 and 17 to 19 are not wire types; the OnlyTheTwentyNineWireTypesAreKnown test
    // lists the same set.
    const std::set<uint8_t> want{1,  2,  3,  4,  5,  10, 11, 12, 13, 14, 15, 16, 20, 21, 22,
                                 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36};
    EXPECT_EQ(types, want);
}

// A writer thread sends every sample frame over a Unix stream socket pair while this thread reads
// frames until end of stream, so messages must arrive whole and in order.
TEST(MessageRoundTrip, ThroughASocket) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    UniqueFd a(sv[0]), b(sv[1]);
    const auto messages = sample_messages();
    std::thread writer([&] {
        for (const auto& m : messages) EXPECT_TRUE(send_all(a.get(), encode_message(m)).ok());
        // Closing the writing end is what lets read_frame report an empty optional; while a stays
        // open, the reader keeps waiting for more bytes and the loop would not end.
        a.reset();
    });
    std::vector<Message> got;
    for (;;) {
        auto f = read_frame(b.get());
        ASSERT_TRUE(f.ok()) << f.error().text();
        // An ok result holding no frame is the clean end of stream.
        if (!f->has_value()) break;
        auto m = decode_message((*f)->wire_type, (*f)->payload);
        ASSERT_TRUE(m.ok()) << m.error().text();
        got.push_back(std::move(m).value());
    }
    writer.join();
    EXPECT_EQ(got, messages);
}

TEST(MessageEncoding, ExactFrames) {
    // Length 5 is the type byte plus the four-byte req; type 4, then 0x01020304 little-endian as
    // 4, 3, 2, 1.
    EXPECT_EQ(encode_message(Ping{.req = 0x01020304}), (Bytes{5, 0, 0, 0, 4, 4, 3, 2, 1}));
    // Length 12 = 1 type + 4 id + 4 data length + 3 data bytes; type 30.
    EXPECT_EQ(encode_message(Output{.id = 7, .data = {'a', 'b', 'c'}}),
              (Bytes{12, 0, 0, 0, 30, 7, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'}));
    // Snapshot packs first and last into one byte; bools are written as 0 or 1.
    EXPECT_EQ(encode_message(Snapshot{.id = 1, .first = true, .last = false, .chunk = {}}),
              (Bytes{10, 0, 0, 0, 15, 1, 0, 0, 0, 2, 0, 0, 0, 0}));
    // Index 9 is the flag byte (4 length + 1 type + 4 id): first alone gave 2 above, last alone
    // gives 1.
    EXPECT_EQ(encode_message(Snapshot{.id = 1, .first = false, .last = true, .chunk = {}})[9], 1);
    // Length 14 = 1 type + three u32 fields + 1 existed byte.
    EXPECT_EQ(encode_message(Created{.req = 1, .id = 2, .pid = 3, .existed = true}),
              (Bytes{14, 0, 0, 0, 13, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 1}));
    // Optional trailing fields are always written.
    EXPECT_EQ(encode_message(Info{}).size(), 4u + 1 + 4 + 3 * 4 + 2);
    // 4 length + 1 type + 2 proto + 4 version length + 4 pid + 4 os length + 4 host length + 4
    // home length + 8 instance + 4 caps = 39.
    EXPECT_EQ(encode_message(Welcome{}).size(), 4u + 1 + 2 + 4 + 4 + 4 + 4 + 4 + 8 + 4);
    // A SessionInfo takes 63 bytes at its smallest.
    EXPECT_EQ(encode_message(Sessions{.req = 0, .sessions = {SessionInfo{}}}).size(),
              4u + 1 + 8 + kMinSessionInfoSize);
}

// encode_output_frame must build the same bytes as the generic encoder. The sizes cover an empty
// output and one of 65536 bytes, and the pattern i ^ 0x5A makes each byte depend on its position.
TEST(MessageEncoding, OutputFrameMatchesTheEncoder) {
    for (size_t n : {0u, 3u, 1000u, 65536u}) {
        Bytes data(n);
        for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i ^ 0x5A);
        const SharedFrame frame = encode_output_frame(0xA1B2C3D4, data);
        const std::vector<uint8_t> bytes(frame.begin(), frame.end());
        EXPECT_EQ(bytes, encode_message(Output{.id = 0xA1B2C3D4, .data = data})) << n;
        // 13 bytes of overhead: 4 length + 1 type + 4 id + 4 data length.
        EXPECT_EQ(frame.size(), n + 13);
    }
}

// All four flag combinations at each size, with 14 bytes of overhead: one more than Output for the
// flag byte.
TEST(MessageEncoding, SnapshotFrameMatchesTheEncoder) {
    // Every combination of the two flags, an empty chunk and a whole 256 KiB one.
    for (size_t n : {0u, 1u, 1000u, 262144u}) {
        Bytes chunk(n);
        for (size_t i = 0; i < n; ++i) chunk[i] = static_cast<uint8_t>(i * 7 + 3);
        for (const bool first : {false, true}) {
            for (const bool last : {false, true}) {
                const SharedFrame frame = encode_snapshot_frame(0xA1B2C3D4, first, last, chunk);
                const std::vector<uint8_t> bytes(frame.begin(), frame.end());
                EXPECT_EQ(bytes,
                          encode_message(Snapshot{
                              .id = 0xA1B2C3D4, .first = first, .last = last, .chunk = chunk}))
                    << n << " " << first << " " << last;
                EXPECT_EQ(frame.size(), n + 14);
            }
        }
    }
}

// snapshot_frames_in_place splits one malloc'd buffer into frames of at most c.chunk bytes each.
// Each frame must equal what encode_snapshot_frame builds for the same slice, with first set only
// on frame 0 and last only on the final frame.
TEST(MessageEncoding, SnapshotFramesMadeInPlaceMatchTheEncoder) {
    // chunk sizes that divide the snapshot, leave a rest, or exceed it; no bytes at all
    struct Case {
        size_t len;
        size_t chunk;
    };
    for (const Case c : {Case{0, 4}, Case{1, 4}, Case{3, 4}, Case{4, 4}, Case{5, 4}, Case{12, 4},
                         Case{13, 4}, Case{1000, 7}, Case{600000, 262144}}) {
        Bytes snapshot(c.len);
        for (size_t i = 0; i < c.len; ++i) snapshot[i] = static_cast<uint8_t>(i * 13 + 5);
        // At least one byte is allocated because malloc(0) may return null, which the assertion
        // below would reject.
        auto* buffer = static_cast<uint8_t*>(std::malloc(std::max<size_t>(c.len, 1)));
        ASSERT_NE(buffer, nullptr);
        if (c.len > 0) std::memcpy(buffer, snapshot.data(), c.len);
        const std::vector<SharedFrame> frames =
            snapshot_frames_in_place(0xA1B2C3D4, buffer, c.len, c.chunk);

        // Ceiling division with a floor of one frame: 13 over 4 gives 4, 600000 over 262144 gives
        // 3 (the last holding 75712 bytes), and 0 over 4 gives 1, an empty frame.
        const size_t chunks = std::max<size_t>(1, (c.len + c.chunk - 1) / c.chunk);
        ASSERT_EQ(frames.size(), chunks) << c.len << "/" << c.chunk;
        for (size_t i = 0; i < chunks; ++i) {
            const size_t start = i * c.chunk;
            const auto chunk =
                std::span<const uint8_t>(snapshot).subspan(start, std::min(c.chunk, c.len - start));
            const SharedFrame expected =
                encode_snapshot_frame(0xA1B2C3D4, i == 0, i + 1 == chunks, chunk);
            EXPECT_TRUE(
                std::equal(frames[i].begin(), frames[i].end(), expected.begin(), expected.end()))
                << c.len << "/" << c.chunk << " frame " << i;
        }
    }
}

// The sizes reach 4194304 bytes; the 22 bytes of overhead are 4 length + 1 type + 4 id + 1 part +
// 8 rev + 4 data length.
TEST(MessageEncoding, NotepadFrameMatchesTheEncoder) {
    for (size_t n : {0u, 5u, 4194304u}) {
        Bytes data(n);
        for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
        const SharedFrame frame = encode_notepad_frame(0xA1B2C3D4, 1, 0x0102030405060708, data);
        const std::vector<uint8_t> bytes(frame.begin(), frame.end());
        EXPECT_EQ(bytes, encode_message(Notepad{
                             .id = 0xA1B2C3D4, .part = 1, .rev = 0x0102030405060708, .data = data}))
            << n;
        EXPECT_EQ(frame.size(), n + 22);
    }
}

// With an empty payload every known type reports a short payload, so each has at least one
// required field, while every other byte value names itself in the error.
TEST(MessageDecoding, OnlyTheTwentyNineWireTypesAreKnown) {
    const std::set<int> known{1,  2,  3,  4,  5,  10, 11, 12, 13, 14, 15, 16, 20, 21, 22,
                              23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36};
    for (int t = 0; t < 256; ++t) {
        const auto text = decode_error(static_cast<uint8_t>(t), {});
        if (known.count(t)) {
            EXPECT_EQ(text, "short payload") << t;
        } else {
            EXPECT_EQ(text, "unknown message type " + std::to_string(t));
        }
    }
    // An unknown type fails whatever its payload.
    EXPECT_EQ(decode_error(37, payload_of(encode_message(Ping{.req = 1}))),
              "unknown message type 37");
}

// Each cut from 0 up to one byte short of the whole payload is tried. Only the four variants with
// optional trailing fields may decode from a cut, and each of them must do so at least once.
TEST(MessageDecoding, EveryCutOfARequiredFieldIsAShortPayload) {
    // Cutting a payload anywhere inside its required fields fails; a cut inside the
    // optional trailing fields still decodes.
    for (const auto& m : sample_messages()) {
        const Bytes payload = payload_of(encode_message(m));
        const bool has_optional =
            std::holds_alternative<Welcome>(m) || std::holds_alternative<Create>(m) ||
            std::holds_alternative<Created>(m) || std::holds_alternative<Info>(m);
        bool decoded_shorter = false;
        for (size_t cut = 0; cut < payload.size(); ++cut) {
            const Bytes part(payload.begin(), payload.begin() + cut);
            auto r = decode_message(wire_type(m), part);
            if (r.ok()) {
                decoded_shorter = true;
                EXPECT_TRUE(has_optional) << render_message(m) << " cut at " << cut;
            } else {
                EXPECT_EQ(r.error().text(), "short payload") << render_message(m) << " " << cut;
            }
        }
        EXPECT_EQ(decoded_shorter, has_optional) << render_message(m);
    }
}

TEST(MessageDecoding, BadUtf8InARequiredStringFailsTheMessage) {
    // A two-byte lead byte followed by a byte that is not a continuation byte.
    const std::string bad = "\xC3\x28";
    SessionInfo info;
    info.argv = {"ok", bad};
    // The bad string sits in plain fields, in a string list, and in the argv of the second, nested
    // SessionInfo, so each place a required string is read is covered.
    const Message cases[] = {
        Hello{.proto = 0, .client = bad},
        Welcome{.proto = 0, .version = "v", .pid = 1, .os = bad, .host = "h"},
        Error{.req = 0, .code = 1, .message = bad},
        Sessions{.req = 1, .sessions = {SessionInfo{}, info}},
        Create{.cwd = bad},
        Create{.env = {"A=1", bad}},
        Upgrade{.req = 1, .path = bad},
        FileBegin{.xfer = 1, .name = bad, .size = 3},
        Info{.id = 1, .title = "", .cwd = "", .program = bad},
        FileDone{.xfer = 1, .ok = false, .text = bad},
    };
    for (const auto& m : cases) {
        EXPECT_EQ(decode_error(wire_type(m), payload_of(encode_message(m))), "not UTF-8")
            << render_message(m);
    }
}

// head holds Welcome's required fields: proto, version, pid, os and host. Type 2 is Welcome.
TEST(MessageDecoding, WelcomeOptionalFields) {
    Bytes head;
    put_u16(head, 0);
    put_string(head, "0.1.0");
    put_u32(head, 99);
    put_string(head, "linux");
    put_string(head, "box");

    {  // Ends right after host.
        const auto w = decode_as<Welcome>(2, head);
        EXPECT_EQ(w.host, "box");
        EXPECT_EQ(w.home, "");
        EXPECT_EQ(w.instance, 0u);
        EXPECT_EQ(w.caps, 0u);
    }
    {  // home is not UTF-8: it is dropped, and instance and caps follow it.
        // An optional string that is not UTF-8 decodes as empty but is still consumed, so the
        // fields after it are read from the right offset.
        Bytes p = head;
        put_bytes(p, Bytes{0xC3, 0x28});
        put_u64(p, 0x1122334455667788ull);
        put_u32(p, 7);
        const auto w = decode_as<Welcome>(2, p);
        EXPECT_EQ(w.home, "");
        EXPECT_EQ(w.instance, 0x1122334455667788ull);
        EXPECT_EQ(w.caps, 7u);
    }
    {  // Only four bytes after home: too few for instance, which takes its default,
       // and caps is read from those same four bytes.
        Bytes p = head;
        put_string(p, "/home/u");
        put_u32(p, 5);
        const auto w = decode_as<Welcome>(2, p);
        EXPECT_EQ(w.home, "/home/u");
        EXPECT_EQ(w.instance, 0u);
        EXPECT_EQ(w.caps, 5u);
    }
    {  // instance present, caps missing.
        Bytes p = head;
        put_string(p, "/home/u");
        put_u64(p, 42);
        const auto w = decode_as<Welcome>(2, p);
        EXPECT_EQ(w.instance, 42u);
        EXPECT_EQ(w.caps, 0u);
    }
    {  // A required field cut short fails.
        // Dropping the last byte cuts inside host, a required string.
        const Bytes p(head.begin(), head.end() - 1);
        EXPECT_EQ(decode_error(2, p), "short payload");
    }
}

// head holds Create's required fields in order: req, cols, rows, cell_w, cell_h, scrollback, cwd,
// argv and env. Type 12 is Create.
TEST(MessageDecoding, CreateOptionalFields) {
    Bytes head;
    put_u32(head, 1);
    put_u16(head, 80);
    put_u16(head, 24);
    put_u32(head, 9);
    put_u32(head, 18);
    put_u64(head, 0);
    put_string(head, "/tmp");
    const size_t cwd_end = head.size();
    put_string_list(head, std::vector<std::string>{"sh"});
    put_string_list(head, std::vector<std::string>{"A=1"});

    {  // Ends right after env.
        const auto c = decode_as<Create>(12, head);
        EXPECT_EQ(c.env, std::vector<std::string>{"A=1"});
        EXPECT_EQ(c.key, "");
        EXPECT_TRUE(c.input.empty());
        EXPECT_EQ(c.flags, 0);
    }
    {  // Ends inside cwd.
        // Two bytes before cwd ends lands inside the text "/tmp", after its length word.
        const Bytes p(head.begin(), head.begin() + static_cast<long>(cwd_end) - 2);
        EXPECT_EQ(decode_error(12, p), "short payload");
    }
    {  // input's length runs past the end: input is empty and flags is read from the
       // byte right after input's length word.
        Bytes p = head;
        put_string(p, "key");
        put_u32(p, 100);
        p.push_back(0x03);
        const auto c = decode_as<Create>(12, p);
        EXPECT_EQ(c.key, "key");
        EXPECT_TRUE(c.input.empty());
        EXPECT_EQ(c.flags, 0x03);
    }
}

TEST(MessageDecoding, CreatedAndInfoOptionalFields) {
    {  // 12 bytes: no existed byte.
        const Bytes p{1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0};
        EXPECT_EQ(decode_as<Created>(13, p), (Created{.req = 1, .id = 2, .pid = 3}));
        Bytes with = p;
        // Any non-zero existed byte reads as true.
        with.push_back(7);
        EXPECT_TRUE(decode_as<Created>(13, with).existed);
    }
    // Type 32 with no flag bytes: busy and sandbox stay false.
    Bytes p;
    put_u32(p, 4);
    put_string(p, "title");
    put_string(p, "/");
    put_string(p, "claude");
    EXPECT_EQ(decode_as<Info>(32, p),
              (Info{.id = 4, .title = "title", .cwd = "/", .program = "claude"}));
    p.push_back(1);  // busy, but no sandbox byte
    const auto info = decode_as<Info>(32, p);
    EXPECT_TRUE(info.busy);
    EXPECT_FALSE(info.sandbox);
}

// Type 11. The record count may not exceed the payload size divided by kMinSessionInfoSize, which
// is checked before any record is read.
TEST(MessageDecoding, SessionsCountBound) {
    const Bytes empty{6, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(decode_as<Sessions>(11, empty), (Sessions{.req = 6, .sessions = {}}));
    // Count 1 in 8 bytes: 8 / 63 is 0.
    EXPECT_EQ(decode_error(11, Bytes{6, 0, 0, 0, 1, 0, 0, 0}), "short payload");
    // A forged count never reserves memory for itself.
    EXPECT_EQ(decode_error(11, Bytes{6, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}), "short payload");

    // At the bound: payloads holding exactly n smallest records.
    for (uint32_t n : {1u, 2u, 7u}) {
        // The payload is 8 + 63 × n bytes, and integer division by 63 gives back n for n up to 7,
        // because 8 is less than 63.
        const Bytes payload =
            payload_of(encode_message(Sessions{.req = 1, .sessions = std::vector<SessionInfo>(n)}));
        ASSERT_EQ(payload.size() / kMinSessionInfoSize, n);
        EXPECT_EQ(decode_as<Sessions>(11, payload).sessions.size(), n);
        // One more than the payload can hold.
        Bytes forged = payload;
        // Byte 4 is the low byte of the count, so this claims one record more than the bound
        // allows.
        forged[4] = static_cast<uint8_t>(n + 1);
        EXPECT_EQ(decode_error(11, forged), "short payload");
    }
}

TEST(MessageDecoding, FlagAndNumberBytes) {
    struct Case {
        uint8_t byte;
        bool first, last;
    };
    // Only the two low bits count: bit 1 is first and bit 0 is last, so 6 gives first only and
    // 0xFC neither.
    const Case cases[] = {{3, true, true},   {6, true, false},     {1, false, true},
                          {0, false, false}, {0xFC, false, false}, {0xFF, true, true}};
    for (const auto& k : cases) {
        // Snapshot payload: id 9, the flag byte, a chunk length of 1, then 'x'.
        const Bytes p{9, 0, 0, 0, k.byte, 1, 0, 0, 0, 'x'};
        const auto s = decode_as<Snapshot>(15, p);
        EXPECT_EQ(s.first, k.first) << int(k.byte);
        EXPECT_EQ(s.last, k.last) << int(k.byte);
        EXPECT_EQ(s.chunk, Bytes{'x'});
    }
    // Any non-zero byte is true.
    EXPECT_TRUE(decode_as<Colors>(23, Bytes{1, 0, 0, 0, 5, 0, 0, 0, 0}).dark);
    // FileDone: xfer, ok byte 2, then an empty text.
    EXPECT_TRUE(decode_as<FileDone>(36, Bytes{1, 0, 0, 0, 2, 0, 0, 0, 0}).ok);
    Bytes info = payload_of(encode_message(Sessions{.req = 0, .sessions = {SessionInfo{}}}));
    // Byte 30 is past the 8 bytes of req and count, at offset 22 in the first record.
    info[8 + 22] = 0x80;  // exited
    EXPECT_TRUE(decode_as<Sessions>(11, info).sessions.at(0).exited);
    // u8 numbers keep the byte as it came.
    EXPECT_EQ(decode_as<FileData>(29, Bytes{1, 0, 0, 0, 2, 0, 0, 0, 0}).last, 2);
    EXPECT_EQ(decode_as<NotepadPut>(27, payload_of(encode_message(NotepadPut{.part = 200}))).part,
              200);
    // i32 fields are two's complement.
    EXPECT_EQ(decode_as<Kill>(22, Bytes{1, 0, 0, 0, 0xF7, 0xFF, 0xFF, 0xFF}).signal, -9);
}

// Four extra bytes after each sample's payload change nothing: the decoder stops after the last
// field it reads.
TEST(MessageDecoding, TrailingBytesAreIgnored) {
    for (const auto& m : sample_messages()) {
        Bytes payload = payload_of(encode_message(m));
        payload.insert(payload.end(), {0xDE, 0xAD, 0xBE, 0xEF});
        auto r = decode_message(wire_type(m), payload);
        ASSERT_TRUE(r.ok()) << render_message(m);
        EXPECT_EQ(*r, m);
    }
}

TEST(MessageRendering, Forms) {
    struct Case {
        Message message;
        const char* want;
    };
    const Case cases[] = {
        {Ping{.req = 7}, "Ping { req: 7 }"},
        {Hello{.proto = 0, .client = "dera-cli"}, R"(Hello { proto: 0, client: "dera-cli" })"},
        {Exited{.id = 3, .status = -1}, "Exited { id: 3, status: -1 }"},
        {Input{.id = 1, .data = {0, 27, 255}}, "Input { id: 1, data: [0, 27, 255] }"},
        {Snapshot{.id = 2, .first = true, .last = false, .chunk = {}},
         "Snapshot { id: 2, first: true, last: false, chunk: [] }"},
        {Welcome{.proto = 0,
                 .version = "0.1.0",
                 .pid = 5,
                 .os = "linux",
                 .host = "h",
                 .home = "/",
                 .instance = 18446744073709551615ull,
                 .caps = 7},
         R"(Welcome { proto: 0, version: "0.1.0", pid: 5, os: "linux", host: "h", home: "/", )"
         R"(instance: 18446744073709551615, caps: 7 })"},
        {Create{.req = 1,
                .cols = 80,
                .rows = 24,
                .cell_w = 9,
                .cell_h = 18,
                .scrollback = 0,
                .cwd = "/tmp",
                .argv = {"sh", "-c", "echo"},
                .env = {},
                .key = "",
                .input = {10},
                .flags = 1},
         R"(Create(Create { req: 1, cols: 80, rows: 24, cell_w: 9, cell_h: 18, scrollback: 0, )"
         R"(cwd: "/tmp", argv: ["sh", "-c", "echo"], env: [], key: "", input: [10], flags: 1 }))"},
        {Sessions{.req = 4, .sessions = {}}, "Sessions { req: 4, sessions: [] }"},
        {Sessions{.req = 4,
                  .sessions = {SessionInfo{.id = 1,
                                           .pid = 2,
                                           .cols = 3,
                                           .rows = 4,
                                           .created = 5,
                                           .clients = 6,
                                           .exited = true,
                                           .status = -7,
                                           .title = "t",
                                           .cwd = "c",
                                           .program = "p",
                                           .argv = {"a"},
                                           .memory = 8,
                                           .compressed_pages = 9,
                                           .key = "k"}}},
         R"(Sessions { req: 4, sessions: [SessionInfo { id: 1, pid: 2, cols: 3, rows: 4, )"
         R"(created: 5, clients: 6, exited: true, status: -7, title: "t", cwd: "c", )"
         R"(program: "p", argv: ["a"], memory: 8, compressed_pages: 9, key: "k" }] })"},
        {Error{.req = 0, .code = 1, .message = "say \"hi\"\\ \n\t\r\x1b\x7f\xC2\x85\xC3\xA9'"},
         R"(Error { req: 0, code: 1, message: "say \"hi\"\\ \n\t\r\u{1b}\u{7f}\u{85}é'" })"},
        {Upgrade{.req = 1, .path = std::string("a\0b", 3)}, R"(Upgrade { req: 1, path: "a\0b" })"},
        {FileDone{.xfer = 2, .ok = false, .text = "no"},
         R"(FileDone { xfer: 2, ok: false, text: "no" })"},
    };
    for (const auto& k : cases) EXPECT_EQ(render_message(k.message), k.want);

    // An empty optional renders as None and a present one as Some(...) around its rendering.
    EXPECT_EQ(render_optional_message(std::nullopt), "None");
    EXPECT_EQ(render_optional_message(Message(Pong{.req = 3})), "Some(Pong { req: 3 })");
}

// names follows the variant's alternative order, matching default_messages. Create's entry is
// "Create(Create" because that variant renders wrapped.
TEST(MessageRendering, EveryVariantStartsWithItsName) {
    const char* names[] = {"Hello",     "Welcome",  "Error",         "Ping",         "Pong",
                           "List",      "Sessions", "Create(Create", "Created",      "Attach",
                           "Snapshot",  "Detach",   "Input",         "Resize",       "Kill",
                           "Colors",    "Upgrade",  "Looking",       "NotepadWatch", "NotepadPut",
                           "FileBegin", "FileData", "Output",        "Exited",       "Info",
                           "Resized",   "Notepad",  "FileAck",       "FileDone"};
    const auto messages = default_messages();
    ASSERT_EQ(messages.size(), std::size(names));
    for (size_t i = 0; i < messages.size(); ++i) {
        // rfind at position 0 only matches at the start, so this is a prefix test.
        EXPECT_EQ(render_message(messages[i]).rfind(std::string(names[i]) + " { ", 0), 0u)
            << render_message(messages[i]);
    }
}

}  // namespace
}  // namespace dera::proto
