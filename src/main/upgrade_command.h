// `dera upgrade`: the running daemon becomes this executable in place.
#pragma once

#include "main/cli_options.h"

namespace dera {

// Status 3 when the running daemon is too old to hand its sessions over.
inline constexpr int kTooOldStatus = 3;

void run_upgrade(const CliOptions& options);

}  // namespace dera
