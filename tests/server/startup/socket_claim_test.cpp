/*
 * Tests for the daemon's start-up claim on its Unix socket path: the lock file beside it, the
 * private folder that holds both, the removal of a stale socket and the bind of a listener.
 * claim_socket checks the folder first, then takes the lock, and only then looks at what stands at
 * the socket path. A folder open to other users stops it before any lock file is made. A live
 * holder stops a second claim before its socket is touched. Only a socket that nobody listens on
 * is replaced. Each test works inside its own ScratchDir.
 */
#include "server/startup/socket_claim.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "server/startup/private_dir.h"
#include "test_support.h"
#include "util/helpers.h"

namespace dera {
namespace {

using test_support::ScratchDir;

// Uses lstat, so a symlink reports itself rather than its target; a failed call records the path
// but still returns the zeroed struct so the test goes on.
struct stat stat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Reads the whole file, so the tests can show that a lock file or a refused path kept its bytes.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A socket file as a dead daemon leaves it: bound, then closed, never unlinked.
void leave_dead_socket(const std::string& path) {
    // ASSERT_TRUE in a void helper returns only from the helper, not from the calling test.
    auto listener = bind_listener(path);
    ASSERT_TRUE(listener.ok()) << listener.error().text();
}

// Both claims come from one process, so the lock must turn away a second holder inside the same
// process too.
TEST(LockSocketPath, SecondHolderIsTurnedAwayUntilTheFirstLetsGo) {
    ScratchDir scratch;
    const std::string socket = scratch / "dera.sock";
    const std::string lock_path = lock_path_for(socket);
    std::ofstream(lock_path) << "left by an older daemon";
    // Gives the existing file the same private mode a newly made lock gets in the next test.
    ASSERT_EQ(::chmod(lock_path.c_str(), 0600), 0);

    auto first = lock_socket_path(lock_path, socket);
    ASSERT_TRUE(first.ok()) << first.error().text();
    auto second = lock_socket_path(lock_path, socket);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().text(), "another ruxd is running on " + socket);
    EXPECT_TRUE(is_lock_held_error(second.error()));

