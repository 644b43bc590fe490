/*
 * Makes the file that holds the handoff, a memory file where possible. Otherwise it makes a new
 * 0600 file in the socket's folder and unlinks it at once, so only the descriptor keeps it.
 */
#include "handoff/handoff_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

namespace dera {

// "/run/d.sock" gives "/run", "/d.sock" gives "/" and "d.sock" gives ".".
std::string socket_folder(std::string_view socket_path) {
    const size_t slash = socket_path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return std::string(socket_path.substr(0, slash));
}

Result<UniqueFd> make_handoff_file(std::string_view socket_path, uint64_t random,
                                   bool force_fallback) {
    if (!force_fallback) {
        UniqueFd memory(::memfd_create("dera-handoff", MFD_CLOEXEC));
        if (memory) return memory;
    }
    char name[64];
    std::snprintf(name, sizeof name, ".handoff-%d-%llx", static_cast<int>(::getpid()),
                  static_cast<unsigned long long>(random));
    const std::string path = socket_folder(socket_path) + "/" + name;
    UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return Error::last_os();
    (void)::unlink(path.c_str());
    return file;
}

}  // namespace dera
