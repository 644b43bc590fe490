/*
 * Speaks minimal HTTP/1.1 to the host's Tasks API over a Unix socket. tasks_api_request connects,
 * sends the whole request text, reads only until the first line ends, and parses the status code
 * from that line. One absolute deadline is fixed at the start. Before every connect, send and
 * recv, arm_timeouts sets both socket time-outs to the time still left, so the whole exchange
 * cannot exceed that deadline. release_awake_hold sends a DELETE through the same path.
 * not_http_reply_error quotes the offending line with escapes, so control bytes from the peer stay
 * readable in the log.
 */
#include "awake/tasks_api.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <utf8proc.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/fd.h"
#include "util/helpers.h"
#include "util/utf8.h"
#include "util/white_space.h"

namespace dera {

namespace {

using Clock = std::chrono::steady_clock;

// The reply is read in pieces of this size until a line ends, and given up on once
// more than kMaxLineBytes have come without one.
constexpr size_t kReadPiece = 512;
// The loop stops once the buffer holds more than this, so with 512-byte pieces at most 4095 + 512
// = 4607 bytes are kept.
constexpr size_t kMaxLineBytes = 4095;

// The error of a spent deadline reads like the kernel's own time-out.
Error timed_out() {
    // EAGAIN is also what a send or recv reports when its socket time-out expires. A deadline
    // spent between calls and one spent inside a call therefore give the same error.
    return Error::os(EAGAIN);
}

// Arms both socket time-outs with what is left until `deadline`, so that no single
// call, connect included, can outlast the request's deadline.
Result<void> arm_timeouts(int fd, Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    // A non-positive remainder must not reach setsockopt: a zero timeval turns the socket time-out
    // off, and the call could then block without limit.
    if (left.count() <= 0) return timed_out();
    timeval tv{};
    // Split into seconds and microseconds; for example, 4 250 000 µs left gives 4 s and 250 000
    // µs.
    tv.tv_sec = static_cast<time_t>(left.count() / 1'000'000);
    tv.tv_usec = static_cast<suseconds_t>(left.count() % 1'000'000);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
        return Error::last_os();
    }
    return {};
}

Result<UniqueFd> connect_before(std::string_view path, Clock::time_point deadline) {
    auto address = unix_address(path);
    if (!address) return std::move(address).error();
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return Error::last_os();
    for (;;) {
        // A listener whose backlog is full makes connect wait: the send time-out bounds it.
        if (auto armed = arm_timeouts(fd.get(), deadline); !armed) return std::move(armed).error();
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address->addr), address->len) ==
            0) {
            return fd;
        }
        // Only EINTR retries, and each retry re-arms the time-outs with the smaller time now left.
        if (errno != EINTR) return Error::last_os();
    }
}

Result<void> send_before(int fd, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        if (auto armed = arm_timeouts(fd, deadline); !armed) return armed;
        // MSG_NOSIGNAL makes a peer that has closed give EPIPE here instead of raising SIGPIPE in
        // the process.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::last_os();
        }
        if (n == 0) return Error(ErrorKind::WriteZero, "failed to write whole buffer");
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// Reads until the first line has ended, the peer closed, or too much came without a
// line end.
Result<std::string> read_first_line_before(int fd, Clock::time_point deadline) {
    std::string reply;
    char piece[kReadPiece];
    // The whole buffer is searched each round. A newline anywhere ends the loop, and bytes read
    // past it stay in reply for parse_status_line to cut off.
    while (reply.find('\n') == std::string::npos && reply.size() <= kMaxLineBytes) {
        if (auto armed = arm_timeouts(fd, deadline); !armed) return std::move(armed).error();
        const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::last_os();
        }
        // A peer that closes before any newline still yields what it sent; parse_status_line then
        // treats the whole text as the line.
        if (n == 0) break;
        reply.append(piece, static_cast<size_t>(n));
    }
    return reply;
}

// Splits at runs of white space, as the status line's fields are separated.
std::string_view next_field(std::string_view& rest) {
    // Leading white space is trimmed first. The field then runs to the next Unicode white-space
    // character, and rest keeps everything from that character on.
    rest = trim_white_space(rest);
    size_t end = 0;
    while (end < rest.size()) {
        const Utf8Char c = utf8_front(rest.substr(end));
        if (is_unicode_white_space(c.code)) break;
        end += c.len;
    }
    const std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end);
    return field;
}

