// Reading what a program asks from its screen, and the short texts of alert titles:
// the question scrape, the cut of a text to a number of characters, and the display
// name of a program. All depend only on their input.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace dera {

// One line of screen text after its clean-up: a rule drawn across the screen, or a
// text line (which may be empty).
struct ScreenLine {
    enum class Kind { Separator, Text };

    Kind kind = Kind::Text;
    std::string text;  // empty for a separator

    bool is_text() const { return kind == Kind::Text; }
    bool operator==(const ScreenLine&) const = default;
};

// Walks the lines of a screen text (split at line feeds, a CR before one dropped, no
// empty line after a final line feed). The text must outlive the iterator.
struct ScreenLineIter {
    explicit ScreenLineIter(std::string_view screen) : rest(screen) {}
    std::string_view rest;
};

// The next line cleaned, or none at the end: frame characters and white space off
// both ends; a line made only of rule characters is a separator; otherwise the
// leading prompt signs and the white space around what is left are removed.
std::optional<ScreenLine> next_screen_line(ScreenLineIter& lines);

// The last question among the bottom 30 lines of `screen` (a text line ending in '?'
// with more than 3 letters), with up to 3 lines of context above it, joined by "\n".
std::optional<std::string> scrape_question(std::string_view screen);

// `text` cut to at most `n` characters: past n, its first n - 1 and "…".
std::string truncate_chars(std::string_view text, size_t n);

// The name that stands for `program` in alert titles ("Codex", "A program", ...).
std::string agent_display_name(std::string_view program);

}  // namespace dera
