/*
 * Derives path names beside the daemon's socket and makes sure a folder belongs to the real user
 * with no group or other bits. ensure_private_dir examines the path with lstat, creates missing
 * folders through create_dir_all, sets an owned non-sticky folder to 0700, then examines it again
 * and refuses anything that is not a directory, belongs to another uid or stays open to others.
 * replace_extension and parent_folder work on text alone and never touch the file system.
 */
#include "server/startup/private_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace dera {

namespace {

// Private folders and nothing more: owner read, write and search.
constexpr mode_t kPrivateDirMode = 0700;

// `path` without the slashes that end it; "/" (or "//...") stays "/".
std::string_view trim_trailing_slashes(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
}

// Octal text for mode bits in error messages; 0755 gives "755".
std::string octal(unsigned value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%o", value);
    return buf;
}

// Follows links, unlike examine, so a link to a folder satisfies create_dir_all;
// ensure_private_dir later rejects such a link through lstat.
bool is_directory_following_links(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with every folder it makes set to 0700 (before the umask).
Result<void> create_dir_all(const std::string& path) {
    if (path.empty()) return {};
    // The folder is tried first; only ENOENT, a missing parent, leads to making parents and trying
    // again. For "a/b/c" with only "a" present, mkdir of c fails, "a/b" is made, then c.
    if (::mkdir(path.c_str(), kPrivateDirMode) == 0) return {};
    int err = errno;
    // EEXIST is accepted when the path is already a folder, including one made concurrently by
    // another process.
    if (err == EEXIST && is_directory_following_links(path)) return {};
    if (err != ENOENT) return Error::os(err);
    // Recursion stops at "." and when the parent equals the path, so a bare name or "/" cannot
    // loop.
    if (auto parent = parent_folder(path); parent && *parent != "." && *parent != path) {
        if (auto made = create_dir_all(*parent); !made) return made;
    }
    if (::mkdir(path.c_str(), kPrivateDirMode) == 0) return {};
    err = errno;
    if (err == EEXIST && is_directory_following_links(path)) return {};
    return Error::os(err);
}

Result<struct stat> examine(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Error::last_os();
    return st;
}

}  // namespace

Result<std::string> c_path(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) {
        return Error::invalid_input("paths must not contain interior null bytes");
    }
    return std::string(path);
}

std::string replace_extension(std::string_view path, std::string_view extension) {
    std::string_view trimmed = trim_trailing_slashes(path);
    size_t slash = trimmed.rfind('/');
    size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
    std::string_view name = trimmed.substr(name_start);
    // An empty, "." or ".." last component has no name to change.
    if (name.empty() || name == "." || name == "..") return std::string(path);

    // A dot at position 0 starts a hidden name, not an extension: ".sock" with "lock" gives
    // ".sock.lock".
    size_t dot = name.rfind('.');
    std::string_view stem =
        (dot == std::string_view::npos || dot == 0) ? name : name.substr(0, dot);
    // Trailing slashes are not copied back: "run/dera.sock/" gives "run/dera.lock".
    std::string out(trimmed.substr(0, name_start));
    out += stem;
    out += '.';
    out += extension;
    return out;
}

std::optional<std::string> parent_folder(std::string_view path) {
    std::string_view trimmed = trim_trailing_slashes(path);
    if (trimmed.empty() || trimmed == "/") return std::nullopt;
    size_t slash = trimmed.rfind('/');
    if (slash == std::string_view::npos) return std::string(".");
    // Keeping the slash and then trimming handles repeated slashes and the root: "a//b" gives "a",
    // "/x" gives "/".
    std::string_view parent = trim_trailing_slashes(trimmed.substr(0, slash + 1));
    return std::string(parent);
}

Result<void> ensure_private_dir(std::string_view path_text) {
    auto checked = c_path(path_text);
    if (!checked) return std::move(checked).error();
    const std::string& path = *checked;

    // A missing folder is made, with its missing parents.
    if (!examine(path)) {
        if (auto made = create_dir_all(path); !made) return made;
    }

    // A folder of ours that others may enter is closed, unless it is a shared folder
    // (sticky bit, as /tmp): closing that would lock every other user out of it.
    auto st = examine(path);
    if (!st) return std::move(st).error();
    const uid_t uid = ::getuid();
    // The sticky test uses the first examination; a shared folder is never changed, so the value
    // still holds at the final check.
    const bool shared = (st->st_mode & S_ISVTX) != 0;
    if (S_ISDIR(st->st_mode) && st->st_uid == uid && (st->st_mode & 077) != 0 && !shared) {
        if (::chmod(path.c_str(), kPrivateDirMode) != 0) return Error::last_os();
    }

    // Examined again so the verdict reflects the chmod and any change since the first look.
    st = examine(path);
    if (!st) return std::move(st).error();
    if (!S_ISDIR(st->st_mode)) return Error::other(path + " is not a directory");
    if (st->st_uid != uid) {
        return Error::other(path + " belongs to uid " + std::to_string(st->st_uid) + ", not " +
                            std::to_string(uid));
    }
    if ((st->st_mode & 077) != 0) {
        if (shared) {
            // The mode is shown with 07777 so the sticky bit appears, as in 1777.
            return Error::other(path + " is a folder shared with other users (mode " +
                                octal(st->st_mode & 07777) +
                                "); it must be a folder of its own with mode 0700");
        }
        return Error::other(path + " is open to other users (mode " + octal(st->st_mode & 0777) +
                            "); it must be 0700");
    }
    return {};
}

}  // namespace dera
