// The user's settings files: where they live and a reading of one that never blocks.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace dera {

// The stay-awake file, "rux/stay-awake" in the settings folder: $XDG_CONFIG_HOME when it
// is set and not empty, else $HOME joined with ".config" (the relative ".config" when
// HOME is unset or empty). The other settings files are named beside it.
std::filesystem::path config_file_path();

// A settings file's bytes; none when it cannot be opened or read, is not a regular file
// (a FIFO put in its place must not block the thread that asks for the settings) or holds
// more than 64 KiB. Never blocks on the file.
std::optional<std::string> read_settings_file(const std::filesystem::path& file);

}  // namespace dera
