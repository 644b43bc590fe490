/*
 * Shared helpers for timestamps, log lines, whole-buffer writes and sends, small file reads,
 * decimal parsing, Unix-socket addresses, and host and home names. Fallible calls return a Result
 * carrying the OS error or a WriteZero/InvalidInput error. Lookups that may simply fail return an
 * empty optional instead. log_line builds on now_utc_timestamp and write_all.
 */
#include "util/helpers.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "util/utf8.h"

namespace dera {

std::string format_utc_timestamp(int64_t seconds, int64_t nanoseconds) {
    // If either part is negative, both parts reset to zero, so the output is
    // 1970-01-01T00:00:00.000Z.
    if (seconds < 0 || nanoseconds < 0) seconds = 0, nanoseconds = 0;
    const int64_t millis = nanoseconds / 1'000'000;
    const int64_t days = seconds / 86'400;
    const int64_t secs_of_day = seconds % 86'400;
    const int64_t hour = secs_of_day / 3'600;
    const int64_t minute = (secs_of_day / 60) % 60;
    const int64_t second = secs_of_day % 60;

    // Civil date from a day count (days since 1970-01-01), proleptic Gregorian.
    const int64_t z = days + 719'468;  // day 0 is 0000-03-01
    // Splits the March-based day count into 400-year eras of 146097 days. Day 0 (the epoch) gives
    // z 719468, era 4 and doe 135080.
    const int64_t era = z / 146'097;
    const int64_t doe = z - era * 146'097;                                         // [0, 146096]
    // The corrections remove leap days before dividing by 365; for doe 135080 this gives
    // (135080-92+3-0)/365 = 369.
    const int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;  // [0, 399]
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                   // [0, 365]
    const int64_t mp = (5 * doy + 2) / 153;                                        // March-based
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    // Months are counted from March, so mp 10 and 11 are January and February. Epoch: doy 306
    // gives mp 10, month 1 and day 1.
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the next calendar year: 369 + 1600 + 1 = 1970.
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

    // The largest year an int64 second count can reach has about twelve digits, so every result
    // fits well within 128 bytes.
    char buf[128];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ",
                  static_cast<long long>(year), static_cast<long long>(month),
                  static_cast<long long>(day), static_cast<long long>(hour),
                  static_cast<long long>(minute), static_cast<long long>(second),
                  static_cast<long long>(millis));
    return buf;
}

std::string now_utc_timestamp() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return format_utc_timestamp(ts.tv_sec, ts.tv_nsec);
}

// The whole line is built first so a single write_all carries it. Its result is discarded, so a
// line that fails to write vanishes silently.
void log_line(std::string_view text, int fd) {
    std::string line = now_utc_timestamp();
    line.reserve(line.size() + 1 + text.size() + 1);
    line += ' ';
    line += text;
    line += '\n';
    (void)write_all(fd, line);
}

// Each write resumes at the count already written, and EINTR repeats the same call. A zero return
// becomes WriteZero instead of looping forever.
Result<void> write_all(int fd, std::span<const uint8_t> data) {
    size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::last_os();
        }
        if (n == 0) return Error(ErrorKind::WriteZero, "failed to write whole buffer");
        written += static_cast<size_t>(n);
    }
    return {};
}

// Reads 4 KiB chunks until end of file, with no size limit. An interrupted read is retried; any
// other read error discards what was read so far.
std::optional<std::string> read_small_file(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        text.append(buf, static_cast<size_t>(n));
    }
}

// Same loop as write_all, but MSG_NOSIGNAL makes a closed peer return EPIPE instead of raising
// SIGPIPE.
Result<void> send_all(int socket, std::span<const uint8_t> data) {
    size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(socket, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::last_os();
        }
        if (n == 0) return Error(ErrorKind::WriteZero, "failed to write whole buffer");
        sent += static_cast<size_t>(n);
    }
    return {};
}

// A leading '+' is dropped before the empty check, so "+" alone gives none, and '-' fails the
// digit check.
std::optional<uint64_t> parse_u64_decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<uint64_t>(c - '0');
        // Checks value*10+digit <= UINT64_MAX without overflowing. For "18446744073709551616" the
        // last step has value 1844674407370955161, which exceeds (UINT64_MAX-6)/10 =
        // 1844674407370955160, so the result is none.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<uint32_t> parse_u32(std::string_view text) {
    const auto value = parse_u64_decimal(text);
    // "4294967296" parses as a 64-bit value and is then refused as above UINT32_MAX.
    if (!value || *value > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(*value);
}

Result<UnixAddress> unix_address(std::string_view path) {
    UnixAddress address;
    address.addr.sun_family = AF_UNIX;
    if (path.find('\0') != std::string_view::npos) {
        return Error::invalid_input("paths must not contain interior null bytes");
    }
    // A path of sun_path's size or more is refused, so at least one zeroed byte always follows the
    // copied path.
    if (path.size() >= sizeof address.addr.sun_path) {
        return Error::invalid_input("path must be shorter than SUN_LEN");
    }
    std::memcpy(address.addr.sun_path, path.data(), path.size());
    // The length counts the family field, the path and its terminating NUL. memcpy copies only the
    // path; the NUL comes from the zero-initialised addr.
    address.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return address;
}

// SOCK_CLOEXEC marks the socket at creation, so no fd_mutex is needed. The socket exists before
// the path is checked, and on every failure the UniqueFd closes it.
Result<UniqueFd> connect_unix_stream(std::string_view path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return Error::last_os();
    auto address = unix_address(path);
    if (!address) return std::move(address).error();
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address->addr), address->len) != 0) {
        return Error::last_os();
    }
    return fd;
}

std::string home_dir() {
    const char* home = std::getenv("HOME");
    // An empty or non-UTF-8 HOME counts as unset.
    if (home != nullptr && home[0] != '\0' && is_valid_utf8(home)) return home;
    return "/";
}

std::string hostname() {
    // gethostname gets 256 of the 257 zeroed bytes, so the last byte stays NUL even if the name
    // fills the buffer. strnlen still bounds the length.
    char buf[257] = {};
    if (::gethostname(buf, 256) != 0) return "this host";
    const std::string name = utf8_lossy(std::string_view(buf, strnlen(buf, 256)));
    // "build7.lan" becomes "build7"; a name with no dot is kept whole, since find returns npos.
    return name.substr(0, name.find('.'));
}

}  // namespace dera
