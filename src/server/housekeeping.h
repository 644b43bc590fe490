// Housekeeping ("dera-touch"): once at start and then every hour the daemon's own files
// get fresh time stamps, so that a cleaner of old files leaves them alone, and the
// per-file folders of dropped files that are more than a week old are removed.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace dera {

struct Server;

inline constexpr std::chrono::nanoseconds kHousekeepingEvery = std::chrono::hours(1);
inline constexpr std::chrono::nanoseconds kDroppedFilesKeptFor = std::chrono::hours(24 * 7);

// Sets the access and modification times of the socket, its lock file, its log file and
// its folder to now, in that order, never following a symbolic link. Failures are ignored.
void touch_daemon_files(std::string_view socket_path);

// True for the name of a per-file folder: 8 digits, "-", 6 digits, "-", one or more digits.
bool is_drop_folder_name(std::string_view name);

// Removes the per-file folders in `folder` whose modification time lies more than
// `max_age` before `now`; returns how many went. The folder itself must be a folder of
// this user's, not a symbolic link; everything is reached through descriptors from there,
// and nothing inside is followed through a link: an old folder holding a link loses the
// link, never what it points to. Every failure is silent.
int sweep_dropped_files(std::string_view folder, std::chrono::system_clock::time_point now,
                        std::chrono::nanoseconds max_age = kDroppedFilesKeptFor);

// One pass: the touches, then the sweep of the server's dropped-files folder (while it
// still exists), then the log line when anything was removed.
void housekeeping_pass(std::string_view socket_path, const std::weak_ptr<Server>& server,
                       std::chrono::nanoseconds max_age = kDroppedFilesKeptFor);

// The body of "dera-touch": a pass at once and then one every `period`. Never returns.
[[noreturn]] void run_housekeeping(std::string socket_path, std::weak_ptr<Server> server,
                                   std::chrono::nanoseconds period = kHousekeepingEvery,
                                   std::chrono::nanoseconds max_age = kDroppedFilesKeptFor);

// Starts "dera-touch" (128 KiB stack) with its own copy of the socket path.
Result<void> start_housekeeping(std::string socket_path, std::weak_ptr<Server> server,
                                std::chrono::nanoseconds period = kHousekeepingEvery,
                                std::chrono::nanoseconds max_age = kDroppedFilesKeptFor);

}  // namespace dera
