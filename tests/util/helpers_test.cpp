/*
 * Exercises the general helpers: timestamp formatting, loops that write a whole buffer to sockets
 * and pipes and report failures as OS errors, line logging from many threads, strict unsigned
 * parsing, reading small files, connecting to Unix stream sockets, and looking up the home
 * directory and host name. Tests that move a lot of data run a reader thread beside the writer.
 * They close the write end once the write returns, so the reader sees end of file, and then
 * compare all the bytes at once.
 */
#include "util/helpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <fcntl.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace dera {
namespace {

TEST(FormatUtcTimestamp, Examples) {
    struct Case {
        int64_t secs;
        int64_t nanos;
        const char* want;
    };
    // 951'782'400 is 11016 days of 86400 seconds and lands on the leap day that the 400-year rule
    // keeps. 951'868'799 is that day's last second, and one more second rolls into March.
    // Nanoseconds are cut to milliseconds, not rounded (999'999'999 gives .999). A time before the
    // epoch comes out as the epoch. A five-digit year is printed whole.
    const Case cases[] = {
        {0, 0, "1970-01-01T00:00:00.000Z"},
        {951'782'400, 0, "2000-02-29T00:00:00.000Z"},
        {4'102'444'800, 0, "2100-01-01T00:00:00.000Z"},
        {253'402'300'800, 0, "10000-01-01T00:00:00.000Z"},
        {1, 999'999'999, "1970-01-01T00:00:01.999Z"},
        {-1, 500'000'000, "1970-01-01T00:00:00.000Z"},
        {1797160935, 123'000'000, "2026-12-13T11:22:15.123Z"},
        {951'868'799, 0, "2000-02-29T23:59:59.000Z"},
        {951'868'800, 0, "2000-03-01T00:00:00.000Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_utc_timestamp(c.secs, c.nanos), c.want) << c.secs;
    }
}

TEST(SendAll, EmptyBufferSucceedsWithoutACall) {
    // An invalid descriptor would fail any call.
    EXPECT_TRUE(send_all(-1, std::string_view()).ok());
}

// The peer is closed before the send, so the send fails with EPIPE.
TEST(SendAll, ClosedPeerIsAnErrorNotASignal) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    UniqueFd a(sv[0]);
    ::close(sv[1]);
    // SIGPIPE keeps its default action: the test would die if one were raised.
    std::signal(SIGPIPE, SIG_DFL);
    auto r = send_all(a.get(), std::string_view("hello"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Os);
    EXPECT_EQ(r.error().os_code(), EPIPE);
    // The error text is the system message followed by the code in parentheses; EPIPE is 32 on
    // Linux.
    EXPECT_EQ(r.error().text(), std::string(strerror(EPIPE)) + " (os error 32)");
}

TEST(SendAll, LargeBufferArrivesWhole) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    UniqueFd a(sv[0]), b(sv[1]);
    // 4 MiB is more than a socket buffer holds, so send_all must loop over partial sends while the
    // reader drains the other end. Without the reader thread the send would block forever.
    std::string data(4 << 20, 'x');
    // The i * 7 pattern makes each byte depend on its position, so lost, repeated or reordered
    // chunks fail the comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    std::string got;
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(b.get(), buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    });
    EXPECT_TRUE(send_all(a.get(), data).ok());
    // Closing the write end gives the reader end of file, so its loop ends and join returns.
    a.reset();
    reader.join();
    EXPECT_EQ(got, data);
}

TEST(WriteAll, LargeBufferArrivesWholeThroughAPipe) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    std::string data(1 << 20, 'x');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13);
    std::string got;
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(read_end.get(), buf, sizeof buf)) > 0) {
            got.append(buf, static_cast<size_t>(n));
        }
    });
    EXPECT_TRUE(write_all(write_end.get(), data).ok());
    write_end.reset();
    reader.join();
    EXPECT_EQ(got, data);
}

TEST(WriteAll, AFailedWriteIsReported) {
    // A full pipe that may not block: the write that cannot go on is an error, after the
    // part that fitted went through.
    int fds[2];
    // O_NONBLOCK makes the pipe fill up instead of blocking. 1 MiB is far more than a pipe holds,
    // so some write returns EAGAIN, and write_all must report it instead of spinning.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    const std::string data(1 << 20, 'y');
    auto written = write_all(write_end.get(), data);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().os_code(), EAGAIN);

    // -1 reaches the write and comes back as EBADF.
    auto closed = write_all(-1, std::string_view("x"));
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().os_code(), EBADF);
}

TEST(LogLine, OneWholeTimestampedLinePerCall) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    constexpr int kThreads = 8;
    constexpr int kLines = 50;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        // Each writer captures the raw descriptor by value, not the UniqueFd. The writers can fill
        // the pipe and block until the reader below starts draining it.
        writers.emplace_back([t, fd = write_end.get()] {
            for (int i = 0; i < kLines; ++i) {
                log_line("ruxd: session " + std::to_string(t) + ": line " + std::to_string(i), fd);
            }
        });
    }
    std::string got;
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(read_end.get(), buf, sizeof buf)) > 0) {
            got.append(buf, static_cast<size_t>(n));
        }
    });
    for (auto& w : writers) w.join();
    // The write end is closed only after every writer has joined, so the reader's end of file
    // comes after the last line.
    write_end.reset();
    reader.join();

    int lines = 0;
    std::string_view rest = got;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        ASSERT_NE(end, std::string_view::npos);
        const std::string line(rest.substr(0, end));
        rest.remove_prefix(end + 1);
        // Each line must be whole: a millisecond timestamp, a space, then the message. Text from
        // two threads mixed into one line would fail this pattern or the newline count.
        EXPECT_THAT(line, ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:"
                                                  "[0-9]{2}\\.[0-9]{3}Z ruxd: session [0-7]: "
                                                  "line [0-9]+"));
        ++lines;
    }
    // 8 threads × 50 lines = 400, so no line was lost or split.
    EXPECT_EQ(lines, kThreads * kLines);
}

