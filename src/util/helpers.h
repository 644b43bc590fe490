// Small helpers shared across the daemon, the command line and the alert code.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/fd.h"
#include "util/result.h"

namespace dera {

// UTC in ISO 8601 with milliseconds, e.g. "2026-12-13T11:22:15.123Z". A time before
// 1970 counts as the epoch itself.
std::string format_utc_timestamp(int64_t seconds, int64_t nanoseconds);
// The current wall-clock time, formatted as above: the {t} that opens a log line.
std::string now_utc_timestamp();

// Writes "{t} text\n" ({t} as above) to `fd` as one whole line in one write, so lines
// from several threads never interleave. A line that cannot be written is dropped.
void log_line(std::string_view text, int fd = STDERR_FILENO);

// Writes the whole buffer, continuing short writes and retrying interrupted ones; the OS
// error when a write fails, WriteZero when one writes nothing.
Result<void> write_all(int fd, std::span<const uint8_t> data);
inline Result<void> write_all(int fd, std::string_view data) {
    return write_all(fd, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// An unsigned 64-bit decimal number: an optional '+', then one or more digits; none for
// anything else or a value past 64 bits.
std::optional<uint64_t> parse_u64_decimal(std::string_view text);
// The same for an unsigned 32-bit number; none for a value past 32 bits.
std::optional<uint32_t> parse_u32(std::string_view text);

// The whole of a small file (a /proc file, say), or none when it cannot be opened or read.
std::optional<std::string> read_small_file(const std::string& path);

// Sends the whole buffer with MSG_NOSIGNAL (a vanished peer is an error, never SIGPIPE).
Result<void> send_all(int socket, std::span<const uint8_t> data);
inline Result<void> send_all(int socket, std::string_view data) {
    return send_all(socket, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// A Unix-domain socket address for `path` and its length; an error for a path with a NUL
// or one too long for the address.
struct UnixAddress {
    sockaddr_un addr{};
    socklen_t len = 0;
};
Result<UnixAddress> unix_address(std::string_view path);

// Connects to the Unix-domain stream socket at `path`; the socket is close-on-exec.
Result<UniqueFd> connect_unix_stream(std::string_view path);

// $HOME when it is set, valid UTF-8 and not empty; else "/".
std::string home_dir();

// The host name up to its first dot (invalid UTF-8 replaced); "this host" when it
// cannot be read.
std::string hostname();

}  // namespace dera
