// `dera handoff-check N [read]`: the hidden subcommand by which a daemon asks this
// executable whether it can take over (and, with "read", to read the handoff file on
// standard input).
#pragma once

#include "main/cli_options.h"

namespace dera {

void run_handoff_check_command(const CliOptions& options);

}  // namespace dera
