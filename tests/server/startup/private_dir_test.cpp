/*
 * Tests the path helpers and ensure_private_dir. The helpers derive the lock and log paths from
 * the socket path and find the folder that holds it; ensure_private_dir makes or tightens that
 * folder to mode 0700. The table tests pin how replace_extension and parent_folder treat dots,
 * trailing slashes and bare names. The ensure_private_dir tests cover creation with parents and
 * narrowing an own folder. They also cover refusals that leave the path untouched: a shared sticky
 * folder, another user's folder, a non-folder or symlink, and a NUL byte.
 */
#include "server/startup/private_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include "test_support.h"

namespace dera {
namespace {

using test_support::ScratchDir;

// lstat reports a symlink's own mode rather than its target's; 07777 keeps the permission, setuid,
// setgid and sticky bits.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::string own_uid() {
    return std::to_string(::getuid());
}

TEST(ReplaceExtension, LastComponentOnly) {
    struct Case {
        const char* path;
        const char* extension;
        const char* expected;
    };
    // Only the last component changes: the text after its last dot is replaced, or an extension is
    // added when there is none. A leading dot does not start an extension, and a path with no
    // name, or a name of only dots, stays as it is.
    const Case cases[] = {
        {"/tmp/rux-1000/dera.sock", "lock", "/tmp/rux-1000/dera.lock"},
        {"/tmp/rux-1000/dera.sock", "log", "/tmp/rux-1000/dera.log"},
        {"dera.sock", "lock", "dera.lock"},
        {"/srv/x.tar.gz", "lock", "/srv/x.tar.lock"},
        {"/srv/socket", "lock", "/srv/socket.lock"},          // no extension: one is added
        {"/srv/.hidden", "lock", "/srv/.hidden.lock"},        // a leading dot starts none
        {"/srv/..name", "lock", "/srv/..lock"},               // only the first dot leads
        {"/srv/name.", "lock", "/srv/name.lock"},             // an empty extension is replaced
        {"/srv/a.d/socket", "lock", "/srv/a.d/socket.lock"},  // a dot in a folder is no extension
        {"/srv/dera.sock/", "lock", "/srv/dera.lock"},
        {"/", "lock", "/"},  // no file name: unchanged
        {"", "lock", ""},
        {"/srv/..", "lock", "/srv/.."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(replace_extension(c.path, c.extension), c.expected) << c.path;
    }
    // For these inputs, lock_path_for and log_path_for give the same results as replace_extension
    // with "lock" and "log".
    EXPECT_EQ(lock_path_for("/run/d/dera.sock"), "/run/d/dera.lock");
    EXPECT_EQ(log_path_for("/run/d/dera.sock"), "/run/d/dera.log");
}

TEST(ParentFolder, PathsWithAndWithoutParents) {
    struct Case {
        const char* path;
        std::optional<std::string> parent;
    };
    // Repeated and trailing slashes are ignored, a bare name gives ".", and "/" or an empty path
    // has no parent.
    const Case cases[] = {
        {"/tmp/rux-1000/dera.sock", "/tmp/rux-1000"},
        {"/dera.sock", "/"},
        {"a/b", "a"},
        {"a//b", "a"},
        {"/a/b/", "/a"},
        {"dera.sock", "."},  // a bare name lives in the current folder
        {"/", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parent_folder(c.path), c.parent) << c.path;
    // socket_folder gives "." where parent_folder has no answer, as for "/".
    EXPECT_EQ(socket_folder("/"), ".");
    EXPECT_EQ(socket_folder("/run/d/dera.sock"), "/run/d");
}

TEST(EnsurePrivateDir, CreatesMissingFolderAndParentsPrivate) {
    ScratchDir scratch;
    const std::string top = scratch / "a";
    const std::string leaf = top + "/b/c";
    // With umask 0, a 0700 result can only come from ensure_private_dir setting it; the umask is
    // restored at once because it applies to the whole process.
    const mode_t old_umask = ::umask(0);  // the folders must not rely on the umask
    auto made = ensure_private_dir(leaf);
    ::umask(old_umask);
    ASSERT_TRUE(made.ok()) << made.error().text();
    // Every folder created on the way must be 0700, not just the leaf.
    for (const std::string& path : {top, top + "/b", leaf}) EXPECT_EQ(mode_of(path), 0700u) << path;
}

TEST(EnsurePrivateDir, ClosesOwnOpenFolderAndKeepsPrivateOne) {
    ScratchDir scratch;
    // Any access for group or others is narrowed to 0700, and 0700 itself is kept.
    for (mode_t mode : {0755u, 0770u, 0701u, 0700u}) {
        const std::string path = scratch / ("m" + std::to_string(mode));
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        auto result = ensure_private_dir(path);
        EXPECT_TRUE(result.ok()) << std::oct << mode << ": " << result.error().text();
        EXPECT_EQ(mode_of(path), 0700u) << std::oct << mode;
    }
}

// /tmp is owned by root and world-writable with the sticky bit: a root daemon whose socket
// sits directly in it must not close it to everyone else.
TEST(EnsurePrivateDir, RefusesSharedStickyFolderWithoutTouchingIt) {
    ScratchDir scratch;
    const std::string shared = scratch / "tmp";
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    // chmod sets the exact mode, which mkdir's umask-filtered mode might not give.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);

    auto result = ensure_private_dir(shared);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(),
              shared +
                  " is a folder shared with other users (mode 1777); it must be a folder "
                  "of its own with mode 0700");
    // The refused folder keeps its mode.
    EXPECT_EQ(mode_of(shared), 01777u);

    // The socket's folder of a socket placed directly in it.
    EXPECT_EQ(socket_folder(shared + "/dera.sock"), shared);

    // Sticky but closed to others is private all the same.
    ASSERT_EQ(::chmod(shared.c_str(), 01700), 0);
    // With the sticky bit but no access for others, the folder passes and its mode, sticky bit
    // included, is left alone.
    EXPECT_TRUE(ensure_private_dir(shared).ok());
    EXPECT_EQ(mode_of(shared), 01700u);
}

TEST(EnsurePrivateDir, RefusesAnotherUsersFolderUntouched) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
    ScratchDir scratch;
    // A folder of another uid is refused whether it is closed or open, and its mode is not
    // changed.
    for (mode_t mode : {0700u, 0755u}) {
        const std::string path = scratch / ("theirs" + std::to_string(mode));
        ASSERT_EQ(::mkdir(path.c_str(), mode), 0);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        ASSERT_EQ(::chown(path.c_str(), 12345, 12345), 0);
        auto result = ensure_private_dir(path);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().text(), path + " belongs to uid 12345, not " + own_uid());
        EXPECT_EQ(mode_of(path), mode);
    }
}

