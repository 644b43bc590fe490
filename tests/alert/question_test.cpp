// The question scrape, the cut to a number of characters and the display names.
#include "alert/question.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dera {
namespace {

// Zero repetitions give an empty string.
std::string repeat(std::string_view piece, size_t times) {
    std::string text;
    for (size_t i = 0; i < times; ++i) text += piece;
    return text;
}

// Drains the iterator until it returns nullopt, collecting every cleaned line in order.
std::vector<ScreenLine> clean_all(std::string_view screen) {
    std::vector<ScreenLine> lines;
    ScreenLineIter iter(screen);
    while (auto line = next_screen_line(iter)) lines.push_back(*line);
    return lines;
}

ScreenLine text(std::string t) {
    return ScreenLine{ScreenLine::Kind::Text, std::move(t)};
}
const ScreenLine kSep{ScreenLine::Kind::Separator, {}};

// Each raw line gives exactly one cleaned line and then the end. Lines of box corners, rules or
// dashes alone become separators. Frame bars, prompt markers and Unicode spaces are trimmed from
// the ends, while inner bars and a leading "- " stay. A line of bars or spaces only is empty Text,
// not a separator.
TEST(NextScreenLine, CleansEachLine) {
    struct Case {
        const char* raw;
        ScreenLine want;
    } cases[] = {
        {"╭──────╮", kSep},
        {"│ Do you want to proceed? │", text("Do you want to proceed?")},
        {"╰──────╯", kSep},
        {"-- -- --", kSep},
        {"┏━━┓ ┗━━┛ ┌─┐└─┘", kSep},
        {"  \t ", text("")},
        {"║ ▌▐ ┃ ╎┆", text("")},
        {"❯ Apply these 3 edits?", text("Apply these 3 edits?")},
        {"›❯› \u00a0 next", text("next")},
        {"❯", text("")},
        {"│ ❯  │", text("")},
        {"- item", text("- item")},
        {"│ a │ b │", text("a │ b")},
        {"\u3000text\u2028", text("text")},
    };
    for (const auto& c : cases) {
        ScreenLineIter iter(c.raw);
        EXPECT_EQ(next_screen_line(iter), c.want) << c.raw;
        EXPECT_EQ(next_screen_line(iter), std::nullopt) << c.raw;
    }
}

// A carriage return before a line feed is dropped, and a final line feed adds no empty line. "\n"
// gives one empty line and "" gives none.
TEST(NextScreenLine, SplitsAtLineFeeds) {
    EXPECT_TRUE(clean_all("").empty());
    EXPECT_EQ(clean_all("a\r\nb\n"), (std::vector{text("a"), text("b")}));
    EXPECT_EQ(clean_all("a\n\nb"), (std::vector{text("a"), text(""), text("b")}));
    EXPECT_EQ(clean_all("\n"), (std::vector{text("")}));
}

// A screen of `lines` joined by line feeds.
std::string screen(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& line : lines) s += line + "\n";
    return s;
}

// A question is a line ending in '?' with at least four letters. Up to three lines above it become
// context, stepping over one empty line and stopping at a separator or a second empty line. In the
// last case, the 170-character context is cut to 159 + "…" and the 250-character question to 199 +
// "…".
TEST(ScrapeQuestion, Cases) {
    const std::string q250 = repeat("a", 249) + "?";
    const std::string c170 = repeat("é", 170);
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::optional<std::string> want;
    } cases[] = {
        {"boxed question",
         {"╭────╮", "│ Do you want to proceed? │", "╰────╯"},
         "Do you want to proceed?"},
        {"empty line stepped over",
         {"Plan:", "", "❯ Apply these 3 edits?"},
         "Plan:\nApply these 3 edits?"},
        {"two letters are not enough", {"Shall we go on?", "Ok?"}, "Shall we go on?"},
        {"nor are three", {"Yes?"}, std::nullopt},
        {"four letters are", {"Okay?"}, "Okay?"},
        {"only the three nearest lines of context",
         {"one", "two", "three", "four", "Go ahead?"},
         "two\nthree\nfour\nGo ahead?"},
        {"context stops at a separator", {"far", "────", "near", "Go ahead?"}, "near\nGo ahead?"},
        {"context stops at an empty line",
         {"far", "", "mid", "near", "Go ahead?"},
         "mid\nnear\nGo ahead?"},
        {"separator right above: no context", {"text", "────", "Go ahead?"}, "Go ahead?"},
        {"empty then separator: no context", {"text", "────", "", "Go ahead?"}, "Go ahead?"},
        {"only one empty line is stepped over", {"text", "", "", "Go ahead?"}, "Go ahead?"},
        {"the last question wins",
         {"First question?", "Second question?"},
         "First question?\nSecond question?"},
        {"double question mark", {"Really??"}, "Really??"},
        {"framed with spaces", {"│ Continue?   │"}, "Continue?"},
        {"parenthesis after the mark", {"Continue (yes?)"}, std::nullopt},
        {"full-width question mark", {"続けますか？"}, std::nullopt},
        {"no lines", {}, std::nullopt},
        {"letters of other scripts count", {"Продолжить?"}, "Продолжить?"},
        {"digits are not letters", {"Is 12345?"}, std::nullopt},
        {"long lines are cut", {c170, q250}, repeat("é", 159) + "…\n" + repeat("a", 199) + "…"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scrape_question(screen(c.lines)), c.want) << c.name;
    }
}

