// The command line as every subcommand reads it: the options of the whole program
// and the positional words, filled by one scan over the arguments.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dera {

// A span of time as the command line gives it: whole seconds (up to 2^64 - 1) and
// nanoseconds.
struct Duration {
    static constexpr uint32_t kNanosPerSec = 1'000'000'000;

    uint64_t secs = 0;
    uint32_t nanos = 0;  // below kNanosPerSec

    auto operator<=>(const Duration&) const = default;
    // Seconds with their fraction.
    double as_secs_f64() const {
        return static_cast<double>(secs) + static_cast<double>(nanos) / kNanosPerSec;
    }
};

// `duration` in nanoseconds; a duration beyond what they hold (some 292 years) is
// taken as the most they hold.
std::chrono::nanoseconds saturating_nanos(Duration duration);

struct CliOptions {
    std::string socket;                 // --socket PATH
    std::optional<Duration> timeout;    // --timeout SECS
    std::optional<Duration> idle_exit;  // --idle-exit SECS; none for "never"
    bool daemon = false;                // --daemon
    bool force = false;                 // --force
    bool compress = true;               // --no-compress sets false
    int32_t signal = 15;                // --signal N
    std::optional<int32_t> resume;      // --resume FD
    std::optional<int32_t> ready_fd;    // --ready-fd FD
    std::vector<std::string> positionals;
};

// "/tmp/rux-{uid}/dera.sock" for the process's real user id.
std::string default_socket_path();

// What the scan found: the options, a request for the usage text (-h or --help,
// met before any bad value), or the failure text for `fail`.
struct HelpRequested {};
struct ScanFailure {
    std::string message;
};
using ScanOutcome = std::variant<CliOptions, HelpRequested, ScanFailure>;

// Scans the arguments after the program name, in order, with `default_socket` as
// the socket path until --socket replaces it. The first bad value ends the scan.
ScanOutcome scan_arguments(const std::vector<std::string>& args, std::string default_socket);

// SECS: a decimal floating-point number with an optional sign and exponent, or
// "inf", "infinity", "nan" in any case with an optional sign; nothing else.
std::optional<double> parse_decimal_number(std::string_view text);

// A duration of `seconds` rounded to the nearest nanosecond (ties to even); none
// when the value is negative, not finite or 2^64 seconds or more. Minus zero is zero.
std::optional<Duration> duration_from_secs(double seconds);

// An optional "+" or "-" and one or more decimal digits within the i32 range.
std::optional<int32_t> parse_i32(std::string_view text);

}  // namespace dera
