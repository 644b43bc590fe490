/*
 * Returns the build-time DERA_VERSION_STRING; compiling fails when the build leaves it undefined.
 */
#include "util/version.h"

#ifndef DERA_VERSION_STRING
#error "DERA_VERSION_STRING must be defined"
#endif

namespace dera {

const char* version_string() {
    return DERA_VERSION_STRING;
}

}  // namespace dera