// The window is the last 30 of 40 lines, indexes 10 to 39, so index 5 is outside it and index 10
// is its first line.
TEST(ScrapeQuestion, LooksOnlyAtTheLastThirtyLines) {
    // A 40-line screen, the question on its 6th line: 35 lines from the bottom.
    std::vector<std::string> lines(40, "output");
    lines[5] = "Do you want to proceed?";
    EXPECT_EQ(scrape_question(screen(lines)), std::nullopt);

    // On the window's first line: taken, without context from above the window.
    lines[5] = "output";
    lines[10] = "Do you want to proceed?";
    EXPECT_EQ(scrape_question(screen(lines)), "Do you want to proceed?");

    // Context is taken up to the window's first line, inclusive.
    lines[10] = "context";
    lines[11] = "Do you want to proceed?";
    EXPECT_EQ(scrape_question(screen(lines)), "context\nDo you want to proceed?");

    // An empty window's first line right above the question: nothing above it is read.
    lines[10] = "";
    EXPECT_EQ(scrape_question(screen(lines)), "Do you want to proceed?");
}

TEST(ScrapeQuestion, InvalidUtf8IsReadLossily) {
    // Each invalid byte becomes one U+FFFD.
    EXPECT_EQ(scrape_question("\xff\xfe Proceed?\n"), "\ufffd\ufffd Proceed?");
}

// Length is counted in code points. A cut keeps limit minus one of them plus "…", so a limit of 1
// gives "…" alone and a limit of 0 gives nothing.
TEST(TruncateChars, CutsCharactersNotBytes) {
    EXPECT_EQ(truncate_chars("abc", 3), "abc");
    EXPECT_EQ(truncate_chars("abcd", 3), "ab…");
    EXPECT_EQ(truncate_chars("ééé", 3), "ééé");
    EXPECT_EQ(truncate_chars("éééé", 3), "éé…");
    EXPECT_EQ(truncate_chars("😀😀😀😀", 2), "😀…");
    EXPECT_EQ(truncate_chars("", 0), "");
    EXPECT_EQ(truncate_chars("a", 0), "");
    EXPECT_EQ(truncate_chars("ab", 1), "…");
    const std::string long_text = repeat("x", 900);
    EXPECT_EQ(truncate_chars(long_text, 700), repeat("x", 699) + "…");
}

// Known program names map to fixed display names. The empty name and the listed shells, login
// forms like "-bash" included, map to "A program". Matching is exact and case-sensitive, so
// "Orvane", "codex-cli" and "-fish" pass through unchanged.
TEST(AgentDisplayName, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"orvane", "Orvane Code"}, {"codex", "Codex"},    {"aider", "Aider"},
        {"opencode", "OpenCode"},  {"amp", "Amp"},        {"agy", "Antigravity"},
        {"", "A program"},         {"sh", "A program"},   {"zsh", "A program"},
        {"ksh", "A program"},      {"-sh", "A program"},  {"bash", "A program"},
        {"fish", "A program"},     {"dash", "A program"}, {"-zsh", "A program"},
        {"-bash", "A program"},    {"Orvane", "Orvane"},  {"codex-cli", "codex-cli"},
        {"-fish", "-fish"},        {"make", "make"},
    };
    for (const auto& [program, name] : cases) EXPECT_EQ(agent_display_name(program), name);
}

}  // namespace
}  // namespace dera
