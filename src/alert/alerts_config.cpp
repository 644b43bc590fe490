#include "alert/alerts_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "util/fd.h"
#include "util/helpers.h"
#include "util/settings_file.h"
#include "util/utf8.h"
#include "util/white_space.h"

namespace dera {

namespace fs = std::filesystem;

namespace {

// The alerts file in the settings folder, beside the stay-awake file.
constexpr std::string_view kAlertsName = "alerts";
constexpr size_t kMaxTopicLen = 64;

bool is_topic_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

bool screen_value(std::string_view value) {
    return !(value == "0" || value == "no" || value == "off" || value == "false");
}

// Splits a trimmed settings line into its key (up to the first white-space
// character) and its value (the rest, trimmed).
std::pair<std::string_view, std::string_view> split_setting(std::string_view line) {
    size_t at = 0;
    while (at < line.size()) {
        const Utf8Char c = utf8_front(line.substr(at));
        if (is_unicode_white_space(c.code)) {
            return {line.substr(0, at), trim_white_space(line.substr(at + c.len))};
        }
        at += c.len;
    }
    return {line, std::string_view()};
}

bool is_control(char32_t c) {
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0);
}

// Removes the temporary file when a save fails after making it.
class TempFileGuard {
  public:
    explicit TempFileGuard(const fs::path& path) : path_(path) {}
    ~TempFileGuard() {
        if (!done_) ::unlink(path_.c_str());
    }
    TempFileGuard(const TempFileGuard&) = delete;
    TempFileGuard& operator=(const TempFileGuard&) = delete;
    void keep() { done_ = true; }

  private:
    const fs::path& path_;
    bool done_ = false;
};

}  // namespace

bool is_plain_setting_text(std::string_view text) {
    if (!is_valid_utf8(text)) return false;
    while (!text.empty()) {
        const Utf8Char c = utf8_front(text);
        if (is_control(c.code) || is_unicode_white_space(c.code)) return false;
        text.remove_prefix(c.len);
    }
    return true;
}

fs::path alerts_path(const fs::path& path) {
    fs::path result = path;
    result.replace_filename(kAlertsName);
    return result;
}

fs::path alerts_config_path() {
    return alerts_path(config_file_path());
}

std::optional<NtfyTopic> parse_ntfy_url(std::string_view text) {
    text = trim_white_space(text);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);

    size_t scheme_len = 0;
    if (text.starts_with("https://")) {
        scheme_len = 8;
    } else if (text.starts_with("http://")) {
        scheme_len = 7;
    } else {
        return std::nullopt;
    }
    const size_t slash = text.rfind('/');
    if (slash == std::string_view::npos || slash < scheme_len) return std::nullopt;

    const std::string_view topic = text.substr(slash + 1);
    if (topic.empty() || topic.size() > kMaxTopicLen) return std::nullopt;
    for (const char c : topic) {
        if (!is_topic_char(c)) return std::nullopt;
    }
    // The server goes into curl's configuration: no white space or control character
    // may end or split its line there or in the settings file.
    const std::string_view server = text.substr(0, slash);
    if (!is_plain_setting_text(server)) return std::nullopt;
    return NtfyTopic{std::string(server), std::string(topic)};
}

std::optional<AlertsConfig> parse_alerts_config(std::string_view text) {
    if (!is_valid_utf8(text)) return std::nullopt;

    AlertsConfig config;
    bool have_topic = false;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

        line = trim_white_space(line);
        if (line.empty() || line.front() == '#') continue;
        const auto [key, value] = split_setting(line);
        if (key == "ntfy") {
            auto topic = parse_ntfy_url(value);
            if (!topic) return std::nullopt;
            config.server = std::move(topic->server);
            config.topic = std::move(topic->topic);
            have_topic = true;
        } else if (key == "token") {
            // A token with white space or a control character inside is refused
            // whole: it would go into an HTTP header.
            if (!is_plain_setting_text(value)) return std::nullopt;
            config.token = std::string(value);
        } else if (key == "delay") {
            if (const auto secs = parse_u64_decimal(value)) config.delay_secs = *secs;
        } else if (key == "long") {
            if (const auto secs = parse_u64_decimal(value)) config.long_secs = *secs;
        } else if (key == "screen") {
            config.screen = screen_value(value);
        }
    }
    if (!have_topic) return std::nullopt;
    return config;
}

std::string format_alerts_config(const AlertsConfig& config) {
    std::string text;
    text += "ntfy " + config.server + "/" + config.topic + "\n";
    if (!config.token.empty()) text += "token " + config.token + "\n";
    text += "delay " + std::to_string(config.delay_secs) + "\n";
    text += "long " + std::to_string(config.long_secs) + "\n";
    text += config.screen ? "screen yes\n" : "screen no\n";
    return text;
}

std::optional<AlertsConfig> load_alerts_config() {
    return load_alerts_config(alerts_config_path());
}

std::optional<AlertsConfig> load_alerts_config(const fs::path& file) {
    const auto text = read_settings_file(file);
    if (!text) return std::nullopt;
    return parse_alerts_config(*text);
}

Result<void> save_alerts_config(const AlertsConfig& config) {
    return save_alerts_config(config, alerts_config_path());
}

Result<void> save_alerts_config(const AlertsConfig& config, const fs::path& file) {
    // A line break in a value would end its line and start another setting; white
    // space or a control character would not read back, or would reach curl's headers.
    if (!is_plain_setting_text(config.server) || !is_plain_setting_text(config.topic) ||
        !is_plain_setting_text(config.token)) {
        return Error::invalid_input(
            "an alerts setting can't hold white space or a control character");
    }

    if (const fs::path folder = file.parent_path(); !folder.empty()) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return Error::os(ec.value());
    }

    // The file holds the token: it is written into a new file of mode 0600 only. A
    // left-over temporary file is removed first rather than truncated, so that its
    // mode, a link to another file or a symbolic link never decides where the token
    // goes or who may read it.
    fs::path temp = file;
    temp.replace_extension("tmp");
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return Error::last_os();
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return Error::last_os();
    // From here on a failure removes the temporary file: none is left behind.
    TempFileGuard guard(temp);
    if (::fchmod(fd.get(), 0600) != 0) return Error::last_os();

    if (auto written = write_all(fd.get(), format_alerts_config(config)); !written) {
        return written;
    }
    if (::close(fd.release()) != 0) return Error::last_os();
    if (::rename(temp.c_str(), file.c_str()) != 0) return Error::last_os();
    guard.keep();
    return {};
}

AlertsConfigCache::AlertsConfigCache(Loader loader, Clock clock)
    : loader_(std::move(loader)), clock_(std::move(clock)) {}

std::optional<AlertsConfig> AlertsConfigCache::get() {
    std::lock_guard lock(mutex_);
    if (state_ == State::NeverRead || clock_() - loaded_at_ >= kMaxAge) {
        config_ = loader_();
        loaded_at_ = clock_();
        state_ = State::Read;
    }
    return config_;
}

std::optional<AlertsConfig> cached_alerts_config() {
    // Lives as long as the process: detached threads may ask for it until the end.
    static AlertsConfigCache* const cache =
        new AlertsConfigCache([] { return load_alerts_config(); }, [] { return MonoClock::now(); });
    return cache->get();
}

}  // namespace dera
