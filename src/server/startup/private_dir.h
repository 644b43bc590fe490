// The folders and files beside the daemon's socket: their names, derived from the socket
// path, and the rule that keeps the folders holding them closed to other users.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace dera {

// The last component's extension replaced by `extension` ("dera.sock" -> "dera.lock"); a
// leading '.' does not start an extension, and a name without one gets '.' and
// `extension` appended. A path without a file name ("/", "", ending in "." or "..") is
// returned unchanged.
std::string replace_extension(std::string_view path, std::string_view extension);

// The lock file and the log file beside a socket.
inline std::string lock_path_for(std::string_view socket_path) {
    return replace_extension(socket_path, "lock");
}
inline std::string log_path_for(std::string_view socket_path) {
    return replace_extension(socket_path, "log");
}

// The folder that holds `path`: its parent, "." for a bare file name, none for "/" and "".
std::optional<std::string> parent_folder(std::string_view path);

// The socket's folder: its parent folder, or "." when the path has none.
inline std::string socket_folder(std::string_view socket_path) {
    return parent_folder(socket_path).value_or(".");
}

// Makes sure `path` is a folder of this process's real user with no group or other
// permission bits: a missing folder is made 0700 with its missing parents; a folder of the
// user's that is open to others is set to 0700, unless it carries the sticky bit (a shared
// folder such as /tmp, which is refused and left as it is). Anything else is refused with
// a text for the user. Symbolic links are not followed.
Result<void> ensure_private_dir(std::string_view path);

// `path` as a C string; a path holding a NUL byte is refused rather than cut short.
Result<std::string> c_path(std::string_view path);

}  // namespace dera
