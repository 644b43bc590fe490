// The Kestle host's Tasks API: HTTP/1.1 over a Unix-domain socket on the host. While a
// task is registered there the machine stays awake. Only the status on the first line
// of each reply is read; headers and body are left unread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace dera {

// Where the host's socket is when DERA_KESTLE_API does not say otherwise.
inline constexpr std::string_view kDefaultTasksApiSocket = "/.kestle/api.sock";

// The one deadline of a whole request: connecting, sending and reading the status line.
// A socket that never accepts, or answers a byte at a time, costs no more than this.
inline constexpr std::chrono::milliseconds kTasksApiDeadline{5000};

// The task the daemon registers and the body that asks for a five-minute expiry.
inline constexpr std::string_view kAwakeTaskPath = "/v1/tasks/rux";
inline constexpr std::string_view kAwakeHoldBody = R"({"expire":"5m"})";

// $DERA_KESTLE_API (raw bytes), else /.kestle/api.sock; only when stat can see it.
std::optional<std::string> tasks_api_socket_path();

// The request text as it goes on the wire.
std::string tasks_api_request_text(std::string_view method, std::string_view path,
                                   std::string_view body);

// The status of the reply's first line ("HTTP/1.1 204 No Content" gives 204); the
// error "not an HTTP reply: ..." when it has no status field.
Result<uint16_t> parse_status_line(std::string_view reply);

// One request and the status of its reply, all within `deadline`. A time-out reads as
// the system's text for the would-block error.
Result<uint16_t> tasks_api_request(std::string_view socket_path, std::string_view method,
                                   std::string_view path, std::string_view body,
                                   std::chrono::milliseconds deadline = kTasksApiDeadline);

// DELETE of the task: success for 200 to 299 and for 404 (nothing held), otherwise
// "HTTP {status}".
Result<void> release_awake_hold(std::string_view socket_path,
                                std::chrono::milliseconds deadline = kTasksApiDeadline);

// "not an HTTP reply: " and the line in double quotes, with \\ \" \n \r \t \0 and
// \u{hex} for other control and unprintable characters.
Error not_http_reply_error(std::string_view line);

}  // namespace dera
