// The readable form of messages, as error texts and test failures show them.
#pragma once

#include <optional>
#include <string>

#include "proto/message.h"

namespace dera::proto {

// The readable form, e.g. `Ping { req: 7 }` or `Create(Create { req: 1, ... })`.
std::string render_message(const Message& message);
// "None" when no message arrived, else "Some(" + the rendering + ")".
std::string render_optional_message(const std::optional<Message>& message);

}  // namespace dera::proto
