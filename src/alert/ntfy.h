// Push notifications to an ntfy topic, sent by the `curl` on PATH: the address,
// headers and JSON body go to curl as a configuration on its standard input, and only
// the HTTP status comes back. Nothing of the notification, the token least of all, is
// ever on curl's command line.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "alert/alerts_config.h"
#include "util/result.h"

namespace dera {

// What one notification carries.
struct AlertMessage {
    std::string title;
    std::string message;   // the body
    std::string click;     // the link opened when the notification is tapped
    std::string_view tag;  // one ntfy tag (an emoji short name), a constant text
    uint8_t priority = 3;  // the ntfy priority (3 or 4)
};

// How long one curl run may take in all, its answer read: past it curl is killed and
// the notification has no answer. curl's own limit for the transfer is 15 s.
inline constexpr std::chrono::milliseconds kCurlDeadline{20'000};

// Posts `message` to the settings' server and topic. Success only for the status
// "200"; otherwise the error's text is the one to log or show ("{server} said 403",
// "no answer from {server} ({why})", "curl: {err}"). Blocks until curl has ended, at
// most `deadline`; holds no lock while curl runs.
Result<void> send_ntfy_alert(const AlertsConfig& settings, const AlertMessage& message);
Result<void> send_ntfy_alert(const AlertsConfig& settings, const AlertMessage& message,
                             std::chrono::milliseconds deadline);

// The notification `alerts test` sends: "rux on {host} can reach you".
Result<void> send_test_alert(const AlertsConfig& settings);

// `text` as a JSON string literal, double quotes included.
std::string json_quote(std::string_view text);
// `text` as a double-quoted value of a curl configuration line.
std::string curl_config_quote(std::string_view text);
// A copy of `text` with every byte `c` replaced by the two bytes of `escape`.
std::string replace_char_with_escape(std::string_view text, char c, std::string_view escape);

}  // namespace dera
