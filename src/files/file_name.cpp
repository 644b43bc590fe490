#include "files/file_name.h"

#include <algorithm>
#include <cstdio>

#include "util/unicode_class.h"

namespace dera {

namespace {

// One character of well-formed UTF-8: its code point and its length in bytes.
struct Char {
    uint32_t code_point;
    size_t len;
};

Char char_at(std::string_view text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[at + i]); };
    const uint8_t lead = byte(0);
    size_t len = 1;
    if (lead >= 0xF0) {
        len = 4;
    } else if (lead >= 0xE0) {
        len = 3;
    } else if (lead >= 0xC0) {
        len = 2;
    }
    len = std::min(len, text.size() - at);
    if (len == 1) return {lead, 1};
    uint32_t cp = lead & (0x7F >> len);
    for (size_t i = 1; i < len; ++i) cp = (cp << 6) | (byte(i) & 0x3F);
    return {cp, len};
}

bool is_alphanumeric(uint32_t code_point) {
    return is_unicode_alphabetic(code_point) || is_unicode_numeric(code_point);
}

bool is_continuation(char c) {
    return (static_cast<uint8_t>(c) & 0xC0) == 0x80;
}

// The text after the last dot when it can be an extension: not the whole name, not
// empty, and at most 12 letters or digits.
std::string_view extension_of(std::string_view base) {
    const size_t dot = base.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == base.size()) return {};
    const std::string_view after = base.substr(dot + 1);
    size_t chars = 0;
    for (size_t at = 0; at < after.size(); ++chars) {
        const Char c = char_at(after, at);
        if (chars == kMaxExtensionChars || !is_alphanumeric(c.code_point)) return {};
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
    const size_t slash = sent.find_last_of("/\\");
    const std::string_view base = slash == std::string_view::npos ? sent : sent.substr(slash + 1);
    const std::string_view extension = extension_of(base);
    const std::string_view stem =
        extension.empty() ? base : base.substr(0, base.size() - extension.size() - 1);

    std::string name;
    name.reserve(stem.size());
    for (size_t at = 0; at < stem.size();) {
        const Char c = char_at(stem, at);
        if (is_alphanumeric(c.code_point) || c.code_point == '+' || c.code_point == '.' ||
            c.code_point == '_') {
            name.append(stem.substr(at, c.len));
        } else if (name.empty() || name.back() != '-') {
            name.push_back('-');
        }
        at += c.len;
    }
    trim_dashes_and_dots(name);
    if (name.size() > kMaxStemBytes) {
        size_t cut = kMaxStemBytes;
        while (cut > 0 && is_continuation(name[cut])) --cut;
        name.resize(cut);
        trim_dashes_and_dots(name);
    }
    if (name.empty()) name = "file";
    if (!extension.empty()) {
        name.push_back('.');
        name.append(extension);
    }
    return name;
}

std::string format_size(uint64_t bytes) {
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
