// A stand-in for `dera serve` while the command line does not start the daemon: it takes
// `serve --socket PATH [--idle-exit SECS|never] [--ready-fd FD] [--no-compress]` and
// calls the daemon's `serve` with the configuration the command line would build.
#include <fcntl.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/serve.h"
#include "server/startup/session_env.h"

int main(int argc, char** argv) {
    dera::ServeConfig config;
    int ready_fd = -1;
    if (argc < 2 || std::string_view(argv[1]) != "serve") {
        std::fprintf(stderr,
                     "usage: %s serve --socket PATH [--idle-exit SECS|never] "
                     "[--ready-fd FD] [--no-compress]\n",
                     argv[0]);
        return 2;
    }
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--socket" && has_value) {
            config.socket_path = argv[++i];
        } else if (arg == "--idle-exit" && has_value) {
            const std::string_view value = argv[++i];
            if (value == "never") {
                config.idle_exit.reset();
            } else {
                const double secs = std::strtod(argv[i], nullptr);
                config.idle_exit = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::duration<double>(secs));
            }
        } else if (arg == "--ready-fd" && has_value) {
            ready_fd = std::atoi(argv[++i]);
            ::fcntl(ready_fd, F_SETFD, FD_CLOEXEC);
        } else if (arg == "--no-compress") {
            config.compress = false;
        } else {
            std::fprintf(stderr, "dera: unknown argument %s\n", argv[i]);
            return 1;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    dera::scrub_own_environment();
    const dera::Error error = dera::serve(std::move(config), ready_fd, false, -1);
    std::fprintf(stderr, "dera: %s\n", error.text().c_str());
    return 1;
}
