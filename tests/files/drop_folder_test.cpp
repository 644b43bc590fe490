// The dropped-files folder's checks and the per-file folders made in it.
#include "files/drop_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>

#include <gtest/gtest.h>

#include "temp_folder.h"

namespace dera {
namespace {

// Reads the mode with lstat, so a symlink is judged as itself and not as its target, and keeps the
// permission, setuid, setgid and sticky bits; a failed lstat is reported, and the zeroed struct
// then makes the mode read as 0.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(PrepareDropFolder, MakesMissingFoldersPrivate) {
    TempFolder tmp;
    // Every missing level of the path is made, and both the top level and the last level must come
    // out 0700.
    ASSERT_TRUE(prepare_drop_folder(tmp / "cache/rux/dropped").ok());
    EXPECT_EQ(mode_of(tmp / "cache"), 0700u);
    EXPECT_EQ(mode_of(tmp / "cache/rux/dropped"), 0700u);

    // A folder that exists is left as it is.
    ASSERT_EQ(::chmod((tmp / "cache/rux/dropped").c_str(), 0755), 0);
    // The trailing slash names the same folder, and the 0755 set just above must survive, so an
    // existing folder is accepted without its mode being tightened.
    ASSERT_TRUE(prepare_drop_folder(tmp / "cache/rux/dropped/").ok());
    EXPECT_EQ(mode_of(tmp / "cache/rux/dropped"), 0755u);
}

TEST(PrepareDropFolder, RefusesWhatIsNotAFolderOfThisUsers) {
    TempFolder tmp;
    ASSERT_EQ(::mkdir((tmp / "real").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((tmp / "real").c_str(), (tmp / "link").c_str()), 0);
    std::ofstream(tmp / "plain") << "x";

    // A symlink to a real folder is refused with or without a trailing slash (the slash would
    // otherwise make lookups pass through the link), and so is a plain file; the error repeats the
    // path exactly as it was given.
    for (const std::string& folder : {tmp / "link", tmp / "link/", tmp / "plain"}) {
        auto ready = prepare_drop_folder(folder);
        ASSERT_FALSE(ready.ok()) << folder;
        EXPECT_EQ(ready.error().text(), folder + " isn't a folder of this user's");
    }
    // Making a folder below a plain file fails in mkdir itself, so the error carries the system's
    // reason and not the ownership refusal.
    auto under_file = prepare_drop_folder(tmp / "plain/sub");
    ASSERT_FALSE(under_file.ok());
    EXPECT_EQ(under_file.error().text(),
              "couldn't make " + (tmp / "plain/sub") + ": Not a directory (os error 20)");

    // Only root can hand a folder to another user id, so the ownership check is exercised only
    // when the test runs as root.
    if (::getuid() == 0) {  // only root can give a folder away
        ASSERT_EQ(::mkdir((tmp / "theirs").c_str(), 0700), 0);
        ASSERT_EQ(::chown((tmp / "theirs").c_str(), 65534, 65534), 0);
        auto theirs = prepare_drop_folder(tmp / "theirs");
        ASSERT_FALSE(theirs.ok());
        EXPECT_EQ(theirs.error().text(), (tmp / "theirs") + " isn't a folder of this user's");
    }
}

TEST(RoomRefusal, KeepsSixtyFourMebibytesFree) {
    const uint64_t mib = 1 << 20;
    // 40 MiB is 41,943,040 bytes and 100 MiB is 104,857,600, shown in decimal units; 100 − 40
    // leaves 60 MiB, under the 64 MiB kept free, so it is refused, while 100 − 36 leaves exactly
    // 64 MiB and passes.
    EXPECT_EQ(room_refusal(40 * mib, 100 * mib),
              "not enough room there (41.9 MB to send, 104.9 MB free)");
    EXPECT_EQ(room_refusal(36 * mib, 100 * mib), std::nullopt);
    // With both sizes at UINT64_MAX the answer must still be a refusal, so adding the reserve to
    // the size to send must not wrap around into a pass.
    EXPECT_NE(room_refusal(UINT64_MAX, UINT64_MAX), std::nullopt);
}

TEST(DropFolderStamp, IsTheUtcDateAndTime) {
    const std::string stamp = drop_folder_stamp();
    // Fifteen characters with a dash at index 8 fit eight date digits, a dash and six time digits,
    // as in 20240101-120000.
    ASSERT_EQ(stamp.size(), 15u) << stamp;
    for (size_t i = 0; i < stamp.size(); ++i) {
        EXPECT_TRUE(i == 8 ? stamp[i] == '-' : std::isdigit(stamp[i]) != 0) << stamp;
    }
    EXPECT_TRUE(stamp.starts_with("20")) << stamp;
}

TEST(MakeDropFolder, NumbersFoldersAndSkipsTakenNames) {
    TempFolder tmp;
    std::atomic<uint32_t> counter{1};
    auto first = make_drop_folder(tmp.path(), counter, "20240101-120000");
    ASSERT_TRUE(first.ok()) << first.error().text();
    // The counter starts at 1, so the first folder takes suffix 1 and the counter moves on to 2.
    EXPECT_EQ(*first, tmp / "20240101-120000-1");
    EXPECT_EQ(mode_of(*first), 0700u);

    ASSERT_EQ(::mkdir((tmp / "20240101-120000-2").c_str(), 0700), 0);
    // Suffix 2 is already taken, so it is skipped and 3 is used; the counter ends at 4, past every
    // number tried, and the parent's trailing slash adds no second slash.
    auto third = make_drop_folder(tmp.path() + "/", counter, "20240101-120000");
    ASSERT_TRUE(third.ok());
    EXPECT_EQ(*third, tmp / "20240101-120000-3");
    EXPECT_EQ(counter.load(), 4u);

    // A missing parent is not made here: the call fails and the error names the parent folder.
    auto missing = make_drop_folder(tmp / "gone", counter, "20240101-120000");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text(), "couldn't make a folder in " + (tmp / "gone") +
                                          ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace dera
