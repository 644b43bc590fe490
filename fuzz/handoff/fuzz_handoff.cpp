// Arbitrary bytes as a handoff file: the reader either refuses them with a text or gives
// a handoff that writes back to a file which reads back to the same handoff.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "handoff/handoff_format.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto read = dera::parse_handoff(std::span<const uint8_t>(data, size));
    if (!read) {
        check(!read.error().text().empty());
        return 0;
    }
    check(read->byte_count == size);
    auto written = dera::write_handoff(*read);
    check(written.ok());
    auto again = dera::parse_handoff(*written);
    check(again.ok());
    dera::Handoff want = std::move(read).value();
    want.byte_count = written->size();
    check(*again == want);
    return 0;
}
