/*
 * Reads the stay-awake setting from its file and maps the trimmed text to Off, Always or Auto;
 * Auto covers anything unreadable, non-UTF-8 or unknown.
 */
#include "awake/stay_awake.h"

#include "util/settings_file.h"
#include "util/utf8.h"
#include "util/white_space.h"

namespace dera {

StayAwake parse_stay_awake(std::string_view text) {
    const std::string_view value = trim_white_space(text);
    if (value == "off") return StayAwake::Off;
    if (value == "always") return StayAwake::Always;
    return StayAwake::Auto;
}

StayAwake read_stay_awake(const std::filesystem::path& file) {
    const std::optional<std::string> text = read_settings_file(file);
    if (!text || !is_valid_utf8(*text)) return StayAwake::Auto;
    return parse_stay_awake(*text);
}

}  // namespace dera
