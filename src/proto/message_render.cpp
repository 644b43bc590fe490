/*
 * Builds the readable text of a message by walking its fields with each_field and a Renderer
 * visitor, which appends "Name { field: value, ... }" to one output string. The render_value
 * overloads cover every field type the field lists use: strings are quoted and escaped, byte
 * vectors print as decimal lists, and SessionInfo lists recurse into render_record. render_message
 * takes the type's name from a per-type constant and wraps Create in an extra "Create(...)".
 */
#include "proto/message_render.h"

#include <cstdio>
#include <type_traits>

#include "proto/message_fields.h"

namespace dera::proto {

namespace {

using fields::each_field;
using fields::Optional;

// A str field in double quotes: the quote, the backslash and control characters
// (C0, DEL and the C1 controls U+0080..U+009F) are escaped.
void render_quoted(std::string& out, const std::string& text) {
    auto escape_code = [&](unsigned code) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", code);
        out += buf;
    };
    out += '"';
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Characters with a short escape are handled first; continue skips the generic control
        // check below.
        switch (c) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\0':
                out += "\\0";
                continue;
            default:
                break;
        }
        if (c < 0x20 || c == 0x7f) {
            escape_code(c);
        } else if (c == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80) {
            escape_code(static_cast<unsigned char>(text[++i]));
        } else {
            // Every other byte, including the rest of multibyte UTF-8, is copied unchanged.
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

// Declared ahead because the SessionInfo list overload below calls it before Renderer and the
// definition exist.
template <typename M>
void render_record(std::string& out, const char* name, const M& m);

void render_value(std::string& out, uint8_t v) {
    out += std::to_string(v);
}
void render_value(std::string& out, uint16_t v) {
    out += std::to_string(v);
}
void render_value(std::string& out, uint32_t v) {
    out += std::to_string(v);
}
void render_value(std::string& out, uint64_t v) {
    out += std::to_string(v);
}
void render_value(std::string& out, int32_t v) {
    out += std::to_string(v);
}
void render_value(std::string& out, bool v) {
    out += v ? "true" : "false";
}
void render_value(std::string& out, const std::string& v) {
    render_quoted(out, v);
}

// Elements are separated by ", " inside brackets; an empty list renders as [].
template <typename T, typename Each>
void render_list(std::string& out, const std::vector<T>& list, Each each) {
    out += '[';
    for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ", ";
        each(list[i]);
    }
    out += ']';
}

// Bytes print as decimal numbers, e.g. {1, 255} becomes [1, 255].
void render_value(std::string& out, const std::vector<uint8_t>& v) {
    render_list(out, v, [&](uint8_t b) { out += std::to_string(b); });
}
void render_value(std::string& out, const std::vector<std::string>& v) {
    render_list(out, v, [&](const std::string& s) { render_quoted(out, s); });
}
void render_value(std::string& out, const std::vector<SessionInfo>& v) {
    render_list(out, v, [&](const SessionInfo& info) { render_record(out, "SessionInfo", info); });
}

// opened records whether a field has been written: the first field opens with " { ", each later
// one adds ", ".
struct Renderer {
    std::string& out;
    bool opened = false;

    void name(const char* field) {
        out += opened ? ", " : " { ";
        opened = true;
        out += field;
        out += ": ";
    }
    template <typename T>
    void operator()(const char* field, const T& value) {
        name(field);
        render_value(out, value);
    }
    // Optional fields are shown like required ones, even when they hold their defaults.
    template <typename T>
    void operator()(const char* field, const T& value, Optional) {
        (*this)(field, value);
    }
    // The two flags that share a wire byte are shown as two separate bool fields.
    void snapshot_flags(bool first, bool last) {
        (*this)("first", first);
        (*this)("last", last);
    }
};

// The closing brace is written only if a field opened one, so a type with no fields renders as its
// bare name; Ping with req 7 gives "Ping { req: 7 }".
template <typename M>
void render_record(std::string& out, const char* name, const M& m) {
    out += name;
    Renderer r{out};
    each_field(m, r);
    if (r.opened) out += " }";
}

// The primary template yields nullptr; each Message alternative gets its own name through the
// specialization below, so a new alternative needs a DERA_VARIANT_NAME line too.
template <typename T>
constexpr const char* variant_name = nullptr;
#define DERA_VARIANT_NAME(T) \
    template <>              \
    constexpr const char* variant_name<T> = #T;
DERA_VARIANT_NAME(Hello)
DERA_VARIANT_NAME(Welcome)
DERA_VARIANT_NAME(Error)
DERA_VARIANT_NAME(Ping)
DERA_VARIANT_NAME(Pong)
DERA_VARIANT_NAME(List)
DERA_VARIANT_NAME(Sessions)
DERA_VARIANT_NAME(Create)
DERA_VARIANT_NAME(Created)
DERA_VARIANT_NAME(Attach)
DERA_VARIANT_NAME(Snapshot)
DERA_VARIANT_NAME(Detach)
DERA_VARIANT_NAME(Input)
DERA_VARIANT_NAME(Resize)
DERA_VARIANT_NAME(Kill)
DERA_VARIANT_NAME(Colors)
DERA_VARIANT_NAME(Upgrade)
DERA_VARIANT_NAME(Looking)
DERA_VARIANT_NAME(NotepadWatch)
DERA_VARIANT_NAME(NotepadPut)
DERA_VARIANT_NAME(FileBegin)
DERA_VARIANT_NAME(FileData)
DERA_VARIANT_NAME(Output)
DERA_VARIANT_NAME(Exited)
DERA_VARIANT_NAME(Info)
DERA_VARIANT_NAME(Resized)
DERA_VARIANT_NAME(Notepad)
DERA_VARIANT_NAME(FileAck)
DERA_VARIANT_NAME(FileDone)
#undef DERA_VARIANT_NAME

}  // namespace

std::string render_message(const Message& message) {
    std::string out;
    std::visit(
        [&](const auto& m) {
            using T = std::remove_cvref_t<decltype(m)>;
            // Create is the one variant shown wrapped: its name, then the record in parentheses.
            if constexpr (std::is_same_v<T, Create>) {
                // The variant wraps the Create record.
                out += variant_name<T>;
                out += '(';
                render_record(out, "Create", m);
                out += ')';
            } else {
                render_record(out, variant_name<T>, m);
            }
        },
        message);
    return out;
}

std::string render_optional_message(const std::optional<Message>& message) {
    if (!message) return "None";
    return "Some(" + render_message(*message) + ")";
}

}  // namespace dera::proto
