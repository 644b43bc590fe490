#include "alert/question.h"

namespace dera {

std::optional<ScreenLine> next_screen_line(ScreenLineIter& lines) {
    (void)lines;
    return std::nullopt;
}

std::optional<std::string> scrape_question(std::string_view screen) {
    (void)screen;
    return std::nullopt;
}

std::string truncate_chars(std::string_view text, size_t n) {
    (void)n;
    return std::string(text);
}

std::string agent_display_name(std::string_view program) {
    return std::string(program);
}

}  // namespace dera