TEST(ParseU64Decimal, DecimalWithAnOptionalPlus) {
    EXPECT_EQ(parse_u64_decimal("0"), 0u);
    EXPECT_EQ(parse_u64_decimal("+42"), 42u);
    EXPECT_EQ(parse_u64_decimal("18446744073709551615"), UINT64_MAX);
    // UINT64_MAX is accepted and one more is refused. Only one leading plus is allowed, and
    // trailing space, exponents and signs are refused.
    for (const char* bad : {"", "+", "-1", "18446744073709551616", "1 ", "1e3", "++1"}) {
        EXPECT_EQ(parse_u64_decimal(bad), std::nullopt) << bad;
    }
}

TEST(ParseU32, DecimalWithAnOptionalPlus) {
    EXPECT_EQ(parse_u32("5"), 5u);
    EXPECT_EQ(parse_u32("+5"), 5u);
    EXPECT_EQ(parse_u32("007"), 7u);
    EXPECT_EQ(parse_u32("4294967295"), 4294967295u);
    // Leading zeros are accepted, but "-0", leading space, a hex prefix and values past 4294967295
    // are refused.
    for (const char* bad :
         {"", "+", "-5", "-0", "4294967296", "99999999999999999999", "5x", " 5", "0x5", "++5"}) {
        EXPECT_EQ(parse_u32(bad), std::nullopt) << bad;
    }
}

TEST(ReadSmallFile, ReadsAllOrNothing) {
    // On Linux, /proc/self/status has a NoNewPrivs: line. A missing file gives nullopt, not a
    // partial read.
    const auto status = read_small_file("/proc/self/status");
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(status->find("NoNewPrivs:"), std::string::npos);
    EXPECT_FALSE(read_small_file("/proc/self/no-such-file").has_value());
}

TEST(ConnectUnixStream, PathLimits) {
    // sun_path is 108 bytes on Linux, so a 108-byte path leaves no room for the terminating NUL
    // and is refused before any socket call.
    auto r108 = connect_unix_stream(std::string(108, 'a'));
    ASSERT_FALSE(r108.ok());
    EXPECT_EQ(r108.error().text(), "path must be shorter than SUN_LEN");
    EXPECT_EQ(r108.error().kind(), ErrorKind::InvalidInput);

    // The explicit length of 8 keeps the interior NUL in the string.
    auto nul = connect_unix_stream(std::string("/tmp/a\0b", 8));
    ASSERT_FALSE(nul.ok());
    EXPECT_EQ(nul.error().text(), "paths must not contain interior null bytes");

    // 107 bytes is attempted: it reaches connect and fails there with the system's error.
    auto r107 = connect_unix_stream("/" + std::string(106, 'a'));
    ASSERT_FALSE(r107.ok());
    EXPECT_EQ(r107.error().kind(), ErrorKind::Os);
    EXPECT_EQ(r107.error().os_code(), ENOENT);
}

TEST(ConnectUnixStream, ConnectsAndIsCloseOnExec) {
    // A directory per process id keeps runs of the test at the same time from binding the same
    // socket path.
    const auto dir =
        std::filesystem::temp_directory_path() / ("dera-util-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "s").string();
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    auto r = connect_unix_stream(path);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(fcntl(r->get(), F_GETFD) & FD_CLOEXEC);

    // Nobody listening any more: the system's refusal.
    listener.reset();
    auto refused = connect_unix_stream(path);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().os_code(), ECONNREFUSED);
    std::filesystem::remove_all(dir);
}

TEST(HomeDir, FallsBackToRoot) {
    const char* saved = std::getenv("HOME");
    // The value is copied before setenv runs, because setenv may invalidate the pointer getenv
    // returned.
    const std::string keep = saved ? saved : "";
    struct Case {
        const char* value;  // nullptr: unset
        const char* want;
    };
    const Case cases[] = {
        {nullptr, "/"},         {"", "/"}, {"\xC3\x28", "/"}, {"relative/home", "relative/home"},
        {"/home/u", "/home/u"},
    };
    for (const auto& c : cases) {
        if (c.value) {
            setenv("HOME", c.value, 1);
        } else {
            unsetenv("HOME");
        }
        EXPECT_EQ(home_dir(), c.want);
    }
    if (saved) setenv("HOME", keep.c_str(), 1);
}

TEST(Hostname, IsTheFirstLabel) {
    // The buffer is zeroed and one byte larger than the size passed to gethostname, so a
    // terminating zero always remains.
    char buf[257] = {};
    ASSERT_EQ(gethostname(buf, 256), 0);
    std::string full(buf);
    // The expected name is cut at the first dot; with no dot, find gives npos and substr keeps the
    // whole name.
    EXPECT_EQ(hostname(), full.substr(0, full.find('.')));
    EXPECT_EQ(hostname().find('.'), std::string::npos);
}

}  // namespace
}  // namespace dera
