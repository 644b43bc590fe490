/*
 * Implements the alerts command. With no action it prints the stored settings, "off" deletes the
 * settings file, "test" sends one alert with the stored settings, and "ntfy URL [options]" builds
 * settings from the URL, the stored ones and the options, then saves them. ntfy_settings does no
 * I/O except through the token reader it is given. It returns either a config or an error's text,
 * which run_ntfy passes to fail.
 */
#include "main/alerts_command.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "alert/ntfy.h"
#include "main/usage.h"
#include "util/helpers.h"
#include "util/utf8.h"
#include "util/white_space.h"

namespace dera {
namespace {

// Used only when nothing is stored; stored settings keep their own delay and long times.
constexpr uint64_t kDefaultDelaySecs = 60;
constexpr uint64_t kDefaultLongSecs = 120;
// More than any token; a larger input is refused rather than cut.
constexpr size_t kMaxTokenInput = 64 * 1024;
// The --token value that reads the token from standard input.
constexpr std::string_view kTokenFromStdin = "-";

std::string show_settings(const std::optional<AlertsConfig>& settings) {
    if (!settings) return "alerts are off (ruxd alerts ntfy URL to turn them on)\n";
    std::string text = "alerts go to " + settings->server + "/" + settings->topic;
    if (!settings->token.empty()) text += ", with a token";
    text += "\nafter " + std::to_string(settings->delay_secs) +
            "s without an answer; commands told of after " + std::to_string(settings->long_secs) +
            "s; " + (settings->screen ? "saying what's asked" : "not saying what's asked") + "\n";
    return text;
}

void run_off(const std::string& path) {
    // An unlink that fails with ENOENT means there was no settings file, which is reported as
    // already off rather than as an error.
    if (::unlink(path.c_str()) == 0) {
        print_out("alerts are off\n");
    } else if (errno == ENOENT) {
        print_out("alerts were off\n");
    } else {
        fail(path + ": " + Error::last_os().text());
    }
}

void run_test() {
    const auto settings = load_alerts_config();
    if (!settings) fail("alerts are off (ruxd alerts ntfy URL first)");
    if (auto sent = send_test_alert(*settings); !sent) fail(sent.error().text());
    print_out("sent to " + settings->server + "/" + settings->topic + "\n");
}

void run_ntfy(const std::string& path, std::span<const std::string> words) {
    // The stdin reader is passed in, and ntfy_settings calls it only when the token given is "-".
    auto settings = ntfy_settings(words, load_alerts_config(), read_token_from_stdin);
    if (auto* failure = std::get_if<std::string>(&settings)) fail(*failure);
    const auto& config = std::get<AlertsConfig>(settings);
    if (auto saved = save_alerts_config(config); !saved) fail(path + ": " + saved.error().text());
    print_out("alerts go to " + config.server + "/" + config.topic +
              " (ruxd alerts test to try one)\n");
}

}  // namespace

std::optional<uint64_t> parse_seconds(std::string_view text) {
    return parse_u64_decimal(text);
}

std::variant<AlertsConfig, std::string> ntfy_settings(std::span<const std::string> words,
                                                      const std::optional<AlertsConfig>& stored,
                                                      const TokenReader& read_token) {
    const std::string example(kExampleTopicUrl);
    // words start after "ntfy", so words[0] is the topic's URL.
    if (words.empty()) return "dera alerts ntfy URL (" + example + ")";
    auto topic = parse_ntfy_url(words[0]);
    if (!topic) return "a topic's URL: " + example + " (letters, digits, - and _)";

    AlertsConfig config;
    config.delay_secs = kDefaultDelaySecs;
    config.long_secs = kDefaultLongSecs;
    config.screen = true;
    if (stored) {
        // Stored settings carry over the delay, long time, screen choice and token; only the
        // server and topic come from the new URL.
        config = *stored;
        // The token belongs to the server it was given for: another server never gets it.
        if (stored->server != topic->server) config.token.clear();
    }
    config.server = std::move(topic->server);
    config.topic = std::move(topic->topic);

    std::optional<std::string> token;
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string& word = words[i];
        const bool takes_value = word == "--token" || word == "--delay" || word == "--long";
        // A value option as the last word is refused: "URL --delay" gives "--delay needs a value".
        if (takes_value && i + 1 >= words.size()) return word + " needs a value";
        if (word == "--token") {
            // A later --token replaces an earlier one, so only the last value counts.
            token = words[++i];
        } else if (word == "--delay" || word == "--long") {
            const auto secs = parse_seconds(words[++i]);
            // Any text parse_u64_decimal rejects, such as "10s" or an empty word, gives this
            // error.
            if (!secs) return std::string("seconds, as a number");
            (word == "--delay" ? config.delay_secs : config.long_secs) = *secs;
        } else if (word == "--screen") {
            config.screen = true;
        } else if (word == "--no-screen") {
            config.screen = false;
        } else {
            return "not an option of ruxd alerts ntfy: " + word;
        }
    }

    // Standard input is read only after every option has parsed, and only when the last --token
    // value is "-".
    if (token == kTokenFromStdin) {
        auto read = read_token();
        if (!read) return "--token -: " + read.error().text();
        token = std::move(*read);
    }
    // An explicit empty token clears a stored one, while giving no --token keeps whatever token
    // was carried over.
    if (token) {
        if (!token->empty() && !is_plain_setting_text(*token)) {
            return std::string("a token can't hold white space or control characters");
        }
        config.token = std::move(*token);
    }
    return config;
}

Result<std::string> read_token_from_stdin() {
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::last_os();
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        // The size is checked after each read, so input stops being taken once it passes
        // kMaxTokenInput instead of growing without bound.
        if (text.size() > kMaxTokenInput) return Error::invalid_input("too long for a token");
    }
    if (!is_valid_utf8(text)) return Error::invalid_data("not UTF-8");
    // Surrounding white space is trimmed, such as the newline that ends a piped line.
    return std::string(trim_white_space(text));
}

void run_alerts(const CliOptions& options) {
    const std::string path = alerts_config_path().string();
    const auto& words = options.positionals;
    // words[0] is the command word itself, so fewer than two words means no action was given.
    if (words.size() < 2) {
        print_out(show_settings(load_alerts_config()));
        return;
    }
    const std::string& action = words[1];
    if (action == "off") {
        run_off(path);
    } else if (action == "test") {
        run_test();
    } else if (action == "ntfy") {
        // Skips the command word and "ntfy", leaving the URL and the options.
        run_ntfy(path, std::span(words).subspan(2));
    } else {
        fail("dera alerts: not a command: " + action + "\n" + std::string(usage_text()));
    }
}

}  // namespace dera
