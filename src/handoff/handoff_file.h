// The anonymous file that carries the handoff across the exec.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/fd.h"
#include "util/result.h"

namespace dera {

// A memory file "dera-handoff" (close-on-exec). Where memory files cannot be made (or
// with `force_fallback`), a file ".handoff-{pid}-{random in hex}" in the socket's folder:
// created new (never an existing file, never through a symbolic link), 0600,
// close-on-exec, and removed from the folder at once, so nothing is left behind.
// Fails with the open's error only.
Result<UniqueFd> make_handoff_file(std::string_view socket_path, uint64_t random,
                                   bool force_fallback = false);

// The folder that holds the socket: its path's parent, "." when it has none.
std::string socket_folder(std::string_view socket_path);

}  // namespace dera
