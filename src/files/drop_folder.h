// The dropped-files folder and the private folder each dropped file gets inside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "util/result.h"

namespace dera {

// A file is refused unless this much room stays free on the folder's file system
// beside it.
inline constexpr uint64_t kDropRoomMargin = 64u << 20;
// How many per-file folder names are tried before giving up.
inline constexpr uint32_t kDropFolderTries = 10000;

// Checks that `folder` is a folder of this user's: a directory, not a symbolic link,
// owned by the real uid. The error is the text that refuses a file.
Result<void> check_drop_folder(const std::string& folder);

// Makes `folder` with any missing parents (mode 0700; folders that exist are left
// alone), then checks it as check_drop_folder does.
Result<void> prepare_drop_folder(const std::string& folder);

// The refusal when `size` bytes plus the margin would not fit in `room` free bytes.
std::optional<std::string> room_refusal(uint64_t size, uint64_t room);

// The free bytes on the file system that holds `folder`; none when it cannot be told.
std::optional<uint64_t> free_room(const std::string& folder);

// "20240101-120000": the UTC date and time of the wall clock now.
std::string drop_folder_stamp();

// Makes a new folder (mode 0700) "{stamp}-{n}" in `folder`, n being the next value
// of `counter` for every name tried; a name already taken is skipped.
Result<std::string> make_drop_folder(const std::string& folder, std::atomic<uint32_t>& counter,
                                     const std::string& stamp = drop_folder_stamp());

}  // namespace dera
