// The pure parts of creating a session and of the connection reader and idle exit: the
// program search, the working folder, the size, the request filter and the exit line.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "server/create.h"
#include "server/idle.h"
#include "server/reader.h"
#include "server/server.h"
#include "util/version.h"

namespace dera {
namespace {

using namespace std::chrono_literals;

// Makes a fresh folder under /tmp for one test and removes it, with everything in it, when it goes
// out of scope.
class TempFolder {
  public:
    TempFolder() {
        char name[] = "/tmp/dera-create-XXXXXX";
        path_ = ::mkdtemp(name);
    }
    ~TempFolder() { std::filesystem::remove_all(path_); }
    const std::string& path() const { return path_; }

    // Writes a one-line script at name, making its parent folders, with mode 0700 when executable
    // and 0600 otherwise.
    void file(const std::string& name, bool executable) const {
        std::filesystem::create_directories(
            std::filesystem::path(path_ + "/" + name).parent_path());
        std::ofstream(path_ + "/" + name) << "#!/bin/sh\n";
        ::chmod((path_ + "/" + name).c_str(), executable ? 0700 : 0600);
    }

  private:
    std::string path_;
};

TEST(FindProgram, SearchesTheSessionsPathInOrder) {
    TempFolder t;
    t.file("a/tool", false);  // not executable: skipped
    t.file("b/tool", true);
    t.file("c/tool", true);
    const std::string a = t.path() + "/a", b = t.path() + "/b", c = t.path() + "/c";
    struct Case {
        std::string name;
        std::vector<std::string> env;
        std::string argv0;
        std::string found;  // empty: the error below
        std::string error;
    };
    // PATH is searched left to right, skipping non-executable files and empty pieces; only the
    // first PATH entry counts; without PATH a default path is used; a name with a slash is
    // returned unsearched; a NUL in the name is invalid input.
    const std::vector<Case> cases = {
        {"first executable wins", {"PATH=" + a + ":" + b + ":" + c}, "tool", b + "/tool", ""},
        {"empty pieces skipped", {"PATH=::" + c + ":"}, "tool", c + "/tool", ""},
        {"first PATH entry counts", {"PATH=" + c, "PATH=" + b}, "tool", c + "/tool", ""},
        {"empty PATH", {"PATH="}, "sh", "", "sh: not found on PATH"},
        {"nowhere", {"PATH=" + a}, "tool", "", "tool: not found on PATH"},
        {"default path", {"HOME=/"}, "sh", "/usr/bin/sh", ""},
        {"a slash is not looked up", {"PATH=" + b}, "./tool", "./tool", ""},
        {"NUL in a candidate",
         {"PATH=" + b},
         std::string("to\0ol", 5),
         "",
         "invalid input parameter"},
    };
    for (const auto& c_ : cases) {
        SCOPED_TRACE(c_.name);
        auto found = find_program(c_.argv0, c_.env);
        if (c_.found.empty()) {
            ASSERT_FALSE(found.ok());
            EXPECT_EQ(found.error().text(), c_.error);
        } else {
            ASSERT_TRUE(found.ok()) << found.error().text();
            // The default-path location is only compared where /usr/bin/sh exists on the machine.
            if (c_.name == "default path" && !std::filesystem::exists("/usr/bin/sh")) continue;
            EXPECT_EQ(*found, c_.found);
        }
    }
}

TEST(WorkingFolder, HomeIsExpandedAndMissingFoldersFallBackOrAreMade) {
    // Each tuple is cwd, home, result: a bare ~ becomes home as given, ~/src joins home and src
    // with one slash however many slashes home ends with, ~user stays as written, and empty or
    // absolute paths are unchanged.
    const std::vector<std::tuple<std::string, std::string, std::string>> wanted = {
        {"~", "/home/u/", "/home/u/"},         {"~/src", "/home/u/", "/home/u/src"},
        {"~/src", "/home/u//", "/home/u/src"}, {"~/", "/", "/"},
        {"~user/src", "/home/u", "~user/src"}, {"", "/home/u", ""},
        {"/abs/x", "/home/u", "/abs/x"},
    };
    for (const auto& [cwd, home, result] : wanted) {
        SCOPED_TRACE(cwd + " with home " + home);
        EXPECT_EQ(wanted_folder(cwd, home), result);
    }

    TempFolder t;
    const std::string missing = t.path() + "/new/deeper";
    // With making turned off, a missing folder falls back to the given home and is not created.
    auto fallback = working_folder(missing, false, t.path());
    ASSERT_TRUE(fallback.ok());
    EXPECT_EQ(*fallback, t.path());
    EXPECT_FALSE(std::filesystem::exists(missing));

    // With making on, the missing folder and its missing parent are both made.
    auto made = working_folder(missing, true, "/");
    ASSERT_TRUE(made.ok());
    EXPECT_EQ(*made, missing);
    EXPECT_TRUE(std::filesystem::is_directory(missing));

    // An empty folder means home, even with making on.
    auto empty = working_folder("", true, t.path());
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, t.path());

