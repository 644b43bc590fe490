#include "server/housekeeping.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "server/server.h"
#include "server/startup/private_dir.h"
#include "util/helpers.h"
#include "util/thread.h"

namespace dera {

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// A tree deeper than this is left as it is: every level holds a descriptor open.
constexpr size_t kMaxRemovalDepth = 64;

// The folder `name` in `parent_fd` opened for listing; never through a symbolic link.
UniqueDir open_dir_at(int parent_fd, const char* name) {
    const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) ::close(fd);
    return UniqueDir(dir);
}

bool is_dot_or_dot_dot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

bool is_dir_at(int parent_fd, const dirent* entry) {
    if (entry->d_type != DT_UNKNOWN) return entry->d_type == DT_DIR;
    struct stat st {};
    return ::fstatat(parent_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(st.st_mode);
}

// Removes the folder `name` of `parent_fd` with everything in it. Every step goes through
// a descriptor of the folder above and never follows a link: a link inside is removed as
// a link. False when anything stayed behind.
bool remove_tree_at(int parent_fd, const std::string& name) {
    struct Level {
        UniqueDir dir;
        std::string name;
    };
    std::vector<Level> levels;
    UniqueDir top = open_dir_at(parent_fd, name.c_str());
    if (!top) return false;
    levels.push_back({std::move(top), name});
    while (!levels.empty()) {
        Level& level = levels.back();
        const int level_fd = ::dirfd(level.dir.get());
        if (const dirent* entry = ::readdir(level.dir.get())) {
            if (is_dot_or_dot_dot(entry->d_name)) continue;
            if (!is_dir_at(level_fd, entry)) {
                (void)::unlinkat(level_fd, entry->d_name, 0);
                continue;
            }
            if (levels.size() >= kMaxRemovalDepth) return false;
            UniqueDir child = open_dir_at(level_fd, entry->d_name);
            if (!child) return false;
            std::string child_name = entry->d_name;
            levels.push_back({std::move(child), std::move(child_name)});
            continue;
        }
        // Listed to the end: the folder is empty unless something could not go.
        const std::string done = std::move(level.name);
        levels.pop_back();
        const int above = levels.empty() ? parent_fd : ::dirfd(levels.back().dir.get());
        if (::unlinkat(above, done.c_str(), AT_REMOVEDIR) != 0) return false;
    }
    return true;
}

bool all_ascii_digits(std::string_view text) {
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The dropped-files folder opened for listing, when it is a folder of this user's and not
// a symbolic link -- the same test the dropped-files code makes before writing into it.
UniqueDir open_drop_folder(std::string_view folder) {
    auto path = c_path(folder);
    if (!path) return nullptr;
    const int fd = ::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        ::close(fd);
        return nullptr;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) ::close(fd);
    return UniqueDir(dir);
}

// True when `mtime` lies more than `max_age` before `now`; a time after `now` is never
// old. Worked in seconds and nanoseconds apart, so that no time stamp a file can carry
// overflows the arithmetic.
bool older_than(const timespec& mtime, std::chrono::system_clock::time_point now,
                std::chrono::nanoseconds max_age) {
    constexpr int64_t kNanosPerSecond = 1'000'000'000;
    const int64_t now_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    int64_t now_s = now_ns / kNanosPerSecond;
    int64_t now_sub = now_ns % kNanosPerSecond;
    if (now_sub < 0) {
        now_s -= 1;
        now_sub += kNanosPerSecond;
    }
    const int64_t max_s = max_age.count() / kNanosPerSecond;
    const int64_t max_sub = max_age.count() % kNanosPerSecond;
    const int64_t mtime_s = mtime.tv_sec;
    if (mtime_s > now_s) return false;
    if (mtime_s < now_s - max_s - 1) return true;
    int64_t age_s = now_s - mtime_s;
    int64_t age_sub = now_sub - mtime.tv_nsec;
    if (age_sub < 0) {
        age_s -= 1;
        age_sub += kNanosPerSecond;
    }
    if (age_s < 0) return false;
    return age_s > max_s || (age_s == max_s && age_sub > max_sub);
}

void touch_without_following(const std::string& path) {
    auto checked = c_path(path);
    if (!checked) return;
    (void)::utimensat(AT_FDCWD, checked->c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
}

std::string timestamp_of(std::chrono::system_clock::time_point when) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    return format_utc_timestamp(ns / 1'000'000'000, ns % 1'000'000'000);
}

}  // namespace

void touch_daemon_files(std::string_view socket_path) {
    touch_without_following(std::string(socket_path));
    touch_without_following(lock_path_for(socket_path));
    touch_without_following(log_path_for(socket_path));
    touch_without_following(parent_folder(socket_path).value_or(""));
}

bool is_drop_folder_name(std::string_view name) {
    const size_t first = name.find('-');
    if (first != 8) return false;
    const size_t second = name.find('-', first + 1);
    if (second != 15) return false;
    const std::string_view counter = name.substr(second + 1);
    return !counter.empty() && all_ascii_digits(name.substr(0, 8)) &&
           all_ascii_digits(name.substr(9, 6)) && all_ascii_digits(counter);
}

int sweep_dropped_files(std::string_view folder, std::chrono::system_clock::time_point now,
                        std::chrono::nanoseconds max_age) {
    UniqueDir dir = open_drop_folder(folder);
    if (!dir) return 0;
    const int dir_fd = ::dirfd(dir.get());
    // The names first, the removals after: the listing never sees its own changes.
    std::vector<std::string> old;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (!is_drop_folder_name(entry->d_name)) continue;
        struct stat st {};
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode)) continue;
        if (older_than(st.st_mtim, now, max_age)) old.emplace_back(entry->d_name);
    }
    int removed = 0;
    for (const std::string& name : old) {
        if (remove_tree_at(dir_fd, name)) ++removed;
    }
    return removed;
}

void housekeeping_pass(std::string_view socket_path, const std::weak_ptr<Server>& server,
                       std::chrono::nanoseconds max_age) {
    touch_daemon_files(socket_path);
    const std::shared_ptr<Server> alive = server.lock();
    if (!alive) return;
    const auto now = std::chrono::system_clock::now();
    if (!alive->drop_folder) return;
    const int removed = sweep_dropped_files(*alive->drop_folder, now, max_age);
    if (removed > 0) {
        std::fprintf(stderr, "%s ruxd: removed %d file(s) handed to panes more than a week ago\n",
                     timestamp_of(now).c_str(), removed);
    }
}

void run_housekeeping(std::string socket_path, std::weak_ptr<Server> server,
                      std::chrono::nanoseconds period, std::chrono::nanoseconds max_age) {
    for (;;) {
        housekeeping_pass(socket_path, server, max_age);
        std::this_thread::sleep_for(period);
    }
}

Result<void> start_housekeeping(std::string socket_path, std::weak_ptr<Server> server,
                                std::chrono::nanoseconds period, std::chrono::nanoseconds max_age) {
    return spawn_detached(
        "dera-touch", kStack128K,
        [path = std::move(socket_path), server = std::move(server), period, max_age]() mutable {
            run_housekeeping(std::move(path), std::move(server), period, max_age);
        });
}

}  // namespace dera
