#include "main/serve_command.h"

#include <fcntl.h>

#include <array>
#include <cstdlib>
#include <vector>

#include "main/usage.h"
#include "util/utf8.h"

extern char** environ;

namespace dera {
namespace {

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

const char* env_or_null(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// The variables of other terminals, multiplexers and the Orvane agent, which neither
// the daemon nor its sessions keep.
bool name_is_private(std::string_view name) {
    for (const auto known : kPrivateNames) {
        if (name == known) return true;
    }
    return name.starts_with("GHOSTTY_") || name.starts_with("WEZTERM_");
}

}  // namespace

void scrub_private_environment() {
    std::vector<std::string> doomed;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        if (is_valid_utf8(name) && name_is_private(name)) doomed.emplace_back(name);
    }
    for (const auto& name : doomed) ::unsetenv(name.c_str());
}

std::string replace_extension(std::string_view path, std::string_view extension) {
    std::string_view trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
    const size_t slash = trimmed.rfind('/');
    const size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view name = trimmed.substr(name_start);
    if (name.empty() || name == "." || name == "..") return std::string(path);

    const size_t dot = name.rfind('.');
    const std::string_view stem =
        dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
    std::string out(trimmed.substr(0, name_start));
    out += stem;
    out += '.';
    out += extension;
    return out;
}

std::optional<std::string> dropped_files_dir() {
    if (const char* dir = env_or_null("DERA_DROPPED_DIR")) return std::string(dir);
    if (const char* home = env_or_null("HOME")) {
        std::string path(home);
        if (path.back() != '/') path += '/';
        return path + ".cache/rux/dropped";
    }
    return std::nullopt;
}

ServeConfig build_serve_config(const CliOptions& options, std::optional<std::string> dropped_dir) {
    ServeConfig config;
    config.socket_path = options.socket;
    config.dropped_dir = std::move(dropped_dir);
    if (options.idle_exit)
        config.idle_exit = saturating_nanos(*options.idle_exit);
    else
        config.idle_exit.reset();
    config.output_limit = ServeConfig::kOutputLimit;
    config.input_limit = ServeConfig::kInputLimit;
    config.compress = options.compress;
    return config;
}

ServeEntries daemon_entries() {
    return ServeEntries{
        [](std::string_view log_path) { return daemonize(log_path); },
        [](const ServeConfig& config, int ready_fd, bool resume, int handoff_fd) {
            return serve(config, ready_fd, resume, handoff_fd);
        },
    };
}

void run_serve(const CliOptions& options, const ServeEntries& entries) {
    scrub_private_environment();

    int ready_fd = -1;
    bool detached = false;
    if (options.ready_fd) {
        ready_fd = *options.ready_fd;
        (void)::fcntl(ready_fd, F_SETFD, FD_CLOEXEC);
        detached = true;
    } else if (options.daemon) {
        auto fd = entries.daemonize(replace_extension(options.socket, "log"));
        if (!fd) fail_io(fd.error());
        ready_fd = fd->release();
        detached = true;
    }

    const ServeConfig config = build_serve_config(options, dropped_files_dir());
    const Error error =
        entries.serve(config, ready_fd, options.resume.has_value(), options.resume.value_or(-1));
    if (detached && is_address_in_use(error)) std::exit(1);
    fail_io(error);
}

}  // namespace dera
