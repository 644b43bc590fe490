/*
 * Builds the environment and the login shell for new sessions. build_session_env takes the
 * client's entries, or the daemon's own when the client sent none, removes names the daemon sets
 * itself and names in the private lists, keeps the last value of each name, then appends the four
 * TERM-related values. scrub_own_environment unsets the private names in the daemon's own
 * environment. choose_login_shell picks a shell by a fixed priority and names it in argv0 with a
 * leading dash, the login-shell convention.
 */
#include "server/startup/session_env.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <unordered_set>

#include "util/utf8.h"

extern char** environ;

namespace dera {

namespace {

// Exact names removed both from session environments and from the daemon's own environment.
constexpr std::array<std::string_view, 25> kPrivateNames = {
    "STY",
    "TMUX",
    "ZELLIJ",
    "TMUX_PANE",
    "KITTY_PID",
    "ORVANECODE",
    "ORVANE_PID",
    "LC_TERMINAL",
    "ORVANE_EFFORT",
    "ITERM_PROFILE",
    "ZELLIJ_PANE_ID",
    "TERM_SESSION_ID",
    "KITTY_WINDOW_ID",
    "ITERM_SESSION_ID",
    "ORVANE_PROJECT_DIR",
    "ZELLIJ_SESSION_NAME",
    "LC_TERMINAL_VERSION",
    "ORVANE_CODE_EXECPATH",
    "ORVANE_CODE_ENTRYPOINT",
    "ORVANE_CODE_SESSION_ID",
    "ORVANE_CODE_CHILD_SESSION",
    "ORVANE_CODE_MESSAGING_TOKEN",
    "ORVANE_CODE_MESSAGING_SOCKET",
    "ORVANE_CODE_SESSION_ATTENDED",
    "ORVANE_CODE_LAUNCHED_BY_SESSION_IDS",
};

// Every name that begins with one of these is private.
constexpr std::array<std::string_view, 2> kPrivatePrefixes = {"GHOSTTY_", "WEZTERM_"};

// Names the daemon sets itself or that only mean something to the daemon's own terminal.
constexpr std::array<std::string_view, 7> kNeverPassedOn = {
    "TERM",     "COLORTERM", "TERM_PROGRAM",    "TERM_PROGRAM_VERSION",
    "TERMINFO", "RUX_TRACE", "RUX_TRACE_BYTES",
};

bool contains(std::span<const std::string_view> names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// An empty value becomes none, so choose_login_shell falls through to the next source.
std::optional<std::string> non_empty(std::optional<std::string> text) {
    if (text && text->empty()) return std::nullopt;
    return text;
}

std::optional<std::string> own_rux_shell() {
    const char* value = std::getenv("RUX_SHELL");
    // An empty or non-UTF-8 RUX_SHELL is ignored.
    if (value == nullptr || *value == '\0' || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> account_shell() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it gives no size hint; 16384 bytes is the starting size then.
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // Doubles the buffer on ERANGE, with 1 MiB as the last size tried; if that still fails, found
    // stays null and no shell is returned.
    while (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) == ERANGE &&
           buf.size() < (1u << 20)) {
        buf.resize(buf.size() * 2);
    }
    if (found == nullptr || found->pw_shell == nullptr || *found->pw_shell == '\0') {
        return std::nullopt;
    }
    return utf8_lossy(found->pw_shell);
}

}  // namespace

std::optional<EnvPair> split_env_entry(std::string_view entry) {
    size_t eq = entry.find('=');
    // An entry without '=' is skipped; only the first '=' splits, so "A=b=c" gives name A and
    // value "b=c".
    if (eq == std::string_view::npos) return std::nullopt;
    return EnvPair{std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1))};
}

bool env_name_is_private(std::string_view name) {
    if (contains(kPrivateNames, name)) return true;
    return std::any_of(kPrivatePrefixes.begin(), kPrivatePrefixes.end(),
                       [&](std::string_view prefix) { return name.starts_with(prefix); });
}

bool keep_env_entry(std::string_view name) {
    return !contains(kNeverPassedOn, name) && !env_name_is_private(name);
}

