/*
 * Turns a client-sent file name into one that can be stored, and formats byte counts for the texts
 * that refuse a file. sanitize_file_name takes the last path component and splits off an extension
 * that extension_of accepts. It then rewrites the stem character by character from its UTF-8,
 * trims it, cuts it to a byte limit on a character boundary, and appends the extension unchanged.
 */
#include "files/file_name.h"

#include <algorithm>
#include <cstdio>

#include "util/unicode_class.h"
#include "util/utf8.h"

namespace dera {

namespace {

bool is_alphanumeric(char32_t code_point) {
    return is_unicode_alphabetic(code_point) || is_unicode_numeric(code_point);
}

// The text after the last dot when it can be an extension: not the whole name, not
// empty, and at most 12 letters or digits.
std::string_view extension_of(std::string_view base) {
    // A dot at index 0 means a name like ".bashrc" has no extension, and a trailing dot gives none
    // either.
    const size_t dot = base.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == base.size()) return {};
    const std::string_view after = base.substr(dot + 1);
    size_t chars = 0;
    // chars counts characters, not bytes: the test fails on a 13th character, so at most 12 are
    // accepted.
    for (size_t at = 0; at < after.size(); ++chars) {
        const Utf8Char c = utf8_front(after.substr(at));
        if (chars == kMaxExtensionChars || !is_alphanumeric(c.code)) return {};
        at += c.len;
    }
    return after;
}

void trim_dashes_and_dots(std::string& text) {
    const auto trimmed = [](char c) { return c == '-' || c == '.'; };
    while (!text.empty() && trimmed(text.back())) text.pop_back();
    const auto first = std::find_if_not(text.begin(), text.end(), trimmed);
    text.erase(text.begin(), first);
}

}  // namespace

std::string sanitize_file_name(std::string_view sent) {
    // Slash and backslash both count as separators: "..\a.txt" gives the base "a.txt".
    const size_t slash = sent.find_last_of("/\\");
    const std::string_view base = slash == std::string_view::npos ? sent : sent.substr(slash + 1);
    const std::string_view extension = extension_of(base);
    const std::string_view stem =
        extension.empty() ? base : base.substr(0, base.size() - extension.size() - 1);

    std::string name;
    name.reserve(stem.size());
    for (size_t at = 0; at < stem.size();) {
        const Utf8Char c = utf8_front(stem.substr(at));
        // Dots inside the stem are kept, so "a.b.tar.gz" stays as it is; a dash is added only
        // after a non-dash, so each run of other characters becomes one dash.
        if (is_alphanumeric(c.code) || c.code == '+' || c.code == '.' || c.code == '_') {
            name.append(stem.substr(at, c.len));
        } else if (name.empty() || name.back() != '-') {
            name.push_back('-');
        }
        at += c.len;
    }
    trim_dashes_and_dots(name);
    // The cut backs off over continuation bytes so that no multi-byte character is split; trimming
    // again matters because the cut can leave a dash or a dot at the end.
    if (name.size() > kMaxStemBytes) {
        size_t cut = kMaxStemBytes;
        while (cut > 0 && is_utf8_continuation(name[cut])) --cut;
        name.resize(cut);
        trim_dashes_and_dots(name);
    }
    // This also covers a stem that held only dashes, dots or other characters: "---.txt" gives
    // "-", which trims to empty, so the result is "file.txt".
    if (name.empty()) name = "file";
    if (!extension.empty()) {
        name.push_back('.');
        name.append(extension);
    }
    return name;
}

std::string format_size(uint64_t bytes) {
    // Units are decimal: 1500 gives "1.5 KB" and 2500000 gives "2.5 MB". GB is the largest unit,
    // so larger counts show as thousands of GB.
    if (bytes < 1000) return std::to_string(bytes) + " bytes";
    double x = static_cast<double>(bytes) / 1000.0;
    const char* unit = "KB";
    if (x >= 1000.0) {
        x /= 1000.0;
        unit = "MB";
    }
    if (x >= 1000.0) {
        x /= 1000.0;
        unit = "GB";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.1f %s", x, unit);
    return text;
}

}  // namespace dera
