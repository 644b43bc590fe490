// `show`'s request: a session's terminal rebuilt from its snapshot.
#pragma once

#include <cstdint>

#include "client/client.h"
#include "term/terminal.h"

namespace dera {

Result<Terminal> fetch_snapshot(Client& client, uint32_t id);

}  // namespace dera
