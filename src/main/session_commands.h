// `ls`, `show`, `kill` and `link`: each makes one connection, prints and ends.
#pragma once

#include "main/cli_options.h"

namespace dera {

void run_ls(const CliOptions& options);
void run_show(const CliOptions& options);
void run_kill(const CliOptions& options);
void run_link(const CliOptions& options);

}  // namespace dera
