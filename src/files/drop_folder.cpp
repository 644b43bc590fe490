/*
 * Prepares and checks the folder that dropped files go into, measures its free room, and makes a
 * fresh per-file folder inside it. prepare_drop_folder makes the path with its parents and then
 * runs the same ownership check that check_drop_folder gives on its own. room_refusal and
 * free_room together decide whether a file of a given size fits with the margin to spare.
 * make_drop_folder names each new folder from a clock stamp and a shared atomic counter, and
 * retries only when a name is already taken.
 */
#include "files/drop_folder.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <limits>

#include "files/file_name.h"
#include "util/helpers.h"
#include "util/utf8.h"

namespace dera {

namespace {

// Paths are raw bytes; error texts show them through utf8_lossy.
std::string shown(const std::string& path) {
    return utf8_lossy(path);
}

// `path` without trailing slashes, so that a status read of a symbolic link does not
// follow it ("/" stays as it is).
std::string without_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// mkdir -p with mode 0700 for every folder made.
Result<void> make_folders(const std::string& folder) {
    // The search starts at index 1 so that a leading slash gives no empty prefix; each slash ends
    // a prefix, and the npos pass takes the whole path: for "/a/b" the prefixes are "/a" and then
    // "/a/b".
    for (size_t at = folder.find('/', 1);; at = folder.find('/', at + 1)) {
        const std::string prefix = at == std::string::npos ? folder : folder.substr(0, at);
        // Prefixes ending in a slash come from doubled or trailing slashes ("a//b" gives "a" and
        // then "a/") and are skipped. EEXIST is accepted whatever the existing entry is, so a
        // non-folder at the end is caught only by the check in prepare_drop_folder.
        if (!prefix.empty() && prefix.back() != '/' && ::mkdir(prefix.c_str(), 0700) != 0 &&
            errno != EEXIST) {
            return Error::last_os();
        }
        if (at == std::string::npos) return {};
    }
}

}  // namespace

Result<void> prepare_drop_folder(const std::string& folder) {
    if (auto made = make_folders(folder); !made) {
        return Error::other("couldn't make " + shown(folder) + ": " + made.error().text());
    }
    return check_drop_folder(folder);
}

Result<void> check_drop_folder(const std::string& folder) {
    struct stat st {};
    // lstat does not follow a final symbolic link, so a link to a folder fails S_ISDIR below; with
    // trailing slashes left on, the link would be resolved.
    if (::lstat(without_trailing_slashes(folder).c_str(), &st) != 0) {
        return Error::other(shown(folder) + ": " + Error::last_os().text());
    }
    // The owner is compared with the real uid, not the effective one.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        return Error::other(shown(folder) + " isn't a folder of this user's");
    }
    return {};
}

std::optional<std::string> room_refusal(uint64_t size, uint64_t room) {
    // The first test keeps size + margin from wrapping: for a size near the uint64 maximum the sum
    // would overflow and look small.
    const bool fits = size <= std::numeric_limits<uint64_t>::max() - kDropRoomMargin &&
                      size + kDropRoomMargin <= room;
    if (fits) return std::nullopt;
    return "not enough room there (" + format_size(size) + " to send, " + format_size(room) +
           " free)";
}

std::optional<uint64_t> free_room(const std::string& folder) {
    struct statvfs fs {};
    if (::statvfs(folder.c_str(), &fs) != 0) return std::nullopt;
    // f_bavail counts the blocks free to unprivileged users, in units of f_frsize; a product that
    // would overflow is clamped to the maximum.
    const uint64_t blocks = fs.f_bavail;
    const uint64_t fragment = fs.f_frsize;
    if (fragment != 0 && blocks > std::numeric_limits<uint64_t>::max() / fragment) {
        return std::numeric_limits<uint64_t>::max();
    }
    return blocks * fragment;
}

std::string drop_folder_stamp() {
    // "2024-01-01T12:00:00.000Z" -> "20240101-120000"
    const std::string t = now_utc_timestamp();
    std::string stamp;
    // Keeps the digits and turns the 'T' into a dash, stopping at 15 characters (8 date digits,
    // the dash, 6 time digits), which drops the fractional seconds.
    for (size_t i = 0; i < t.size() && stamp.size() < 15; ++i) {
        if (t[i] == 'T') stamp.push_back('-');
        if (t[i] >= '0' && t[i] <= '9') stamp.push_back(t[i]);
    }
    return stamp;
}

Result<std::string> make_drop_folder(const std::string& folder, std::atomic<uint32_t>& counter,
                                     const std::string& stamp) {
    // An empty folder stays empty, so the new folder is made relative to the working directory.
    const std::string base = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    for (uint32_t tries = 0; tries < kDropFolderTries; ++tries) {
        // Each try takes a fresh counter value, so a name already taken is stepped over; any mkdir
        // failure other than EEXIST ends the loop at once.
        const uint32_t n = counter.fetch_add(1);
        std::string candidate = base + stamp + "-" + std::to_string(n);
        if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
        if (errno != EEXIST) {
            return Error::other("couldn't make a folder in " + shown(folder) + ": " +
                                Error::last_os().text());
        }
    }
    // Reached only after kDropFolderTries names were all taken.
    return Error::other("couldn't make a folder in " + shown(folder));
}

}  // namespace dera
