/*
 * Tests the client for the Kestle host's Tasks API over a Unix socket. It checks the exact bytes
 * of the hold and release requests, how a reply's status line is parsed, which release statuses
 * count as let go, and that a whole request shares one deadline. FakeTasksApi records each raw
 * request and answers with scripted first lines, or stalls in its NeverAccept and Trickle modes.
 * Results either hold a status code or an error whose text and kind are checked.
 */
#include "awake/tasks_api.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "fake_tasks_api.h"

namespace dera {
namespace {

using test::FakeTasksApi;
using namespace std::chrono_literals;

// Content-Length 15 is the byte count of the JSON body that follows.
constexpr std::string_view kPut =
    "PUT /v1/tasks/rux HTTP/1.1\r\nHost: kestle\r\nConnection: close\r\nContent-Length: 15\r\n"
    "Content-Type: application/json\r\n\r\n{\"expire\":\"5m\"}";
// The release has no body but still sends an explicit Content-Length of 0.
constexpr std::string_view kDelete =
    "DELETE /v1/tasks/rux HTTP/1.1\r\nHost: kestle\r\nConnection: close\r\nContent-Length: "
    "0\r\n\r\n";

TEST(TasksApi, RequestsGoOutByteForByte) {
    FakeTasksApi api;
    api.script({"HTTP/1.1 204 No Content"});
    auto put = tasks_api_request(api.path(), "PUT", kAwakeTaskPath, kAwakeHoldBody);
    ASSERT_TRUE(put) << put.error().text();
    EXPECT_EQ(*put, 204);
    ASSERT_TRUE(release_awake_hold(api.path()));
    ASSERT_EQ(api.requests().size(), 2u);
    EXPECT_EQ(api.requests()[0], kPut);
    EXPECT_EQ(api.requests()[1], kDelete);
}

// Accepted: a plus on the code, tabs and spaces as separators, a bare line feed, and no line end
// at all. Rejected: a missing code, 65536, a doubled sign and a minus. The error quotes the line,
// escaping control and non-text bytes, with kind InvalidData.
TEST(TasksApi, StatusLines) {
    struct Case {
        std::string reply;
        int status;  // -1: an error with `error`
        std::string error;
    };
    const Case cases[] = {
        {"HTTP/1.1 204 No Content\r\nServer: x\r\n\r\n", 204, ""},
        {"HTTP/1.1 +200 OK\r\n", 200, ""},
        {"HTTP/1.1\t \t404\n", 404, ""},
        {"HTTP/1.1 200", 200, ""},  // no line end: the peer closed
        {"HTTP/1.1 OK\r\n", -1, R"(not an HTTP reply: "HTTP/1.1 OK")"},
        {"", -1, R"(not an HTTP reply: "")"},
        {"HTTP/1.1 65536 Big\r\n", -1, R"(not an HTTP reply: "HTTP/1.1 65536 Big")"},
        {"HTTP/1.1 ++200\r\n", -1, R"(not an HTTP reply: "HTTP/1.1 ++200")"},
        {"HTTP/1.1 -1\r\n", -1, R"(not an HTTP reply: "HTTP/1.1 -1")"},
        // Only one carriage return before the line feed goes.
        {"HTTP/1.1\r\r\n", -1, R"(not an HTTP reply: "HTTP/1.1\r")"},
        {std::string("a\t\"b\\\x1b\0\x7f\xff", 9) + "\n", -1,
         R"(not an HTTP reply: "a\t\"b\\\u{1b}\0\u{7f})"
         "\xEF\xBF\xBD\""},
    };
    for (const Case& c : cases) {
        const auto status = parse_status_line(c.reply);
        if (c.status >= 0) {
            ASSERT_TRUE(status) << c.reply;
            EXPECT_EQ(*status, c.status) << c.reply;
        } else {
            ASSERT_FALSE(status) << c.reply;
            EXPECT_EQ(status.error().text(), c.error);
            EXPECT_EQ(status.error().kind(), ErrorKind::InvalidData);
        }
    }
}

TEST(TasksApi, RepliesThatAreNotHttp) {
    FakeTasksApi api;
    const std::string long_line(5000, 'x');
    // The empty line makes the fake close without answering. "HTTP/1.1 Fine" has no code. The 5000
    // x's carry no line end within the bytes read, so the quoted text is cut short.
    api.script({"", "HTTP/1.1 Fine", long_line});

    auto closed = tasks_api_request(api.path(), "PUT", kAwakeTaskPath, kAwakeHoldBody);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().text(), R"(not an HTTP reply: "")");

