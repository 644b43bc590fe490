#include "alert/ntfy.h"

namespace dera {

Result<void> send_ntfy_alert(const AlertsConfig& settings, const AlertMessage& message) {
    return send_ntfy_alert(settings, message, kCurlDeadline);
}

Result<void> send_ntfy_alert(const AlertsConfig& settings, const AlertMessage& message,
                             std::chrono::milliseconds deadline) {
    (void)settings;
    (void)message;
    (void)deadline;
    return Error::other("not built yet");
}

Result<void> send_test_alert(const AlertsConfig& settings) {
    return send_ntfy_alert(settings, AlertMessage{});
}

std::string json_quote(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

std::string curl_config_quote(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

std::string replace_char_with_escape(std::string_view text, char c, std::string_view escape) {
    (void)c;
    (void)escape;
    return std::string(text);
}

}  // namespace dera
