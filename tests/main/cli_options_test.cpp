/*
 * Tests scan_arguments, which turns an argument list into one of three outcomes: CliOptions,
 * HelpRequested, or a ScanFailure carrying a message. The helpers scan, options_of and failure_of
 * fix the default socket and pull out whichever outcome a test expects. The tests cover the
 * defaults, the left-to-right order in which help and failures stop the scan, and exact option
 * names versus positionals. They also cover value options consuming the next argument,
 * last-value-wins, and the number grammars of each value option. Two conversions are tested on
 * their own: duration_from_secs and saturating_nanos.
 */
#include "main/cli_options.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace dera {
namespace {

using Args = std::vector<std::string>;

// A fixed default is passed in so that outcomes do not depend on the user running the tests;
// DefaultsWhenNothingIsGiven checks that it comes back unchanged.
constexpr const char* kDefaultSocket = "/tmp/rux-1000/dera.sock";

ScanOutcome scan(const Args& args) {
    return scan_arguments(args, kDefaultSocket);
}

CliOptions options_of(const Args& args) {
    // On any other outcome this records a non-fatal failure and returns a value-initialized
    // CliOptions, so the calling test keeps running and its later checks compare against that
    // empty value.
    auto outcome = scan(args);
    const auto* options = std::get_if<CliOptions>(&outcome);
    if (options == nullptr) {
        ADD_FAILURE() << "scan did not give options for " << ::testing::PrintToString(args);
        return {};
    }
    return *options;
}

// The failure text, or "(help)" / "(options)" for the other outcomes.
std::string failure_of(const Args& args) {
    auto outcome = scan(args);
    if (std::holds_alternative<HelpRequested>(outcome)) return "(help)";
    if (std::holds_alternative<CliOptions>(outcome)) return "(options)";
    // The two checks above leave ScanFailure as the outcome this helper expects; if the variant
    // held anything else, std::get would throw std::bad_variant_access.
    return std::get<ScanFailure>(outcome).message;
}

TEST(ScanArguments, DefaultsWhenNothingIsGiven) {
    const CliOptions o = options_of({});
    EXPECT_EQ(o.socket, kDefaultSocket);
    EXPECT_FALSE(o.timeout);
    ASSERT_TRUE(o.idle_exit);
    // idle_exit defaults to 5 seconds while timeout defaults to none; an empty idle_exit means
    // never, as the IdleExit test shows with "never".
    EXPECT_EQ(*o.idle_exit, (Duration{5, 0}));
    EXPECT_FALSE(o.daemon);
    EXPECT_FALSE(o.force);
    EXPECT_TRUE(o.compress);
    EXPECT_EQ(o.signal, 15);
    EXPECT_FALSE(o.resume);
    EXPECT_FALSE(o.ready_fd);
    EXPECT_TRUE(o.positionals.empty());
}

TEST(ScanArguments, DefaultSocketIsInTheRealUsersFolder) {
    EXPECT_EQ(default_socket_path(), "/tmp/rux-" + std::to_string(::getuid()) + "/dera.sock");
}

// The scan goes left to right and stops at the first help flag or failure: a bad --timeout before
// -h fails, while -h before it gives help. Between two bad values, the earlier one is reported. A
// value option swallows a following -h or --help as its value, so those cases give options.
TEST(ScanArguments, HelpAndFailuresStopTheScanWhereTheyAreMet) {
    const struct {
        Args args;
        std::string want;
    } cases[] = {
        {{"-h"}, "(help)"},
        {{"ls", "--help"}, "(help)"},
        {{"--timeout", "x", "-h"}, "bad --timeout"},
        {{"-h", "--timeout", "x"}, "(help)"},
        {{"ls", "--socket"}, "--socket needs a value"},
        {{"--timeout"}, "--timeout needs a value"},
        {{"--signal"}, "--signal needs a value"},
        {{"ls", "--signal", "x"}, "bad --signal"},
        {{"--signal", "x", "--resume", "-1"}, "bad --signal"},
        {{"--resume", "-1", "--signal", "x"}, "bad --resume"},
        {{"--ready-fd", "-1"}, "bad --ready-fd"},
        {{"--help", "--socket"}, "(help)"},
        {{"--socket", "-h", "ls"}, "(options)"},
        {{"--socket", "--help"}, "(options)"},
        {{"\xff"}, "argument 1 isn't UTF-8"},
        {{"ls", "--socket", "/tmp/\xc3"}, "argument 3 isn't UTF-8"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure_of(c.args), c.want) << ::testing::PrintToString(c.args);
    }
}

// Only exact spellings are options: "--" does not end option parsing, "--socket=/x" is not split,
// "-hv" is not bundled, and case matters. Each of these, including the empty string, stays a
// positional in its original order.
TEST(ScanArguments, OnlyExactNamesAreOptionsAndEverythingElseIsPositional) {
    const CliOptions o = options_of(
        {"", "-x", "--unknown", "--", "--Help", "--socket=/x", "-hv", "-H", "--daemon=1", "ls"});
    EXPECT_EQ(o.positionals, (Args{"", "-x", "--unknown", "--", "--Help", "--socket=/x", "-hv",
                                   "-H", "--daemon=1", "ls"}));
    EXPECT_EQ(o.socket, kDefaultSocket);
    EXPECT_FALSE(o.daemon);
}

// The next argument is taken as the value even when it looks like an option or is empty; the
// argument after that is scanned normally again.
TEST(ScanArguments, ValueOptionsTakeTheNextArgumentWhateverItLooksLike) {
    CliOptions o = options_of({"--socket", "--daemon", "ls"});
    EXPECT_EQ(o.socket, "--daemon");
    EXPECT_FALSE(o.daemon);
    EXPECT_EQ(o.positionals, Args{"ls"});

    o = options_of({"--socket", "-h", "ls"});
    EXPECT_EQ(o.socket, "-h");
    EXPECT_EQ(o.positionals, Args{"ls"});

    o = options_of({"--socket", ""});
    EXPECT_EQ(o.socket, "");
}

// Options and positionals may interleave, a repeated flag simply stays set, and "never" followed
// by "3" leaves idle_exit at 3 seconds.
TEST(ScanArguments, TheLastValueWinsAndFlagsMayRepeat) {
    const CliOptions o = options_of({"--socket", "/a", "ls", "--socket", "/b", "--signal", "1",
                                     "--signal", "9", "--daemon", "--daemon", "--force",
                                     "--no-compress", "--idle-exit", "never", "--idle-exit", "3"});
    EXPECT_EQ(o.socket, "/b");
    EXPECT_EQ(o.signal, 9);
    EXPECT_TRUE(o.daemon);
    EXPECT_TRUE(o.force);
    EXPECT_FALSE(o.compress);
    ASSERT_TRUE(o.idle_exit);
    EXPECT_EQ(*o.idle_exit, (Duration{3, 0}));
    EXPECT_EQ(o.positionals, Args{"ls"});
}

// Each of these flags is consumed without taking a value, so "serve" and "x" stay positionals and
// every other field matches a scan without them.
TEST(ScanArguments, JobAndViaLaunchdAreIgnoredFlags) {
    const CliOptions o = options_of({"--job", "serve", "--via-launchd", "--job", "x"});
    EXPECT_EQ(o.positionals, (Args{"serve", "x"}));
    const CliOptions plain = options_of({"serve", "x"});
    EXPECT_EQ(o.socket, plain.socket);
    EXPECT_EQ(o.daemon, plain.daemon);
    EXPECT_EQ(o.compress, plain.compress);
}

// Only lowercase "never" means no idle exit. Negative zero is accepted while -1e-9 is refused, so
// any other negative value fails even if it would round to zero. 1.5e19 seconds fits below 2^64,
// but 1e20 does not.
TEST(ScanArguments, IdleExit) {
    const struct {
        std::string value;
        std::optional<Duration> want;  // none: never
    } accepted[] = {
        {"never", std::nullopt},
        {"0", Duration{0, 0}},
        {"-0", Duration{0, 0}},
        {"0.25", Duration{0, 250'000'000}},
        {"1e3", Duration{1000, 0}},
        {"+7", Duration{7, 0}},
        {"1.5e19", Duration{15'000'000'000'000'000'000u, 0}},
    };
    for (const auto& c : accepted) {
        const CliOptions o = options_of({"--idle-exit", c.value});
        EXPECT_EQ(o.idle_exit, c.want) << c.value;
    }
    for (const std::string bad : {"Never", "NEVER", "-1", "-1e-9", "inf", "-inf", "nan", "1e20",
                                  "18446744073709551616", "", "5s", " 5", "x"}) {
        EXPECT_EQ(failure_of({"--idle-exit", bad}), "bad --idle-exit") << bad;
    }
}

// Every case listed here parses as a number: a leading or trailing point, a plus sign, and an
// upper- or lower-case exponent with an optional sign are all accepted. Values are rounded to
// whole nanoseconds.
TEST(ScanArguments, Timeout) {
    const struct {
        std::string value;
        Duration want;
    } accepted[] = {
        {"30", {30, 0}},
        {"2.5", {2, 500'000'000}},
        {".5", {0, 500'000'000}},
        {"5.", {5, 0}},
        {"+3", {3, 0}},
        {"1E2", {100, 0}},
        {"1e+2", {100, 0}},
        {"1e-2", {0, 10'000'000}},
        {"0.4", {0, 400'000'000}},
        {"1e-12", {0, 0}},  // positive, but below half a nanosecond
    };
    for (const auto& c : accepted) {
        const CliOptions o = options_of({"--timeout", c.value});
        ASSERT_TRUE(o.timeout) << c.value;
        EXPECT_EQ(*o.timeout, c.want) << c.value;
    }
    // These parse as numbers but are refused with a separate message: zero, negative values, NaN,
    // infinities in any case, and values too large for the seconds field. For --idle-exit, by
    // contrast, "inf" and "nan" give the plain bad-value message.
    for (const std::string refused : {"0", "-0", "-5", "nan", "NaN", "-nan", "inf", "INF",
                                      "Infinity", "-infinity", "1e30", "18446744073709551616"}) {
        EXPECT_EQ(failure_of({"--timeout", refused}), "--timeout wants a number of seconds")
            << refused;
    }
    // Text that is not a number at all: unit suffixes, surrounding spaces, hex, digit separators,
    // an exponent with no digits, a lone sign or point, partial words and "nan(1)".
    for (const std::string bad : {"5s", "", " 5", "5 ", "0x10", "1_000", "1,5", "1e", "1e+", ".",
                                  "+", "-", "e5", "+-1", "infinit", "nan(1)", "--5", "1..2"}) {
        EXPECT_EQ(failure_of({"--timeout", bad}), "bad --timeout") << bad;
    }
}

// --signal is a decimal with an optional sign and leading zeros, bounded exactly by the int32
// range. --resume accepts -2 but refuses -1, and --ready-fd refuses negatives and 4294967296,
// which is 2^32.
TEST(ScanArguments, SignalAndDescriptors) {
    const struct {
        std::string value;
        int32_t want;
    } signals[] = {
        {"+9", 9},
        {"-1", -1},
        {"0", 0},
        {"0009", 9},
        {"2147483647", 2147483647},
        {"-2147483648", std::numeric_limits<int32_t>::min()},
    };
    for (const auto& c : signals) {
        EXPECT_EQ(options_of({"--signal", c.value}).signal, c.want) << c.value;
    }
    for (const std::string bad : {"2147483648", "-2147483649", "99999999999999999999", "", "+", "-",
                                  "9x", " 9", "1.0", "0x9"}) {
        EXPECT_EQ(failure_of({"--signal", bad}), "bad --signal") << bad;
    }

    EXPECT_EQ(options_of({"--resume", "7"}).resume, 7);
    EXPECT_EQ(options_of({"--resume", "-2"}).resume, -2);
    EXPECT_EQ(options_of({"--ready-fd", "+3"}).ready_fd, 3);
    EXPECT_EQ(failure_of({"--resume", "-1"}), "bad --resume");
    EXPECT_EQ(failure_of({"--resume", "x"}), "bad --resume");
    EXPECT_EQ(failure_of({"--ready-fd", "-1"}), "bad --ready-fd");
    EXPECT_EQ(failure_of({"--ready-fd", "4294967296"}), "bad --ready-fd");
}

// For example, 2.9999999999 is 2 s plus 999,999,999.9 ns, which rounds up to 1,000,000,000 ns and
// carries to {3, 0}. 4e-10 rounds down and 6e-10 rounds up. 2^64 itself, any negative value,
// infinity and NaN give no duration.
TEST(DurationFromSecs, RoundsToTheNearestNanosecond) {
    const struct {
        double secs;
        std::optional<Duration> want;
    } cases[] = {
        {0.1, Duration{0, 100'000'000}},
        {1e-9, Duration{0, 1}},
        {1.0000000004, Duration{1, 0}},
        {1.0000000006, Duration{1, 1}},
        {2.9999999999, Duration{3, 0}},  // the nanoseconds carry into the seconds
        {4e-10, Duration{0, 0}},
        {6e-10, Duration{0, 1}},
        {5e-324, Duration{0, 0}},
        {18446744073709549568.0, Duration{18446744073709549568u, 0}},  // the last below 2^64
        {18446744073709551616.0, std::nullopt},
        {-1e-300, std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt},
        {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(duration_from_secs(c.secs), c.want) << c.secs;
    }
}

TEST(SaturatingNanos, KeepsWhatFitsAndCapsTheRest) {
    // 2 s plus 500 ns is 2,000,000,500 ns, which fits in the signed 64-bit count.
    EXPECT_EQ(saturating_nanos({2, 500}), std::chrono::nanoseconds(2'000'000'500));
    // 1.8e19 seconds is far beyond the roughly 9.2e18 nanoseconds a signed 64-bit count can hold,
    // so the result clamps to nanoseconds::max().
    EXPECT_EQ(saturating_nanos({18'000'000'000'000'000'000u, 0}), std::chrono::nanoseconds::max());
}

}  // namespace
}  // namespace dera