    auto fine = tasks_api_request(api.path(), "PUT", kAwakeTaskPath, kAwakeHoldBody);
    ASSERT_FALSE(fine);
    EXPECT_EQ(fine.error().text(), R"(not an HTTP reply: "HTTP/1.1 Fine")");

    // A line that never ends is judged on the first 4,096 to 4,607 bytes read.
    auto long_reply = tasks_api_request(api.path(), "PUT", kAwakeTaskPath, kAwakeHoldBody);
    ASSERT_FALSE(long_reply);
    const std::string& text = long_reply.error().text();
    // Removes the prefix and both quotes, leaving the count of x's quoted.
    const size_t xs = text.size() - std::string(R"(not an HTTP reply: "")").size();
    EXPECT_GE(xs, 4096u);
    EXPECT_LE(xs, 4607u);
}

// Any 2xx, and 404 for nothing held, count as released. Every other status shown, 3xx included,
// gives an error of just "HTTP" and the code.
TEST(TasksApi, ReleaseCountsNothingHeldAsLetGo) {
    const std::pair<std::string, std::string> cases[] = {
        {"HTTP/1.1 200 OK", ""},
        {"HTTP/1.1 204 No Content", ""},
        {"HTTP/1.1 299 Odd", ""},
        {"HTTP/1.1 404 Not Found", ""},
        {"HTTP/1.1 300 Moved", "HTTP 300"},
        {"HTTP/1.1 500 Oops", "HTTP 500"},
        {"HTTP/1.1 403 No", "HTTP 403"},
    };
    for (const auto& [line, error] : cases) {
        FakeTasksApi api;
        api.script({line});
        const auto released = release_awake_hold(api.path());
        if (error.empty()) {
            EXPECT_TRUE(released) << line;
        } else {
            ASSERT_FALSE(released) << line;
            EXPECT_EQ(released.error().text(), error);
        }
    }
}

TEST(TasksApi, MissingSocketIsTheConnectError) {
    // No fake is started, so the connect itself fails and its OS error text comes back as the
    // whole message.
    auto status = tasks_api_request("/nonexistent/dera/api.sock", "PUT", kAwakeTaskPath, "");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "No such file or directory (os error 2)");
}

// A host that stops accepting, or answers a byte at a time, costs one deadline for the
// whole request, however the time is spread over connect, send and the reads.
TEST(TasksApi, OneDeadlineForTheWholeRequest) {
    for (const auto mode : {FakeTasksApi::Mode::NeverAccept, FakeTasksApi::Mode::Trickle}) {
        FakeTasksApi api(mode);
        const auto start = std::chrono::steady_clock::now();
        auto status = tasks_api_request(api.path(), "PUT", kAwakeTaskPath, kAwakeHoldBody, 400ms);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().text(), "Resource temporarily unavailable (os error 11)");
        // At least 350 ms shows the 400 ms deadline was spent rather than the request failing
        // early. Under 3 s shows connect, send and reads did not each get a full deadline of their
        // own.
        EXPECT_GE(took, 350ms);
        EXPECT_LT(took, 3s);
        if (mode == FakeTasksApi::Mode::Trickle) {
            // Trickle reads and records the request before it starts sending, so exactly one is
            // recorded.
            EXPECT_EQ(api.requests().size(), 1u);
        }
    }
}

// A path to an existing socket is returned as is. A path whose socket is gone, or an empty value,
// gives nullopt. The variable is unset at the end so later tests don't see it.
TEST(TasksApi, SocketPathFromTheEnvironment) {
    FakeTasksApi api;
    ASSERT_EQ(::setenv("DERA_KESTLE_API", api.path().c_str(), 1), 0);
    EXPECT_EQ(tasks_api_socket_path(), api.path());
    ASSERT_EQ(::setenv("DERA_KESTLE_API", (api.path() + ".gone").c_str(), 1), 0);
    EXPECT_EQ(tasks_api_socket_path(), std::nullopt);
    ASSERT_EQ(::setenv("DERA_KESTLE_API", "", 1), 0);
    EXPECT_EQ(tasks_api_socket_path(), std::nullopt);
    ::unsetenv("DERA_KESTLE_API");
}

}  // namespace
}  // namespace dera
