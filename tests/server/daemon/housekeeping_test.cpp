// Housekeeping: the hourly touches and the sweep of week-old per-file folders of dropped
// files, on a real folder of dated entries.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "server/housekeeping.h"
#include "server/server.h"
#include "server/startup/test_support.h"

namespace dera {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using test_support::ScratchDir;

constexpr auto kWeek = 7 * 24h;

timespec to_timespec(Clock::time_point when) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
    return timespec{static_cast<time_t>(ns.count() / 1'000'000'000),
                    static_cast<long>(ns.count() % 1'000'000'000)};
}

// Sets the times of `path` itself (a link's own times, not its target's).
void set_mtime(const std::string& path, Clock::time_point when) {
    const timespec times[2] = {to_timespec(when), to_timespec(when)};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

Clock::time_point mtime_of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

bool exists_itself(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A folder outside the dropped-files folder, which nothing may ever reach.
struct Outside {
    explicit Outside(const ScratchDir& scratch) : path(scratch / "outside") {
        std::filesystem::create_directory(path);
        std::ofstream(path + "/keep") << "mine";
    }
    bool intact() const { return std::filesystem::exists(path + "/keep"); }
    std::string path;
};

TEST(Sweep, RemovesOnlyWeekOldPerFileFolders) {
    ScratchDir scratch;
    const Outside outside(scratch);
    const std::string drop = scratch / "drop";
    std::filesystem::create_directory(drop);
    const auto now = Clock::now();

    enum class Kind { Folder, LinkToOutside, File, FolderWithLinks };
    struct Case {
        const char* name;
        Kind kind;
        Clock::duration age;
        bool removed;
    };
    const Case cases[] = {
        {"20240101-120000-1", Kind::Folder, kWeek + 24h, true},
        {"20240101-120000-2", Kind::Folder, kWeek, false},          // exactly a week
        {"20240101-120000-3", Kind::Folder, kWeek + 1ns, true},     // just past it
        {"20240101-120000-4", Kind::Folder, -1h, false},            // in the future
        {"20240101-120000-", Kind::Folder, kWeek + 24h, false},     // empty counter
        {"2024010-120000-1", Kind::Folder, kWeek + 24h, false},     // 7 digits first
        {"20240101-12000-1", Kind::Folder, kWeek + 24h, false},     // 5 digits second
        {"20240101-120000-1-2", Kind::Folder, kWeek + 24h, false},  // four parts
        {"2024O101-120000-1", Kind::Folder, kWeek + 24h, false},    // a letter
        {"x20240101-120000-1", Kind::Folder, kWeek + 24h, false},   // a prefix
        {"20240101-120000-5", Kind::LinkToOutside, kWeek + 24h, false},
        {"20240101-120000-6", Kind::File, kWeek + 24h, false},
        {"20240101-120000-7", Kind::FolderWithLinks, kWeek + 24h, true},
    };
    for (const Case& c : cases) {
        const std::string path = drop + "/" + c.name;
        switch (c.kind) {
            case Kind::Folder:
                std::filesystem::create_directory(path);
                std::ofstream(path + "/photo.png") << "png";
                break;
            case Kind::LinkToOutside:
                std::filesystem::create_directory_symlink(outside.path, path);
                break;
            case Kind::File:
                std::ofstream(path) << "a file";
                break;
            case Kind::FolderWithLinks:
                // Links to the outside folder at two depths, and one to a file in it.
                std::filesystem::create_directories(path + "/deeper");
                std::filesystem::create_directory_symlink(outside.path, path + "/escape");
                std::filesystem::create_directory_symlink(outside.path, path + "/deeper/escape");
                std::filesystem::create_symlink(outside.path + "/keep", path + "/keep");
                break;
        }
        set_mtime(path, now - c.age);
    }
    // The outside folder itself looks old: only a followed link could sweep it.
    set_mtime(outside.path, now - 30 * 24h);

    EXPECT_EQ(sweep_dropped_files(drop, now, kWeek), 3);
    for (const Case& c : cases) {
        EXPECT_EQ(exists_itself(drop + "/" + c.name), !c.removed) << c.name;
    }
    EXPECT_TRUE(outside.intact());
    EXPECT_TRUE(std::filesystem::is_directory(drop));
    // Nothing old is left: a second sweep removes nothing.
    EXPECT_EQ(sweep_dropped_files(drop, now, kWeek), 0);
}

TEST(Sweep, LeavesADroppedFilesFolderThatIsALinkAlone) {
    ScratchDir scratch;
    const std::string real = scratch / "real";
    std::filesystem::create_directories(real + "/20240101-120000-1");
    const auto now = Clock::now();
    set_mtime(real + "/20240101-120000-1", now - 30 * 24h);
    std::filesystem::create_directory_symlink(real, scratch / "drop");

    EXPECT_EQ(sweep_dropped_files(scratch / "drop", now, kWeek), 0);
    EXPECT_TRUE(std::filesystem::exists(real + "/20240101-120000-1"));
    // A missing folder, or a file in its place, is no error either.
    EXPECT_EQ(sweep_dropped_files(scratch / "missing", now, kWeek), 0);
    std::ofstream(scratch / "plain") << "x";
    EXPECT_EQ(sweep_dropped_files(scratch / "plain", now, kWeek), 0);
}

// A pass touches the socket, lock, log and folder without following a link, sweeps the
// server's dropped-files folder and logs the count when it is above 0.
TEST(Housekeeping, PassTouchesSweepsAndLogsTheCount) {
    ScratchDir scratch;
    const Outside outside(scratch);
    const std::string run = scratch / "run";
    const std::string drop = scratch / "drop";
    std::filesystem::create_directory(run);
    std::filesystem::create_directory(drop);
    const auto now = Clock::now();
    const auto long_ago = now - 48h;
    std::ofstream(run + "/d.sock") << "";
    std::ofstream(run + "/d.log") << "";
    // The lock path is a link: the link's own times change, never its target's.
    std::filesystem::create_symlink(outside.path + "/keep", run + "/d.lock");
    for (const char* name : {"/d.sock", "/d.log", "/d.lock"}) set_mtime(run + name, long_ago);
    set_mtime(outside.path + "/keep", long_ago);
    set_mtime(run, long_ago);
    for (const char* name : {"/20240101-120000-1", "/20240101-120000-2"}) {
        std::filesystem::create_directory(drop + name);
        set_mtime(drop + name, now - kWeek - 1h);
    }

    ServeConfig config;
    config.socket_path = run + "/d.sock";
    config.dropped_dir = drop;
    auto server = std::make_shared<Server>(config, 1);

    ::testing::internal::CaptureStderr();
    housekeeping_pass(config.socket_path, server, kWeek);
    housekeeping_pass(config.socket_path, server, kWeek);  // nothing more to remove
    const std::string log = ::testing::internal::GetCapturedStderr();

    for (const char* name : {"/d.sock", "/d.log", "/d.lock", ""}) {
        EXPECT_GT(mtime_of(run + name), now - 1min) << name;
    }
    EXPECT_EQ(mtime_of(outside.path + "/keep"), long_ago);
    EXPECT_TRUE(std::filesystem::is_empty(drop));
    EXPECT_NE(log.find("Z ruxd: removed 2 file(s) handed to panes more than a week ago\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("ruxd: removed", log.find("ruxd: removed") + 1), std::string::npos) << log;

    // With the server gone a pass still touches and does nothing else.
    std::weak_ptr<Server> gone = server;
    server.reset();
    set_mtime(run + "/d.sock", long_ago);
    housekeeping_pass(config.socket_path, gone, kWeek);
    EXPECT_GT(mtime_of(run + "/d.sock"), now - 1min);
}

}  // namespace
}  // namespace dera
