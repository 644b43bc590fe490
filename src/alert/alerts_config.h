// The alerts settings: the file "rux/alerts" in the user's settings folder (beside the
// stay-awake file), its reading and writing, the check of an ntfy topic URL and
// the process-wide copy that is re-read when it is 3 s old.
//
// The token is a secret: nothing here logs it or puts it in an error text, and the
// file that holds it is written 0600.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"
#include "util/time.h"

namespace dera {

struct AlertsConfig {
    // The topic URL without its last path segment: scheme and host, and any path
    // before the topic.
    std::string server;
    // 1 to 64 of A-Z, a-z, 0-9, '-' and '_'.
    std::string topic;
    // Sent as a bearer token; empty means none.
    std::string token;
    // How long an alert waits for the user before it is sent.
    uint64_t delay_secs = 60;
    // How long a foreground command must run before its end is told of.
    uint64_t long_secs = 120;
    // Whether alerts quote what is asked on the screen.
    bool screen = true;

    bool operator==(const AlertsConfig&) const = default;
};

// The server and topic of an ntfy topic URL.
struct NtfyTopic {
    std::string server;
    std::string topic;

    bool operator==(const NtfyTopic&) const = default;
};

// `path` with its last component replaced by "alerts": the alerts file beside another
// settings file.
std::filesystem::path alerts_path(const std::filesystem::path& path);
// The alerts file: "alerts" beside the stay-awake file (config_file_path, settings_file.h).
std::filesystem::path alerts_config_path();

// True when `text` is UTF-8 without white space or control characters (C0, DEL, C1):
// what a server or a token may hold, as both go into the settings file's lines and
// into curl's configuration and headers.
bool is_plain_setting_text(std::string_view text);

// Checks a topic URL: "http://" or "https://" (lower case), anything without white
// space or control characters, a '/', and a topic of 1 to 64 letters, digits, '-' and
// '_'; white space around it and '/' at its end are ignored.
std::optional<NtfyTopic> parse_ntfy_url(std::string_view text);

// The settings a file's text holds; none (alerts off) without a valid "ntfy" line, or
// when any "ntfy" line is invalid, or a token holds white space or a control character.
std::optional<AlertsConfig> parse_alerts_config(std::string_view text);
// The file's text as the writer lays it out; parse_alerts_config gives `config` back.
std::string format_alerts_config(const AlertsConfig& config);

// Reads the settings; a missing, unreadable or non-UTF-8 file, one that is not a
// regular file or one over 64 KiB means alerts off.
std::optional<AlertsConfig> load_alerts_config();
std::optional<AlertsConfig> load_alerts_config(const std::filesystem::path& file);

// Writes the settings through "alerts.tmp" beside the file (0600), renamed over it. A
// left-over "alerts.tmp" is replaced; a failed save leaves none. A server, topic or
// token with white space or a control character is refused (InvalidInput).
Result<void> save_alerts_config(const AlertsConfig& config);
Result<void> save_alerts_config(const AlertsConfig& config, const std::filesystem::path& file);

// A copy of the settings that is read again once it is 3 s old. The loader and the
// monotonic clock are given so that the re-read rule can be driven by hand.
class AlertsConfigCache {
  public:
    using Loader = std::function<std::optional<AlertsConfig>()>;
    using Clock = std::function<MonoTime()>;

    static constexpr std::chrono::seconds kMaxAge{3};

    AlertsConfigCache(Loader loader, Clock clock);

    // The cached settings (none = alerts off), loaded first when never read or stale.
    std::optional<AlertsConfig> get();

  private:
    enum class State { NeverRead, Read };

    const Loader loader_;
    const Clock clock_;
    std::mutex mutex_;
    State state_ = State::NeverRead;
    MonoTime loaded_at_{};
    std::optional<AlertsConfig> config_;
};

// The process-wide settings: the alerts file through one AlertsConfigCache on the
// monotonic clock. Takes only the cache's own mutex, and releases it before returning.
std::optional<AlertsConfig> cached_alerts_config();

}  // namespace dera
