// The list of sizes a session's clients gave, and the rule by which the session's
// size follows them: the client that attached or typed last decides. The last entry
// of the list is the effective size.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "pty/spawn.h"

namespace dera {

struct ClientSize {
    uint64_t client_id = 0;  // identity only: the entry holds no reference
    uint32_t cell_w = 0;
    uint32_t cell_h = 0;
    uint16_t cols = 0;
    uint16_t rows = 0;

    PtySize size() const { return PtySize{cols, rows, cell_w, cell_h}; }
    bool operator==(const ClientSize&) const = default;
};

// Records a client's size. An attaching client, the deciding client and a client
// without an entry move to the end and decide: the size to apply is given back. Any
// other client only updates its entry for later (none is given back).
std::optional<PtySize> record_client_size(std::vector<ClientSize>& sizes, uint64_t client_id,
                                          PtySize size, bool attach);

// Removes a client's entry. When it was the deciding one and entries remain, the new
// last entry's size is given back to apply.
std::optional<PtySize> drop_client_size(std::vector<ClientSize>& sizes, uint64_t client_id);

// A typing client with an entry that is not last moves to the end: its size is given
// back to apply.
std::optional<PtySize> promote_client_size(std::vector<ClientSize>& sizes, uint64_t client_id);

}  // namespace dera
