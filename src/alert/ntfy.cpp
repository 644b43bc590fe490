/*
 * Sends one ntfy notification by running curl. The message becomes a JSON body, and the body is
 * wrapped with the server address and headers into a curl configuration fed to curl's standard
 * input. The fixed arguments only ask curl to print the HTTP status. The run's stdout, stderr,
 * wait status and time-out flag then become success or an error text. The quoting helpers keep the
 * body valid JSON inside a valid configuration value, in that nesting order.
 */
#include "alert/ntfy.h"

#include <string.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>

#include "process/child_run.h"
#include "util/helpers.h"
#include "util/utf8.h"
#include "util/white_space.h"

namespace dera {
namespace {

// -q first: the user's ~/.curlrc is never read (it could add headers or send the
// request elsewhere). Everything about the notification comes on stdin (-K -).
const std::array<std::string, 11> kCurlArgs = {
    "curl", "-q", "-sS", "--max-time", "15", "-o", "/dev/null", "-w", "%{http_code}", "-K", "-"};

// Fields come in a fixed order and every string goes through json_quote; priority is printed as a
// number, so priority 4 gives "priority":4.
std::string json_body(const AlertsConfig& settings, const AlertMessage& message) {
    std::string body = "{\"topic\":" + json_quote(settings.topic);
    body += ",\"title\":" + json_quote(message.title);
    body += ",\"message\":" + json_quote(message.message);
    body += ",\"tags\":[" + json_quote(message.tag) + "]";
    body += ",\"priority\":" + std::to_string(message.priority);
    body += ",\"click\":" + json_quote(message.click) + "}";
    return body;
}

// The token appears only here, inside the configuration text written to curl's stdin; with an
// empty token no Authorization line is written at all.
std::string curl_config(const AlertsConfig& settings, const std::string& body) {
    std::string config = "url = " + curl_config_quote(settings.server) + "\n";
    config += "header = \"Content-Type: application/json\"\n";
    if (!settings.token.empty()) {
        config += "header = " + curl_config_quote("Authorization: Bearer " + settings.token) + "\n";
    }
    // The already JSON-quoted body is quoted a second time for the configuration syntax, so
    // quotes, backslashes and line breaks in it stay inside one value.
    config += "data-binary = " + curl_config_quote(body) + "\n";
    return config;
}

// A stream's text, or the empty text when it is not UTF-8.
std::string_view utf8_or_empty(const std::string& bytes) {
    return is_valid_utf8(bytes) ? std::string_view(bytes) : std::string_view();
}

// "20 s", or milliseconds for a deadline that is not whole seconds.
std::string deadline_text(std::chrono::milliseconds deadline) {
    // 20000 ms gives "20 s"; 1500 ms fails the whole-second test and gives "1500 ms".
    if (deadline.count() % 1000 == 0) return std::to_string(deadline.count() / 1000) + " s";
    return std::to_string(deadline.count()) + " ms";
}

// Why there was no HTTP answer: curl's last line on stderr, else how it ended.
std::string no_answer_reason(const ChildRun& run) {
    // Stderr that is not UTF-8 counts as empty, so the reason falls back to the wait status. For
    // stderr "a\nb\n", trimming leaves "a\nb" and the part after the last line feed is "b".
    std::string_view err = trim_white_space(utf8_or_empty(run.err));
    if (const size_t nl = err.rfind('\n'); nl != std::string_view::npos) {
        err = trim_white_space(err.substr(nl + 1));
    }
    if (!err.empty()) return std::string(err);
    return wait_status_text(run.wait_status);
}

}  // namespace

Result<void> send_ntfy_alert(const AlertsConfig& settings, const AlertMessage& message) {
    return send_ntfy_alert(settings, message, kCurlDeadline);
}

Result<void> send_ntfy_alert(const AlertsConfig& settings, const AlertMessage& message,
                             std::chrono::milliseconds deadline) {
    const std::string config = curl_config(settings, json_body(settings, message));
    ChildSpec spec;
    spec.program = "curl";
    spec.search_path = true;
    spec.argv.assign(kCurlArgs.begin(), kCurlArgs.end());
    spec.input = config;
    spec.deadline = deadline;
    auto ran = run_child(spec);
    // A run_child failure and a failed wait are both prefixed "curl: ", and both are checked
    // before the time-out flag.
    if (!ran) return Error::other("curl: " + ran.error().text());
    const ChildRun& run = *ran;
    if (run.wait_failed) return Error::other("curl: " + run.wait_failed->text());
    if (run.timed_out) {
        return Error::other("no answer from " + settings.server + " (curl still running after " +
                            deadline_text(deadline) + ", stopped)");
    }
    // -w prints only the status code, so stdout is expected to be three digits. "000" and empty
    // output both mean no HTTP answer; any other text is reported as the server's status.
    const std::string_view out = trim_white_space(utf8_or_empty(run.out));
    if (out == "200") return {};
    if (out.empty() || out == "000") {
        return Error::other("no answer from " + settings.server + " (" + no_answer_reason(run) +
                            ")");
    }
    return Error::other(settings.server + " said " + std::string(out));
}

Result<void> send_test_alert(const AlertsConfig& settings) {
    const std::string host = hostname();
    AlertMessage message;
    message.title = "rux on " + host + " can reach you";
    message.message = "Alerts from this host will come here when an agent needs you.";
    message.click = "rux://session?host=" + host;
    message.tag = "wave";
    message.priority = 3;
    return send_ntfy_alert(settings, message);
}

std::string json_quote(std::string_view text) {
    std::string quoted = "\"";
    quoted.reserve(text.size() + 2);
    for (const char c : text) {
        switch (c) {
            case '"':
                quoted += "\\\"";
                break;
            case '\\':
                quoted += "\\\\";
                break;
            case '\n':
                quoted += "\\n";
                break;
            case '\r':
                quoted += "\\r";
                break;
            case '\t':
                quoted += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escape[7];
                    std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
                    quoted += escape;
                } else {
                    quoted += c;
                }
        }
    }
    quoted += '"';
    return quoted;
}

std::string curl_config_quote(std::string_view text) {
    // Backslashes first, so that the backslashes of the later escapes are not doubled.
    std::string quoted = replace_char_with_escape(text, '\\', "\\\\");
    quoted = replace_char_with_escape(quoted, '"', "\\\"");
    quoted = replace_char_with_escape(quoted, '\n', "\\n");
    quoted = replace_char_with_escape(quoted, '\r', "\\r");
    return "\"" + quoted + "\"";
}

std::string replace_char_with_escape(std::string_view text, char c, std::string_view escape) {
    std::string result;
    // The reserve is the size with no matches; each match grows the result by the escape's length
    // minus one.
    result.reserve(text.size());
    for (const char ch : text) {
        if (ch == c) {
            result += escape;
        } else {
            result += ch;
        }
    }
    return result;
}

}  // namespace dera
