// A detached daemon started with a relative socket path, run as a user runs it: it serves
// where the path was given, not relative to "/", and leaves when idle with its exit line,
// removing its socket and keeping its lock and log.
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "main/run_dera.h"

namespace dera {
namespace {

using namespace std::chrono_literals;
using testing::run_dera;
using testing::RunOptions;

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits until the file holds `text`.
bool wait_for_text(const std::string& path, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (read_file(path).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

bool is_socket(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

class DetachedDaemon : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/dera-detached-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        options_.cwd = dir_;
        options_.env["DERA_DROPPED_DIR"] = dir_ + "/dropped";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
    RunOptions options_;
};

TEST_F(DetachedDaemon, ARelativeSocketServesWhereGivenAndLeavesWhenIdle) {
    const auto started =
        run_dera({"serve", "--daemon", "--socket", "run/dera.sock", "--idle-exit", "2"}, options_);
    ASSERT_EQ(started.status, 0) << started.err;
    const std::string socket = dir_ + "/run/dera.sock";
    const std::string log = dir_ + "/run/dera.log";
    EXPECT_TRUE(is_socket(socket));
    EXPECT_TRUE(wait_for_text(log, " ruxd 0.1.0+"));
    EXPECT_NE(read_file(log).find(": serving " + socket + ", pid "), std::string::npos)
        << read_file(log);

    // The same relative path reaches it from the same folder.
    const auto listed = run_dera({"ls", "--socket", "run/dera.sock"}, options_);
    EXPECT_EQ(listed.status, 0) << listed.err;

    // Idle for 2 s after that client left: the line, the socket gone, lock and log kept.
    ASSERT_TRUE(wait_for_text(log, ": no sessions or clients for 2s; exiting\n")) << read_file(log);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::filesystem::exists(socket) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(std::filesystem::exists(socket));
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/run/dera.lock"));
    EXPECT_TRUE(std::filesystem::exists(log));
}

TEST_F(DetachedDaemon, ABridgeStartsItsDaemonWhereTheRelativePathSays) {
    // stdin ends at once: the bridge starts the daemon, relays nothing and ends.
    const auto bridged = run_dera({"bridge", "--socket", "run/b.sock"}, options_);
    const std::string log = dir_ + "/run/b.log";
    EXPECT_TRUE(wait_for_text(log, ": serving " + dir_ + "/run/b.sock, pid "))
        << bridged.err << read_file(log);
    EXPECT_TRUE(is_socket(dir_ + "/run/b.sock"));
    // The daemon leaves once idle (its default idle time), removing its socket.
    EXPECT_TRUE(wait_for_text(log, "; exiting\n"));
}

}  // namespace
}  // namespace dera
