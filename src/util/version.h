// This executable's version string: "0.1.0+" and the build suffix fixed at build time.
// It lives in a translation unit of its own, so that a second executable of another
// version can be linked from the same objects (the upgrade's tests need one).
#pragma once

namespace dera {

const char* version_string();

}  // namespace dera
