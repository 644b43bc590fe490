// The sink's counts decide whether the end-to-end benchmark reports a stream as
// delivered whole, so they are checked here: bytes, distinct markers (also when a
// marker is split between two reads) and what is written.
#include "sink.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace dera::bench {
namespace {

std::span<const uint8_t> bytes_of(std::string_view text) {
    return std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

TEST(SinkTest, CountsBytesAndDistinctMarkers) {
    Sink sink(-1);
    sink.add(bytes_of("@@0000000 a\r\n@@0000001 b\r\n@@0000001 again\r\n"));
    EXPECT_EQ(sink.bytes(), 43u);
    EXPECT_EQ(sink.distinct_markers(), 2u);
    EXPECT_EQ(sink.highest_marker(), 1);
}

TEST(SinkTest, FindsMarkersSplitBetweenPieces) {
    const std::string_view stream = "x@@0000042 y @@1234567\x1b[0m@@7654321";
    // every split point, one piece after the other
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        Sink piecewise(-1);
        piecewise.add(bytes_of(stream.substr(0, cut)));
        piecewise.add(bytes_of(stream.substr(cut)));
        EXPECT_EQ(piecewise.distinct_markers(), 3u) << "cut at " << cut;
        EXPECT_EQ(piecewise.highest_marker(), 7654321) << "cut at " << cut;
    }
}

TEST(SinkTest, ReadsOnlyWellFormedMarkers) {
    Sink sink(-1);
    // too few digits, a single '@', an '@' inside the digits, then good ones after
    // a run of '@' and after a broken marker
    sink.add(bytes_of("@@123456 @0000001 @@12@@0000002 @@@0000003 @@00x@@0000004"));
    EXPECT_EQ(sink.distinct_markers(), 3u);
    EXPECT_EQ(sink.highest_marker(), 4);
}

TEST(SinkTest, WritesCountedAndUncountedBytesInOrder) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Sink sink(fds[1]);
    sink.add(bytes_of("out "));
    sink.add_uncounted(bytes_of("@@0000009 screen "));
    sink.add(bytes_of("more"));
    ASSERT_TRUE(sink.flush().ok());
    ::close(fds[1]);
    char buf[64] = {};
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    ::close(fds[0]);
    EXPECT_EQ(std::string_view(buf, static_cast<size_t>(n)), "out @@0000009 screen more");
    EXPECT_EQ(sink.bytes(), 8u);
    EXPECT_EQ(sink.distinct_markers(), 0u);
    EXPECT_NE(sink.first_byte_ns(), 0);
    EXPECT_GE(sink.last_byte_ns(), sink.first_byte_ns());
}

}  // namespace
}  // namespace dera::bench
