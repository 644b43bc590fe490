// The environment a new session's program gets, the private names that never reach it (the
// variables of other terminals, multiplexers and the Orvane agent), and the login shell
// started when a client names no program.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dera {

// One environment variable.
struct EnvPair {
    std::string name;
    std::string value;
    bool operator==(const EnvPair&) const = default;
};

// What a session's program is told about the terminal it runs in.
inline constexpr std::string_view kSessionTerm = "xterm-256color";
inline constexpr std::string_view kSessionColorTerm = "truecolor";
inline constexpr std::string_view kSessionTermProgram = "rux";
inline constexpr std::string_view kSessionTermProgramVersion = "0.1.0";

// The shell of last resort.
inline constexpr std::string_view kFallbackShell = "/bin/sh";

// "NAME=value" split at the first '='; the name may be empty and the value may hold more
// '=' signs. An entry without '=' gives nothing.
std::optional<EnvPair> split_env_entry(std::string_view entry);

// True for the variables of other terminals, multiplexers and the Orvane agent: a fixed list
// of names and every name beginning with "GHOSTTY_" or "WEZTERM_". Case-sensitive.
bool env_name_is_private(std::string_view name);

// False for the terminal-describing names the daemon sets itself (TERM, COLORTERM,
// TERM_PROGRAM, TERM_PROGRAM_VERSION), TERMINFO, the trace switches and the private names.
bool keep_env_entry(std::string_view name);

// One pair per name, the last occurrence winning at its own place: A=1 B=2 A=3 -> B=2 A=3.
std::vector<EnvPair> dedupe_env_entries(std::vector<EnvPair> pairs);

// The process's own environment as pairs, in the order the process lists them.
std::vector<EnvPair> own_environment();

// A new session's complete environment, as "NAME=value" texts: the request's list when it
// has one, else `own_env` (never a mix of the two), filtered by `keep_env_entry`, de-duplicated
// and completed with TERM, COLORTERM, TERM_PROGRAM and TERM_PROGRAM_VERSION.
std::vector<std::string> build_session_env(std::span<const std::string> request_env,
                                           std::span<const EnvPair> own_env);
inline std::vector<std::string> build_session_env(std::span<const std::string> request_env) {
    return build_session_env(request_env, own_environment());
}

// Removes every private variable (whose name is valid UTF-8) from the process's own
// environment. Only for the start, before any thread runs.
void scrub_own_environment();

// The value of the first entry of `env` that begins with "{name}=".
std::optional<std::string_view> first_env_value(std::span<const std::string> env,
                                                std::string_view name);

// The part after the last '/' (empty when the text ends with '/').
std::string program_basename(std::string_view path);

// The program a session runs when the client names none.
struct LoginShell {
    std::string path;               // exactly as found; not looked up on PATH
    std::vector<std::string> argv;  // one entry: "-" and the base name, as "-bash"
};

// RUX_SHELL from the session's environment when not empty, else `own_rux_shell` (the
// daemon's RUX_SHELL), else `account_shell` (the user's shell from the password database),
// else "/bin/sh". Empty candidates do not count.
LoginShell choose_login_shell(std::span<const std::string> session_env,
                              std::optional<std::string> own_rux_shell,
                              std::optional<std::string> account_shell);
// The same with the daemon's own RUX_SHELL and the real user's password entry.
LoginShell login_shell(std::span<const std::string> session_env);

}  // namespace dera