    // The lock dies with its holder; the file stays and is reused, never truncated.
    first->reset();
    auto third = lock_socket_path(lock_path, socket);
    ASSERT_TRUE(third.ok()) << third.error().text();
    EXPECT_EQ(read_file(lock_path), "left by an older daemon");
}

TEST(LockSocketPath, CreatesPrivateFileAndRefusesSymlink) {
    ScratchDir scratch;
    const std::string socket = scratch / "dera.sock";
    // With umask 0, the 0600 checked below comes from lock_socket_path's own mode and not from the
    // process mask; the mask is restored at once.
    const mode_t old_umask = ::umask(0);
    auto lock = lock_socket_path(lock_path_for(socket), socket);
    ::umask(old_umask);
    ASSERT_TRUE(lock.ok()) << lock.error().text();
    EXPECT_EQ(stat_of(lock_path_for(socket)).st_mode & 07777, 0600u);

    const std::string target = scratch / "elsewhere";
    const std::string link = scratch / "link.lock";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    auto through_link = lock_socket_path(link, socket);
    ASSERT_FALSE(through_link.ok());
    EXPECT_EQ(through_link.error().os_code(), ELOOP);
    EXPECT_NE(::access(target.c_str(), F_OK), 0);
    EXPECT_FALSE(is_lock_held_error(through_link.error()));
}

TEST(ClaimSocket, FreshStartMakesPrivateFolderLockAndListeningSocket) {
    ScratchDir scratch;
    // The folder does not exist yet; the claim makes it.
    const std::string folder = scratch / "rux-1000";
    const std::string socket = folder + "/dera.sock";
    auto claimed = claim_socket(socket);
    ASSERT_TRUE(claimed.ok()) << claimed.error().text();

    EXPECT_EQ(stat_of(folder).st_mode & 07777, 0700u);
    EXPECT_TRUE(S_ISSOCK(stat_of(socket).st_mode));
    EXPECT_EQ(stat_of(socket).st_mode & 07777, 0600u);
    EXPECT_EQ(stat_of(folder + "/dera.lock").st_mode & 07777, 0600u);
    EXPECT_TRUE(connect_unix_stream(socket).ok());
    // Both descriptors close on exec, so a program the daemon starts does not inherit the listener
    // or keep the lock held.
    EXPECT_EQ(::fcntl(claimed->listener.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(::fcntl(claimed->lock.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

// The second daemon stops at the lock, before it could remove the first one's socket.
TEST(ClaimSocket, SecondDaemonLeavesTheFirstOnesSocketAlone) {
    ScratchDir scratch;
    const std::string socket = scratch / "dera.sock";
    auto first = claim_socket(socket);
    ASSERT_TRUE(first.ok()) << first.error().text();
    // The same inode afterwards shows the socket was neither removed nor bound again.
    const ino_t inode = stat_of(socket).st_ino;

    auto second = claim_socket(socket);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().text(), "another ruxd is running on " + socket);
    EXPECT_EQ(stat_of(socket).st_ino, inode);
    EXPECT_TRUE(connect_unix_stream(socket).ok());
}

TEST(ClaimSocket, ReplacesSocketLeftByDeadDaemon) {
    ScratchDir scratch;
    const std::string socket = scratch / "dera.sock";
    {
        // Leaving this scope closes the descriptors, which frees the lock but leaves the socket
        // file.
        auto dead = claim_socket(socket);
        ASSERT_TRUE(dead.ok()) << dead.error().text();
    }
    ASSERT_TRUE(S_ISSOCK(stat_of(socket).st_mode));
    // Nothing listens any more, which is what makes this socket stale.
    EXPECT_FALSE(connect_unix_stream(socket).ok());

    auto claimed = claim_socket(socket);
    ASSERT_TRUE(claimed.ok()) << claimed.error().text();
    EXPECT_TRUE(connect_unix_stream(socket).ok());
}

// Whatever else stands at the socket path belongs to someone: it is not deleted.
TEST(ClaimSocket, RefusesToRemoveAnythingButASocket) {
    ScratchDir scratch;
    const std::string file = scratch / "notes.sock";
    std::ofstream(file) << "my notes";
    const std::string folder = scratch / "folder.sock";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string dead_socket = scratch / "dead";
    leave_dead_socket(dead_socket);
    const std::string link = scratch / "link.sock";
    ASSERT_EQ(::symlink(dead_socket.c_str(), link.c_str()), 0);

    // A regular file, a folder and a symlink that points at a socket are all refused, so the check
    // looks at the path itself and not at what a link leads to.
    for (const std::string& path : {file, folder, link}) {
        auto claimed = claim_socket(path);
        ASSERT_FALSE(claimed.ok()) << path;
        EXPECT_EQ(claimed.error().text(), path + " exists and is not a socket; not removing it");
        EXPECT_EQ(::access(path.c_str(), F_OK), 0) << path;
        // The failed start let its lock go.
        EXPECT_TRUE(lock_socket_path(lock_path_for(path), path).ok()) << path;
    }
    EXPECT_EQ(read_file(file), "my notes");
    // The socket behind the link is still there, so the claim did not follow the link.
    EXPECT_TRUE(S_ISSOCK(stat_of(dead_socket).st_mode));
}

TEST(RemoveStaleSocket, NothingThereIsFine) {
    ScratchDir scratch;
    // An absent path counts as already removed.
    EXPECT_TRUE(remove_stale_socket(scratch / "absent.sock").ok());
}

TEST(BindListener, SocketPathMustFitTheAddress) {
    ScratchDir scratch;
    // 107 bytes is the longest path a Unix socket address holds (with its NUL).
    std::string fits = scratch.path() + "/";
    // For example, a scratch path of 24 bytes plus "/" is 25 bytes, and 82 's' bytes bring it to
    // 107, leaving one byte for the NUL.
    fits += std::string(107 - fits.size(), 's');
    ASSERT_EQ(fits.size(), 107u);
    auto bound = bind_listener(fits);
    EXPECT_TRUE(bound.ok()) << bound.error().text();

    // At 108 bytes there is no room left for the terminating NUL.
    auto too_long = bind_listener(fits + "x");
    ASSERT_FALSE(too_long.ok());
    EXPECT_EQ(too_long.error().text(), "path must be shorter than SUN_LEN");

    // The length of 4 keeps the embedded NUL; built from the literal alone, the string would stop
    // at "/a".
    auto with_nul = bind_listener(scratch.path() + std::string("/a\0b", 4));
    ASSERT_FALSE(with_nul.ok());
    EXPECT_EQ(with_nul.error().text(), "paths must not contain interior null bytes");
}

TEST(ClaimSocket, FolderRefusalEndsTheStartBeforeTheLock) {
    ScratchDir scratch;
    const std::string open_folder = scratch / "shared";
    ASSERT_EQ(::mkdir(open_folder.c_str(), 0700), 0);
    // chmod after mkdir because mkdir's mode passes through the umask; 01777 is world-writable
    // with the sticky bit.
    ASSERT_EQ(::chmod(open_folder.c_str(), 01777), 0);
    auto claimed = claim_socket(open_folder + "/dera.sock");
    ASSERT_FALSE(claimed.ok());
    EXPECT_NE(claimed.error().text().find("shared with other users"), std::string::npos);
    // No lock file appeared, so the folder check came before the lock.
    EXPECT_NE(::access((open_folder + "/dera.lock").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace dera
