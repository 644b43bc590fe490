/*
 * Tests the frame reader against byte streams built by hand. frame_bytes writes a little-endian
 * four-byte length, a type byte, then the payload; the length counts the type byte plus the
 * payload. SocketPair sends such a stream over a connected Unix socket and closes the writer, so
 * read_frame sees the stream end. trickle feeds read_frame_from through a ByteSource a few bytes
 * at a time. The cases pin down when an end is clean and when it is UnexpectedEof, the length
 * bounds, and how OS errors and source errors come back.
 */
#include "proto/frame.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "util/fd.h"
#include "util/helpers.h"

namespace dera::proto {
namespace {

using Bytes = std::vector<uint8_t>;

// Each test builds its own pair, so bytes left in one stream never reach another test.
struct SocketPair {
    SocketPair() {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        writer.reset(sv[0]);
        reader.reset(sv[1]);
    }
    // Sends `bytes` and closes the writing end: the reader then sees the stream end.
    void send_and_close(const Bytes& bytes) {
        ASSERT_TRUE(send_all(writer.get(), bytes).ok());
        // Resetting the writer closes it, which is what lets read_frame and rest see recv return
        // 0.
        writer.reset();
    }
    // Whatever the reader has not taken yet (the writer must be closed).
    Bytes rest() {
        Bytes out;
        uint8_t buf[4096];
        ssize_t n;
        // Loops until recv returns 0 at the closed writer, or fails. If the writer were still
        // open, this would block.
        while ((n = ::recv(reader.get(), buf, sizeof buf, 0)) > 0)
            out.insert(out.end(), buf, buf + n);
        return out;
    }
    UniqueFd writer, reader;
};

Bytes frame_bytes(uint32_t length, uint8_t type, const Bytes& payload) {
    // Low byte first: a length of 3 becomes 03 00 00 00, then the type byte. The length is written
    // as given and never checked against the payload, so tests can build bad frames.
    Bytes out{static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
              static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24), type};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

TEST(ReadFrame, FramesFollowEachOtherThenTheStreamEndsCleanly) {
    SocketPair s;
    Bytes stream = frame_bytes(3, 4, {1, 2});
    const Bytes second = frame_bytes(1, 200, {});  // length 1: an empty payload
    stream.insert(stream.end(), second.begin(), second.end());
    const Bytes third = frame_bytes(6, 30, {9, 8, 7, 6, 5});
    stream.insert(stream.end(), third.begin(), third.end());
    s.send_and_close(stream);

    // Each length is the payload size plus one for the type byte: length 3 covers type 4 and {1,
    // 2}.
    const Frame want[] = {{4, {1, 2}}, {200, {}}, {30, {9, 8, 7, 6, 5}}};
    for (const auto& w : want) {
        auto r = read_frame(s.reader.get());
        ASSERT_TRUE(r.ok()) << r.error().text();
        ASSERT_TRUE(r->has_value());
        EXPECT_EQ(**r, w);
    }
    auto end = read_frame(s.reader.get());
    ASSERT_TRUE(end.ok());
    EXPECT_FALSE(end->has_value());
}

// Ending after 0 to 3 bytes of a length word yields no frame rather than an error.
TEST(ReadFrame, EndInsideTheLengthWordIsACleanEnd) {
    for (size_t n = 0; n < 4; ++n) {
        SocketPair s;
        s.send_and_close(Bytes(n, 0x01));
        auto r = read_frame(s.reader.get());
        ASSERT_TRUE(r.ok()) << n << ": " << r.error().text();
        EXPECT_FALSE(r->has_value()) << n;
    }
}

TEST(ReadFrame, EndAfterTheLengthWordIsAnError) {
    // A length of 5 promises the type byte and four payload bytes; each case stops short of that.
    const Bytes cases[] = {
        {5, 0, 0, 0},              // before the type byte
        {5, 0, 0, 0, 4},           // before the payload
        {5, 0, 0, 0, 4, 1, 2, 3},  // one payload byte missing
    };
    for (const auto& stream : cases) {
        SocketPair s;
        s.send_and_close(stream);
        auto r = read_frame(s.reader.get());
        ASSERT_FALSE(r.ok()) << stream.size();
        EXPECT_EQ(r.error().kind(), ErrorKind::UnexpectedEof);
    }
}

// Lengths of 0 and above 16'777'216 are refused with InvalidData, and the text names the length in
// decimal.
TEST(ReadFrame, BadLengthsAreRefusedWithoutReadingFurther) {
    struct Case {
        uint32_t length;
        const char* text;
    };
    const Case cases[] = {
        {0, "bad frame length 0"},
        {16'777'217, "bad frame length 16777217"},
        {0xFFFF'FFFF, "bad frame length 4294967295"},
    };
    for (const auto& k : cases) {
        SocketPair s;
        s.send_and_close(frame_bytes(k.length, 4, {1, 2, 3}));
        auto r = read_frame(s.reader.get());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
        EXPECT_EQ(r.error().text(), k.text);
        // Only the four length bytes were taken. The type and payload stay in the socket, where
        // rest reads them after the writer closed.
        EXPECT_EQ(s.rest(), (Bytes{4, 1, 2, 3}));
    }
}

TEST(ReadFrame, LargestFrameIsReadInFull) {
    SocketPair s;
    // kMaxFrameLength - 1 payload bytes plus the type byte give a length of exactly
    // kMaxFrameLength. The expected 16'777'215 payload bytes put that limit at 16'777'216.
    Bytes payload(kMaxFrameLength - 1);
    // A varying pattern, so a misplaced or repeated chunk would change the payload and fail the
    // comparison.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 31 + 7);
    const Bytes stream = frame_bytes(kMaxFrameLength, 11, payload);
    // The stream is sent from a separate thread because it can be larger than the socket buffer
    // holds. Sending all of it before reading on one thread could block.
    std::thread writer([&] { s.send_and_close(stream); });
    auto r = read_frame(s.reader.get());
    writer.join();
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->wire_type, 11);
    EXPECT_EQ((*r)->payload.size(), 16'777'215u);
    EXPECT_TRUE((*r)->payload == payload);
}

TEST(ReadFrame, SocketFailureIsAnOsError) {
    // A -1 descriptor comes back as an Os error carrying EBADF.
    auto r = read_frame(-1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Os);
    EXPECT_EQ(r.error().os_code(), EBADF);

    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    UniqueFd rd(p[0]), wr(p[1]);
    // A pipe can be read but is not a socket, and read_frame fails with ENOTSOCK, so it reads with
    // socket calls.
    auto not_socket = read_frame(rd.get());
    ASSERT_FALSE(not_socket.ok());
    EXPECT_EQ(not_socket.error().os_code(), ENOTSOCK);
}

// A source that hands out at most `step` bytes per call.
ByteSource trickle(const Bytes& stream, size_t& pos, size_t step) {
    // The position lives in the caller's `pos`, so `stream` and `pos` must outlive the returned
    // function. Each call copies min(len, step, remaining) bytes and returns 0 once the stream is
    // used up.
    return [&stream, &pos, step](uint8_t* buf, size_t len) -> Result<size_t> {
        const size_t n = std::min({len, step, stream.size() - pos});
        std::memcpy(buf, stream.data() + pos, n);
        pos += n;
        return n;
    };
}

TEST(ReadFrameFrom, PiecemealSourceGivesTheSameFrames) {
    Bytes stream = frame_bytes(4, 1, {'a', 'b', 'c'});
    const Bytes second = frame_bytes(2, 2, {'z'});
    stream.insert(stream.end(), second.begin(), second.end());
    stream.push_back(9);  // a stray byte: a clean end inside a length word
    // The same three reads must come out for every step. Step 1 splits every length word; step 100
    // can cover the whole stream in one call.
    for (size_t step : {1u, 2u, 3u, 5u, 100u}) {
        size_t pos = 0;
        const ByteSource source = trickle(stream, pos, step);
        auto a = read_frame_from(source);
        ASSERT_TRUE(a.ok() && a->has_value()) << step;
        EXPECT_EQ(**a, (Frame{1, {'a', 'b', 'c'}}));
        auto b = read_frame_from(source);
        ASSERT_TRUE(b.ok() && b->has_value()) << step;
        EXPECT_EQ(**b, (Frame{2, {'z'}}));
        auto end = read_frame_from(source);
        ASSERT_TRUE(end.ok()) << step;
        EXPECT_FALSE(end->has_value()) << step;
    }
}

TEST(ReadFrameFrom, SourceErrorsPassThroughUnchanged) {
    // The first call yields one byte, the low byte of a length word, and the second call fails.
    // The ECONNRESET error comes back equal to what the source returned; it is not turned into an
    // end or into UnexpectedEof.
    int calls = 0;
    const ByteSource failing = [&](uint8_t* buf, size_t len) -> Result<size_t> {
        if (++calls == 1) {
            buf[0] = 5;
            return size_t{1};
        }
        return dera::Error::os(ECONNRESET);
    };
    auto r = read_frame_from(failing);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), dera::Error::os(ECONNRESET));
}

}  // namespace
}  // namespace dera::proto
