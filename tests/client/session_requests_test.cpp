#include "client/session_requests.h"

#include <gtest/gtest.h>

#include "util/helpers.h"

namespace dera {
namespace {

// Takes every field positionally and moves the strings and argv into place, so each case reads in
// column order.
proto::SessionInfo session(uint32_t id, uint32_t pid, uint16_t cols, uint16_t rows,
                           uint16_t clients, uint64_t memory, std::string program,
                           std::vector<std::string> argv, std::string cwd, std::string title,
                           std::string key) {
    proto::SessionInfo s;
    s.id = id;
    s.pid = pid;
    s.cols = cols;
    s.rows = rows;
    s.clients = clients;
    s.memory = memory;
    s.program = std::move(program);
    s.argv = std::move(argv);
    s.cwd = std::move(cwd);
    s.title = std::move(title);
    s.key = std::move(key);
    return s;
}

TEST(FormatSessionLine, ColumnsOfTheListing) {
    // Memory is shown as bytes over 1 MiB with one decimal: 1'572'864 gives 1.5 and 123'456'789
    // gives 117.7. An empty program falls back to argv joined by spaces ("orvane"). A non-empty
    // key is appended in brackets, as in "[main]". Each line is compared whole, so trailing spaces
    // after an empty title count.
    const struct {
        proto::SessionInfo s;
        std::string want;
    } cases[] = {
        {session(3, 12345, 80, 24, 1, 1'572'864, "zsh", {"zsh", "-l"}, "/home/u", "vim notes", ""),
         "   3  pid 12345   80x24   1  client(s)     1.5 MB  zsh          /home/u  vim notes"},
        {session(12, 7, 200, 50, 0, 123'456'789, "", {"orvane"}, "/srv/app", "build", "main"),
         "  12  pid 7       200x50   0  client(s)   117.7 MB  orvane       /srv/app  build  "
         "[main]"},
        // Neither program nor argv: twelve spaces.
        {session(1, 2, 3, 4, 5, 0, "", {}, "/", "", ""),
         "   1  pid 2       3x4    5  client(s)     0.0 MB               /  "},
        // argv joined; widths count characters, and longer values are printed whole.
        {session(123456, 12345678, 1000, 10000, 100, 1'048'576ull * 123'456, "",
                 {"python3", "-m", "http.server"}, "/", "t", ""),
         "123456  pid 12345678 1000x10000 100 client(s) 123456.0 MB  python3 -m http.server /  t"},
        {session(2, 9, 80, 24, 1, 52'429, "über", {}, "/", "ü", ""),
         "   2  pid 9       80x24   1  client(s)     0.1 MB  über         /  ü"},
        // One digit after the point, ties to even: 0.25 MiB and 0.75 MiB.
        {session(1, 1, 1, 1, 1, 262'144, "a", {}, "/", "", ""),
         "   1  pid 1       1x1    1  client(s)     0.2 MB  a            /  "},
        {session(1, 1, 1, 1, 1, 786'432, "a", {}, "/", "", ""),
         "   1  pid 1       1x1    1  client(s)     0.8 MB  a            /  "},
    };
    // EXPECT_EQ rather than ASSERT, so every failing case is reported, not just the first.
    for (const auto& c : cases) EXPECT_EQ(format_session_line(c.s), c.want);
}

TEST(SessionLink, HostDaemonInHexAndId) {
    // 43794 is 0xab12, printed in lowercase with no padding or prefix; the id stays decimal.
    EXPECT_EQ(session_link(43794, 5), "rux://session?host=" + hostname() + "&daemon=ab12&id=5");
    // The largest values of both fields show that neither is truncated: sixteen hex digits and the
    // full 32-bit id.
    EXPECT_EQ(session_link(0xffffffffffffffffull, 4294967295u),
              "rux://session?host=" + hostname() + "&daemon=ffffffffffffffff&id=4294967295");
    EXPECT_EQ(session_link(1, 0), "rux://session?host=" + hostname() + "&daemon=1&id=0");
}

}  // namespace
}  // namespace dera
