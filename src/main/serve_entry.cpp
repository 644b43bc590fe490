// The daemon is not part of this executable yet: both entries refuse plainly.
#include "main/serve_entry.h"

#include <cerrno>

namespace dera {
namespace {

Error not_built() {
    return Error::other("serve is not built yet");
}

}  // namespace

Result<UniqueFd> daemonize(std::string_view /*log_path*/) {
    return not_built();
}

Error serve(const ServeConfig& /*config*/, int /*ready_fd*/, bool /*resume*/, int /*handoff_fd*/) {
    return not_built();
}

bool is_address_in_use(const Error& error) {
    return error.kind() == ErrorKind::Os && error.os_code() == EADDRINUSE;
}

}  // namespace dera