std::optional<uint16_t> parse_u16(std::string_view text) {
    const auto value = parse_u64_decimal(text);
    if (!value || *value > UINT16_MAX) return std::nullopt;
    return static_cast<uint16_t>(*value);
}

// Space prints as itself. Other separators (Zs, Zl, Zp), and control, format, surrogate,
// private-use and unassigned code points, are escaped by quoted.
bool is_printable(char32_t c) {
    if (c == ' ') return true;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_CC:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_CS:
        case UTF8PROC_CATEGORY_CO:
        case UTF8PROC_CATEGORY_CN:
        case UTF8PROC_CATEGORY_ZS:
        case UTF8PROC_CATEGORY_ZL:
        case UTF8PROC_CATEGORY_ZP:
            return false;
        default:
            return true;
    }
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    while (!text.empty()) {
        const Utf8Char c = utf8_front(text);
        switch (c.code) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (is_printable(c.code)) {
                    out.append(text.substr(0, c.len));
                } else {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c.code));
                    out += buf;
                }
        }
        text.remove_prefix(c.len);
    }
    out += '"';
    return out;
}

}  // namespace

// Only existence is checked through stat, not that the path is a socket or that anything listens
// on it.
std::optional<std::string> tasks_api_socket_path() {
    const char* env = std::getenv("DERA_KESTLE_API");
    std::string path = env != nullptr ? std::string(env) : std::string(kDefaultTasksApiSocket);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return path;
}

// Content-Length is always sent, 0 for an empty body, and Content-Type only with a body. For
// example, a DELETE gives "DELETE /v1/tasks/rux HTTP/1.1\r\nHost: kestle\r\nConnection:
// close\r\nContent-Length: 0\r\n\r\n".
std::string tasks_api_request_text(std::string_view method, std::string_view path,
                                   std::string_view body) {
    std::string text;
    text.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
    text += "Host: kestle\r\nConnection: close\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (!body.empty()) text += "Content-Type: application/json\r\n";
    text += "\r\n";
    text.append(body);
    return text;
}

Result<uint16_t> parse_status_line(std::string_view reply) {
    // Bytes from the peer are made valid UTF-8 first, so the UTF-8 walk in next_field and the
    // quoting in the error both work on valid text.
    const std::string text = utf8_lossy(reply);
    std::string_view line = text;
    if (const size_t nl = line.find('\n'); nl != std::string_view::npos) {
        line = line.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    std::string_view rest = line;
    // The first field is skipped unchecked, so any word may come before the number; only the
    // second field must parse as a decimal up to 65535.
    next_field(rest);
    if (const auto status = parse_u16(next_field(rest))) return *status;
    return not_http_reply_error(line);
}

Result<uint16_t> tasks_api_request(std::string_view socket_path, std::string_view method,
                                   std::string_view path, std::string_view body,
                                   std::chrono::milliseconds deadline) {
    // Connecting, sending and reading all share this one end time; each step gets only what the
    // earlier steps left.
    const auto until = Clock::now() + deadline;
    auto socket = connect_before(socket_path, until);
    if (!socket) return std::move(socket).error();
    if (auto sent = send_before(socket->get(), tasks_api_request_text(method, path, body), until);
        !sent) {
        return std::move(sent).error();
    }
    auto reply = read_first_line_before(socket->get(), until);
    if (!reply) return std::move(reply).error();
    return parse_status_line(*reply);
}

Result<void> release_awake_hold(std::string_view socket_path, std::chrono::milliseconds deadline) {
    auto status = tasks_api_request(socket_path, "DELETE", kAwakeTaskPath, "", deadline);
    if (!status) return std::move(status).error();
    // 404 means no task by that name exists, which is already the outcome a release wants.
    if ((*status >= 200 && *status <= 299) || *status == 404) return {};
    return Error::other("HTTP " + std::to_string(*status));
}

Error not_http_reply_error(std::string_view line) {
    return Error::invalid_data("not an HTTP reply: " + quoted(line));
}

}  // namespace dera