    t.file("plain", false);
    // A path below a plain file cannot be made, and the error names the path and ends with the OS
    // error text.
    auto refused = working_folder(t.path() + "/plain/sub", true, "/");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(),
              "can't make " + t.path() + "/plain/sub: Not a directory (os error 20)");
}

// The request's columns and rows are left at zero and become 1; a cell width of 5000 is capped to
// 4096 while 20 passes through.
TEST(CreateSize, ZeroCellsBecomeOneAndPixelsAreCapped) {
    proto::Create request;
    request.cell_w = 5000;
    request.cell_h = 20;
    const PtySize size = create_size(request);
    EXPECT_EQ(size.cols, 1);
    EXPECT_EQ(size.rows, 1);
    EXPECT_EQ(size.cell_w, 4096u);
    EXPECT_EQ(size.cell_h, 20u);
}

TEST(Reader, OnlyClientMessagesAreRequests) {
    // Every byte value outside this list, from 0 to 255, must be refused as a request.
    const std::vector<uint8_t> requests = {1,  4,  10, 12, 14, 16, 20, 21,
                                           22, 23, 24, 25, 26, 27, 28, 29};
    for (int t = 0; t < 256; ++t) {
        const bool expected =
            std::find(requests.begin(), requests.end(), static_cast<uint8_t>(t)) != requests.end();
        EXPECT_EQ(is_request_type(static_cast<uint8_t>(t)), expected) << t;
    }
    // The text gives both the served protocol, 0, and the client's number.
    EXPECT_EQ(protocol_mismatch_text(1), "dera speaks protocol 0, not 1");
    EXPECT_EQ(protocol_mismatch_text(65535), "dera speaks protocol 0, not 65535");
}

TEST(Reader, WelcomeTellsWhoServes) {
    // 0xABCDEF is the instance number the welcome must carry back.
    Server server(ServeConfig{}, 0xABCDEF);
    const proto::Welcome w = make_welcome(server);
    EXPECT_EQ(w.proto, 0);
    EXPECT_EQ(w.version, version_string());
    EXPECT_EQ(w.pid, static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(w.os, "linux");
    EXPECT_EQ(w.instance, 0xABCDEFu);
    EXPECT_EQ(w.caps, 7u);
    EXPECT_EQ(w.host, welcome_host_name());
}

TEST(IdleExit, SecondsAreRoundedHalfToEven) {
    // Halves round to the even neighbour: 2.5 s gives 2, 3.5 s gives 4, 4.5 s gives 4, but one
    // nanosecond over 4.5 s gives 5; the last row sits near the top of the nanosecond range.
    const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
        {5s, "5"},     {2500ms, "2"},       {3500ms, "4"},
        {600ms, "1"},  {0s, "0"},           {1499ms, "1"},
        {4500ms, "4"}, {4500000001ns, "5"}, {9'223'372'036'500'000'000ns, "9223372036"},
    };
    for (const auto& [idle, text] : cases) EXPECT_EQ(idle_secs_text(idle), text) << idle.count();
}

TEST(IdleExit, TimeIsUpOnlyWhenNothingIsThereLongEnough) {
    Server server(ServeConfig{}, 1);
    // A new server with no clients has idle_since set, so it counts as idle from that moment.
    const auto start = *server.idle_since;
    EXPECT_FALSE(idle_time_is_up(server, 5s, start + 4999ms));
    // Reaching the limit exactly is enough: 5 s after start is up, 4999 ms is not.
    EXPECT_TRUE(idle_time_is_up(server, 5s, start + 5s));
    // A clock set after now counts as no time passed.
    EXPECT_FALSE(idle_time_is_up(server, 1ns, start - 1s));
    // A zero limit is up even when the clock reads before start.
    EXPECT_TRUE(idle_time_is_up(server, 0s, start - 1s));

    // Any client entry, even a null one, keeps the time from being up.
    server.clients[1] = nullptr;
    EXPECT_FALSE(idle_time_is_up(server, 5s, start + 1h));
    server.clients.clear();
    // Without idle_since the time is never up, however late the clock.
    server.idle_since.reset();
    EXPECT_FALSE(idle_time_is_up(server, 5s, start + 1h));
}

}  // namespace
}  // namespace dera