std::vector<EnvPair> dedupe_env_entries(std::vector<EnvPair> pairs) {
    std::unordered_set<std::string> seen;
    std::vector<EnvPair> survivors;
    // Walking backwards keeps the last value of each name, and the reverse restores order: [A=1,
    // B=2, A=3] gives [B=2, A=3].
    for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
        if (seen.insert(it->name).second) survivors.push_back(std::move(*it));
    }
    std::reverse(survivors.begin(), survivors.end());
    return survivors;
}

std::vector<EnvPair> own_environment() {
    std::vector<EnvPair> pairs;
    // environ may be null for an empty environment; entries without '=' are skipped.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (auto pair = split_env_entry(*entry)) pairs.push_back(std::move(*pair));
    }
    return pairs;
}

std::vector<std::string> build_session_env(std::span<const std::string> request_env,
                                           std::span<const EnvPair> own_env) {
    std::vector<EnvPair> source;
    // Request entries replace the daemon's environment entirely; the two are never merged.
    if (!request_env.empty()) {
        for (const std::string& entry : request_env) {
            if (auto pair = split_env_entry(entry)) source.push_back(std::move(*pair));
        }
    } else {
        source.assign(own_env.begin(), own_env.end());
    }
    // Any TERM, COLORTERM or TERM_PROGRAM entries are dropped here, so the four appended below are
    // the only ones with those names.
    std::erase_if(source, [](const EnvPair& pair) { return !keep_env_entry(pair.name); });
    std::vector<EnvPair> pairs = dedupe_env_entries(std::move(source));

    pairs.push_back({"TERM", std::string(kSessionTerm)});
    pairs.push_back({"COLORTERM", std::string(kSessionColorTerm)});
    pairs.push_back({"TERM_PROGRAM", std::string(kSessionTermProgram)});
    pairs.push_back({"TERM_PROGRAM_VERSION", std::string(kSessionTermProgramVersion)});

    std::vector<std::string> env;
    env.reserve(pairs.size());
    for (const EnvPair& pair : pairs) env.push_back(pair.name + "=" + pair.value);
    return env;
}

void scrub_own_environment() {
    std::vector<std::string> doomed;
    for (const EnvPair& pair : own_environment()) {
        // Names that are not valid UTF-8 are left set.
        if (is_valid_utf8(pair.name) && env_name_is_private(pair.name)) {
            doomed.push_back(pair.name);
        }
    }
    // Names are gathered first so unsetenv does not change environ while own_environment walks it.
    for (const std::string& name : doomed) ::unsetenv(name.c_str());
}

std::optional<std::string_view> first_env_value(std::span<const std::string> env,
                                                std::string_view name) {
    for (const std::string& entry : env) {
        std::string_view text = entry;
        // The '=' must directly follow the name, so RUX_SHELLX=... does not match RUX_SHELL; the
        // first match wins, unlike dedupe.
        if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=') {
            return text.substr(name.size() + 1);
        }
    }
    return std::nullopt;
}

std::string program_basename(std::string_view path) {
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

LoginShell choose_login_shell(std::span<const std::string> session_env,
                              std::optional<std::string> own_rux_shell_value,
                              std::optional<std::string> account_shell_value) {
    std::string shell;
    if (auto from_session = first_env_value(session_env, "RUX_SHELL");
        from_session && !from_session->empty()) {
        shell = *from_session;
    } else if (auto own = non_empty(std::move(own_rux_shell_value))) {
        shell = std::move(*own);
    } else if (auto account = non_empty(std::move(account_shell_value))) {
        shell = std::move(*account);
    } else {
        shell = kFallbackShell;
    }
    // "/bin/zsh" gives argv0 "-zsh"; the dash asks the shell to run as a login shell.
    std::string argv0 = "-" + program_basename(shell);
    return LoginShell{std::move(shell), {std::move(argv0)}};
}

LoginShell login_shell(std::span<const std::string> session_env) {
    return choose_login_shell(session_env, own_rux_shell(), account_shell());
}

}  // namespace dera
