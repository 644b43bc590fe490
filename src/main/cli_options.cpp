/*
 * Turns the program's arguments into one CliOptions in a single ordered pass. scan_arguments
 * matches each argument exactly against the valueless flags and the value options, and keeps every
 * other argument as a positional. A value option takes the next argument as its value and hands it
 * to apply_value, which parses it with parse_decimal_number plus duration_from_secs, or with
 * parse_i32. A repeated option simply overwrites the earlier value.
 */
#include "main/cli_options.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "util/utf8.h"

namespace dera {
namespace {

// Needed because mantissa * 1e9 can reach about 2^83, which a 64-bit product would overflow;
// __extension__ keeps pedantic builds quiet about the non-standard type.
__extension__ typedef unsigned __int128 U128;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Only `text` is folded to lower case, so `lower` must already be lower case; "InF" matches "inf",
// but "inf" never matches "INF".
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// Digits, an optional "." with digits on at least one side, an optional exponent.
bool is_plain_decimal(std::string_view text) {
    // Expects the sign to be stripped already: "5", "5." and ".5e-3" pass, while ".", "e5" and
    // "1e" fail, and so does any trailing character.
    size_t i = 0;
    size_t int_digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++int_digits;
    size_t frac_digits = 0;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) ++i, ++frac_digits;
    }
    if (int_digits == 0 && frac_digits == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < text.size() && is_digit(text[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    return i == text.size();
}

// The options that take no value.
enum class Flag { Daemon, NoCompress, Force, Ignored };

struct FlagName {
    std::string_view name;
    Flag flag;
};
// "--job" and "--via-launchd" count as matched, so they never become positionals, yet they change
// no option.
constexpr FlagName kFlags[] = {
    {"--daemon", Flag::Daemon}, {"--no-compress", Flag::NoCompress}, {"--force", Flag::Force},
    {"--job", Flag::Ignored},   {"--via-launchd", Flag::Ignored},
};

// Each of these takes the following argument as its value even when that argument starts with "-",
// so "--socket -h" sets the socket to "-h" rather than asking for help.
constexpr std::string_view kValueOptions[] = {"--socket", "--timeout", "--idle-exit",
                                              "--signal", "--resume",  "--ready-fd"};

// Applies one value option; the failure text when the value is refused.
std::optional<std::string> apply_value(CliOptions& options, std::string_view name,
                                       const std::string& value) {
    // Only names from kValueOptions reach this function; any other name would fall through and
    // succeed without changing anything.
    if (name == "--socket") {
        options.socket = value;
    } else if (name == "--timeout") {
        const auto secs = parse_decimal_number(value);
        if (!secs) return "bad --timeout";
        // A zero timeout is refused here ("0" parses but is not > 0), whereas --idle-exit accepts
        // 0; negative, infinite and NaN values are refused by duration_from_secs.
        const auto duration = *secs > 0 ? duration_from_secs(*secs) : std::nullopt;
        if (!duration) return "--timeout wants a number of seconds";
        options.timeout = duration;
    } else if (name == "--idle-exit") {
        // The comparison with "never" is case-sensitive, and it clears the 5 s default that
        // scan_arguments sets.
        if (value == "never") {
            options.idle_exit.reset();
        } else {
            const auto secs = parse_decimal_number(value);
            const auto duration = secs ? duration_from_secs(*secs) : std::nullopt;
            if (!duration) return "bad --idle-exit";
            options.idle_exit = duration;
        }
    } else if (name == "--signal") {
        const auto n = parse_i32(value);
        if (!n) return "bad --signal";
        options.signal = *n;
    } else if (name == "--resume") {
        const auto fd = parse_i32(value);
        // Only -1 is refused among the descriptors, and any other negative number passes;
        // run_serve uses -1 as the handoff descriptor when --resume is absent.
        if (!fd || *fd == -1) return "bad --resume";
        options.resume = fd;
    } else if (name == "--ready-fd") {
        const auto fd = parse_i32(value);
        if (!fd || *fd == -1) return "bad --ready-fd";
        options.ready_fd = fd;
    }
    return std::nullopt;
}

}  // namespace

std::chrono::nanoseconds saturating_nanos(Duration duration) {
    // kMaxSecs works out to 9223372036, the whole seconds that fit in a signed 64-bit nanosecond
    // count. Anything below it still fits together with up to 999999999 extra nanoseconds.
    constexpr uint64_t kMaxSecs =
        static_cast<uint64_t>(std::chrono::nanoseconds::max().count()) / Duration::kNanosPerSec;
    if (duration.secs >= kMaxSecs) return std::chrono::nanoseconds::max();
    return std::chrono::seconds(duration.secs) + std::chrono::nanoseconds(duration.nanos);
}

std::string default_socket_path() {
    return "/tmp/rux-" + std::to_string(::getuid()) + "/dera.sock";
}

// The sign is stripped only for the check, and strtod still reads the full text, so "-1" yields
// -1.0 and "-nan" yields a NaN for the caller to refuse. Forms such as hex floats, which strtod
// would accept, are rejected by is_plain_decimal first. The std::string copy supplies the
// terminating NUL that a string_view lacks.
std::optional<double> parse_decimal_number(std::string_view text) {
    std::string_view body = text;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
    const bool named = equals_ignoring_case(body, "inf") ||
                       equals_ignoring_case(body, "infinity") || equals_ignoring_case(body, "nan");
    if (!named && !is_plain_decimal(body)) return std::nullopt;
    // What is left is a form strtod reads whole; the C locale is never changed here.
    const std::string copy(text);
    return std::strtod(copy.c_str(), nullptr);
}

std::optional<Duration> duration_from_secs(double seconds) {
    // 2^64 is exactly representable as a double. The largest double below it is 2^64 - 2048, which
    // still converts to uint64_t without overflow.
    constexpr double kTwoTo64 = 18446744073709551616.0;
    if (!std::isfinite(seconds) || seconds < 0 || seconds >= kTwoTo64) return std::nullopt;
    // -0.0 passes the `< 0` test and equals 0 here, so it becomes the zero duration.
    if (seconds == 0) return Duration{};  // either sign

    const double whole = std::floor(seconds);
    const double fraction = seconds - whole;  // exact for doubles
    Duration d{static_cast<uint64_t>(whole), 0};
    if (fraction > 0) {
        // fraction = mantissa * 2^-shift exactly; nanoseconds = mantissa * 1e9 / 2^shift.
        int exponent = 0;
        // Worked example for 0.5 s: frexp gives m = 0.5 and exponent = 0, so mantissa = 2^52 and
        // shift = 53. Then scaled >> 53 gives q = 500000000 with rem = 0.
        const double m = std::frexp(fraction, &exponent);  // fraction = m * 2^exponent
        const auto mantissa = static_cast<uint64_t>(std::ldexp(m, 53));
        const int shift = 53 - exponent;  // > 53, as fraction < 1
        if (shift < 120) {
            const U128 scaled = static_cast<U128>(mantissa) * Duration::kNanosPerSec;
            U128 q = scaled >> shift;
            const U128 rem = scaled - (q << shift);
            const U128 half = static_cast<U128>(1) << (shift - 1);
            // Rounds to the nearest nanosecond. half is 2^(shift-1), the midpoint of the discarded
            // bits, and an exact tie rounds q up only when it is odd.
            if (rem > half || (rem == half && (q & 1) != 0)) ++q;
            d.nanos = static_cast<uint32_t>(q);
        }
        // Beyond that shift the product is far below half a nanosecond.
    }
    // Rounding up can reach a full second: 1.9999999999 gives whole = 1 and nanos = 1000000000,
    // which is carried into {2, 0}.
    if (d.nanos == Duration::kNanosPerSec) {
        if (d.secs == std::numeric_limits<uint64_t>::max()) return std::nullopt;
        ++d.secs;
        d.nanos = 0;
    }
    return d;
}

// "+7", "-0" and "007" are accepted, while "", "+" and "1_0" are refused.
std::optional<int32_t> parse_i32(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // The negative limit is 2^31, so "-2147483648" parses. Checking after every digit keeps the
    // int64_t accumulator far from overflow.
    const int64_t limit = negative ? int64_t{1} << 31 : (int64_t{1} << 31) - 1;
    int64_t value = 0;
    for (const char c : text) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > limit) return std::nullopt;
    }
    return static_cast<int32_t>(negative ? -value : value);
}

