// Names for dropped files: the name a client sends made safe to store, and byte counts
// as the texts that refuse a file show them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dera {

// A stored file name never holds more bytes than this (its extension aside).
inline constexpr size_t kMaxStemBytes = 180;
// An extension is kept when it has at most this many characters, all letters or digits.
inline constexpr size_t kMaxExtensionChars = 12;

// The name a dropped file is stored under: the last path component of `sent`, every run
// of other characters than letters, digits, "+", "." and "_" turned into one "-", with
// "-" and "." trimmed at both ends, at most 180 bytes before its extension, and "file"
// when nothing is left. Never holds a slash or a backslash, never starts or ends with a
// dot or a dash. `sent` is UTF-8.
std::string sanitize_file_name(std::string_view sent);

// "{n} bytes" below 1000, else one decimal in KB, MB or GB (decimal thousands).
std::string format_size(uint64_t bytes);

}  // namespace dera
