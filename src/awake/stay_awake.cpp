#include "awake/stay_awake.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "alert/white_space.h"
#include "util/fd.h"
#include "util/utf8.h"

namespace dera {

StayAwake parse_stay_awake(std::string_view text) {
    const std::string_view value = trim_white_space(text);
    if (value == "off") return StayAwake::Off;
    if (value == "always") return StayAwake::Always;
    return StayAwake::Auto;
}

StayAwake read_stay_awake(const std::filesystem::path& file) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return StayAwake::Auto;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return StayAwake::Auto;
    if (st.st_size > static_cast<off_t>(kMaxStayAwakeBytes)) return StayAwake::Auto;

    // One byte more than allowed shows a file that grew after fstat.
    std::string text(kMaxStayAwakeBytes + 1, '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return StayAwake::Auto;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got > kMaxStayAwakeBytes) return StayAwake::Auto;
    text.resize(got);
    if (!is_valid_utf8(text)) return StayAwake::Auto;
    return parse_stay_awake(text);
}

}  // namespace dera
