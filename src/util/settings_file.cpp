/*
 * Locates the stay-awake settings file from the environment and reads a settings file without
 * blocking. The reader opens without waiting, rejects anything that is not a regular file or is
 * over 64 KiB, then reads to end of file. It checks the size limit both before reading and as
 * bytes arrive.
 */
#include "util/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/fd.h"

namespace dera {

namespace fs = std::filesystem;

namespace {

// A settings file larger than this is not read.
constexpr size_t kMaxSettingsFile = 64 * 1024;
constexpr std::string_view kStayAwakeFile = "rux/stay-awake";

// An environment variable's value, empty when it is unset.
std::string_view env_value(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string_view(value) : std::string_view();
}

}  // namespace

fs::path config_file_path() {
    const std::string_view xdg = env_value("XDG_CONFIG_HOME");
    // With XDG_CONFIG_HOME unset and HOME=/home/u, the result is /home/u/.config/rux/stay-awake.
    const fs::path folder = xdg.empty() ? fs::path(env_value("HOME")) / ".config" : fs::path(xdg);
    return folder / kStayAwakeFile;
}

std::optional<std::string> read_settings_file(const fs::path& file) {
    // O_NONBLOCK makes open return at once even on a FIFO with no writer, so fstat can then reject
    // it.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // The size fstat reports is checked first; the check during the loop covers a file that grows
    // while it is being read.
    if (static_cast<uint64_t>(st.st_size) > kMaxSettingsFile) return std::nullopt;
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) return text;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > kMaxSettingsFile) return std::nullopt;  // it grew meanwhile
    }
}

}  // namespace dera
