// The client's side of `Upgrade`: asking the running daemon to become another
// executable in place.
#pragma once

#include <chrono>
#include <string_view>

#include "client/client.h"

namespace dera {

// How long the daemon may take to hand over (its checks included).
inline constexpr auto kUpgradeTime = std::chrono::seconds(60);

// Sends `Upgrade` {req, path} and waits for the outcome: the daemon closing the
// connection (end of file or a reset) means the upgrade went ahead; an `Error` with the
// request's req is its refusal, and so is an `Error` with req 0 whose text begins with
// "not a request" (what a daemon that does not know `Upgrade` answers), since this is the
// only request in flight. Nothing within `limit`: "timed out waiting for the upgrade".
Result<void> request_upgrade(Client& client, std::string_view path,
                             std::chrono::nanoseconds limit = kUpgradeTime);

// Whether a refusal's text says the daemon does not know the request at all.
bool is_not_a_request(std::string_view text);

}  // namespace dera