TEST(EnsurePrivateDir, RefusesWhatIsNotAFolder) {
    ScratchDir scratch;
    const std::string file = scratch / "file";
    std::ofstream(file) << "x";
    const std::string target = scratch / "real";
    ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
    const std::string link = scratch / "link";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

    // A symlink to a real folder is refused too, so the check does not follow links.
    for (const std::string& path : {file, link}) {
        auto result = ensure_private_dir(path);
        ASSERT_FALSE(result.ok()) << path;
        EXPECT_EQ(result.error().text(), path + " is not a directory");
    }
}

TEST(EnsurePrivateDir, RefusesPathWithNulByte) {
    ScratchDir scratch;
    const std::string path = scratch.path() + std::string("/x\0y", 4);
    auto result = ensure_private_dir(path);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(), "paths must not contain interior null bytes");
    // Nothing named x was created, so the path was not cut short at the NUL.
    EXPECT_NE(::access((scratch / "x").c_str(), F_OK), 0);
}

TEST(EnsurePrivateDir, MissingFolderUnderAFileFails) {
    ScratchDir scratch;
    const std::string file = scratch / "file";
    std::ofstream(file) << "x";
    auto result = ensure_private_dir(file + "/sub");
    ASSERT_FALSE(result.ok());
    // Creating sub under a regular file fails with the OS's not-a-directory error, whose text is
    // passed through.
    EXPECT_EQ(result.error().text(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace dera
