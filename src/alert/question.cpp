#include "alert/question.h"

#include <algorithm>
#include <array>
#include <vector>

#include "util/unicode_class.h"
#include "util/utf8.h"
#include "util/white_space.h"

namespace dera {
namespace {

// The bottom lines of the screen that may hold the question.
constexpr size_t kWindowLines = 30;
// Lines of context above the question, at most.
constexpr size_t kMaxContextLines = 3;
// A question line needs more letters than this.
constexpr size_t kMinLetters = 3;
constexpr size_t kContextChars = 160;
constexpr size_t kQuestionChars = 200;

constexpr std::string_view kEllipsis = "\u2026";

// Box sides and half blocks, taken off both ends of a line.
constexpr std::array<char32_t, 7> kFrameChars = {0x2502, 0x2503, 0x2551, 0x254E,
                                                 0x2506, 0x258C, 0x2590};
// Horizontal rules, dashes, corners and spaces: a line of nothing else is a separator.
constexpr std::array<char32_t, 19> kRuleChars = {
    0x2500, 0x2501, 0x2550, 0x254C, 0x2504, 0x002D, 0x256D, 0x256E, 0x2570, 0x256F,
    0x250C, 0x2510, 0x2514, 0x2518, 0x250F, 0x2513, 0x2517, 0x251B, 0x0020};
// Prompt signs, taken off the start of a text line.
constexpr std::array<char32_t, 2> kPromptChars = {0x276F, 0x203A};

template <size_t N>
bool is_one_of(const std::array<char32_t, N>& set, char32_t c) {
    return std::find(set.begin(), set.end(), c) != set.end();
}

bool is_frame_or_white_space(char32_t c) {
    return is_unicode_white_space(c) || is_one_of(kFrameChars, c);
}

template <typename Pred>
bool all_chars(std::string_view text, Pred pred) {
    while (!text.empty()) {
        const Utf8Char c = utf8_front(text);
        if (!pred(c.code)) return false;
        text.remove_prefix(c.len);
    }
    return true;
}

size_t count_letters(std::string_view text) {
    size_t letters = 0;
    while (!text.empty()) {
        const Utf8Char c = utf8_front(text);
        if (is_unicode_alphabetic(c.code)) ++letters;
        text.remove_prefix(c.len);
    }
    return letters;
}

ScreenLine clean_line(std::string_view line) {
    line = trim_chars(line, is_frame_or_white_space);
    if (line.empty()) return ScreenLine{};
    if (all_chars(line, [](char32_t c) { return is_one_of(kRuleChars, c); })) {
        return ScreenLine{ScreenLine::Kind::Separator, {}};
    }
    while (!line.empty()) {
        const Utf8Char c = utf8_front(line);
        if (!is_one_of(kPromptChars, c.code)) break;
        line.remove_prefix(c.len);
    }
    return ScreenLine{ScreenLine::Kind::Text, std::string(trim_white_space(line))};
}

bool is_question(const ScreenLine& line) {
    return line.is_text() && !line.text.empty() && line.text.back() == '?' &&
           count_letters(line.text) > kMinLetters;
}

bool is_filled_text(const ScreenLine& line) {
    return line.is_text() && !line.text.empty();
}

bool is_empty_text(const ScreenLine& line) {
    return line.is_text() && line.text.empty();
}

// The indices of the context lines above the question at `q`, nearest first, never
// above `first` (the window's first line).
std::vector<size_t> context_above(const std::vector<ScreenLine>& lines, size_t first, size_t q) {
    std::vector<size_t> taken;
    if (q == first || lines[q - 1].kind == ScreenLine::Kind::Separator) return taken;
    size_t at = q - 1;
    if (is_empty_text(lines[at])) {
        if (at == first) return taken;
        --at;  // one empty line between the context and the question is stepped over
    }
    for (;;) {
        if (!is_filled_text(lines[at]) || taken.size() == kMaxContextLines) break;
        taken.push_back(at);
        if (at == first) break;
        --at;
    }
    return taken;
}

}  // namespace

std::optional<ScreenLine> next_screen_line(ScreenLineIter& lines) {
    if (lines.rest.empty()) return std::nullopt;
    const size_t end = lines.rest.find('\n');
    std::string_view line = lines.rest.substr(0, end);
    if (end == std::string_view::npos) {
        lines.rest = {};
    } else {
        lines.rest.remove_prefix(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
    }
    return clean_line(line);
}

std::optional<std::string> scrape_question(std::string_view screen) {
    // The screen's text is UTF-8 already; anything else is read as its lossy form.
    std::string repaired;
    if (!is_valid_utf8(screen)) {
        repaired = utf8_lossy(screen);
        screen = repaired;
    }

    std::vector<ScreenLine> lines;
    ScreenLineIter iter(screen);
    while (auto line = next_screen_line(iter)) lines.push_back(std::move(*line));
    if (lines.empty()) return std::nullopt;

    const size_t first = lines.size() > kWindowLines ? lines.size() - kWindowLines : 0;
    std::optional<size_t> question;
    for (size_t i = lines.size(); i-- > first;) {
        if (is_question(lines[i])) {
            question = i;
            break;
        }
    }
    if (!question) return std::nullopt;

    std::vector<size_t> context = context_above(lines, first, *question);
    std::string text;
    for (auto it = context.rbegin(); it != context.rend(); ++it) {
        text += truncate_chars(lines[*it].text, kContextChars);
        text += '\n';
    }
    text += truncate_chars(lines[*question].text, kQuestionChars);
    return text;
}

std::string truncate_chars(std::string_view text, size_t n) {
    // Characters begin at every byte that is not a UTF-8 continuation byte.
    size_t chars = 0;
    size_t cut = text.size();  // the byte where character n - 1 begins, once counted
    for (size_t i = 0; i < text.size(); ++i) {
        if (is_utf8_continuation(text[i])) continue;
        if (n > 0 && chars == n - 1) cut = i;
        ++chars;
    }
    if (chars <= n) return std::string(text);
    if (n == 0) return {};
    std::string result(text.substr(0, cut));
    result += kEllipsis;
    return result;
}

std::string agent_display_name(std::string_view program) {
    struct Name {
        std::string_view program;
        std::string_view display;
    };
    static constexpr Name kAgents[] = {
        {"orvane", "Orvane Code"}, {"codex", "Codex"}, {"aider", "Aider"},
        {"opencode", "OpenCode"},  {"amp", "Amp"},     {"agy", "Antigravity"},
    };
    static constexpr std::string_view kShells[] = {"",     "sh",   "zsh",  "ksh",  "-sh",
                                                   "bash", "fish", "dash", "-zsh", "-bash"};
    for (const auto& agent : kAgents) {
        if (program == agent.program) return std::string(agent.display);
    }
    if (std::find(std::begin(kShells), std::end(kShells), program) != std::end(kShells)) {
        return "A program";
    }
    return std::string(program);
}

}  // namespace dera
