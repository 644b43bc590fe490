// `alerts`: shows, sets, tests and turns off the push notifications of this host by
// editing the alerts settings file; it never talks to the daemon, which reads the file
// again within 3 s.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "alert/alerts_config.h"
#include "main/cli_options.h"
#include "util/result.h"

namespace dera {

// An unsigned 64-bit decimal number of seconds: an optional "+" and one or more
// digits, below 2^64.
std::optional<uint64_t> parse_seconds(std::string_view text);

// Reads the token that `--token -` takes from standard input.
using TokenReader = std::function<Result<std::string>()>;

// The settings `alerts ntfy` asks for: `words` are the positionals after "ntfy" (the
// URL first, then the options), `stored` the settings on file. Either the settings to
// save or the failure text for `fail`. Nothing is read from stdin unless the last
// --token is "-".
std::variant<AlertsConfig, std::string> ntfy_settings(std::span<const std::string> words,
                                                      const std::optional<AlertsConfig>& stored,
                                                      const TokenReader& read_token);

// All of standard input (at most 64 KiB) without the white space around it.
Result<std::string> read_token_from_stdin();

// `dera alerts [ntfy URL [options] | test | off]`; failures end the process through
// `fail`.
void run_alerts(const CliOptions& options);

}  // namespace dera