ScanOutcome scan_arguments(const std::vector<std::string>& args, std::string default_socket) {
    CliOptions options;
    options.socket = std::move(default_socket);
    // Without --idle-exit, the daemon leaves after 5 s idle; "--idle-exit never" clears this.
    options.idle_exit = Duration{5, 0};

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // The number reported is 1-based among the arguments after the program name. Because this
        // check comes first, a bad argument before -h ends the scan with a failure instead of
        // help.
        if (!is_valid_utf8(arg)) {
            return ScanFailure{"argument " + std::to_string(i + 1) + " isn't UTF-8"};
        }
        // Help is honoured anywhere, even after positionals, but not when the word is consumed as
        // an option value.
        if (arg == "-h" || arg == "--help") return HelpRequested{};

        bool matched = false;
        for (const auto& [name, flag] : kFlags) {
            if (arg != name) continue;
            matched = true;
            if (flag == Flag::Daemon) options.daemon = true;
            if (flag == Flag::NoCompress) options.compress = false;
            if (flag == Flag::Force) options.force = true;
        }
        for (const auto name : kValueOptions) {
            if (arg != name) continue;
            matched = true;
            if (i + 1 >= args.size()) return ScanFailure{arg + " needs a value"};
            const std::string& value = args[++i];
            if (!is_valid_utf8(value)) {
                return ScanFailure{"argument " + std::to_string(i + 1) + " isn't UTF-8"};
            }
            if (auto failure = apply_value(options, name, value)) {
                return ScanFailure{std::move(*failure)};
            }
        }
        // Unknown dashed words such as "--foo" are kept as positionals rather than refused here.
        if (!matched) options.positionals.push_back(arg);
    }
    return options;
}

}  // namespace dera
