// The user's stay-awake setting: the file "rux/stay-awake" in the settings folder says
// when the daemon holds a Kestle host awake. The daemon only reads it.
#pragma once

#include <filesystem>
#include <string_view>

namespace dera {

enum class StayAwake {
    Auto,    // while at least one session is working
    Always,  // while any session exists
    Off,     // never
};

// "off" gives Off and "always" gives Always (white space around them ignored, case
// significant); anything else gives Auto.
StayAwake parse_stay_awake(std::string_view text);

// The setting `file` holds. Only a regular file of at most 64 KiB of UTF-8 is read,
// without ever blocking (a FIFO there is not opened for reading); anything else,
// a missing file included, gives Auto.
StayAwake read_stay_awake(const std::filesystem::path& file);

}  // namespace dera
