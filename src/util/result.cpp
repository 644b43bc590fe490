#include "util/result.h"

#include <cstring>

namespace dera {

Error Error::os(int code) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = strerror_r(code, buf, sizeof buf);
    Error e(ErrorKind::Os, std::string(text) + " (os error " + std::to_string(code) + ")");
    e.os_code_ = code;
    return e;
}

}  // namespace dera
