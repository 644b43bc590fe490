/*
 * Keeps a session's client sizes in one vector ordered so that the last entry decides. Each call
 * finds a client by id with a linear search. When the deciding client changes, that client's entry
 * moves to the end and the size to apply is returned.
 */
#include "session/client_sizes.h"

#include <algorithm>

namespace dera {

namespace {

std::vector<ClientSize>::iterator find_entry(std::vector<ClientSize>& sizes, uint64_t client_id) {
    return std::find_if(sizes.begin(), sizes.end(),
                        [client_id](const ClientSize& s) { return s.client_id == client_id; });
}

ClientSize entry_of(uint64_t client_id, PtySize size) {
    return ClientSize{client_id, size.cell_w, size.cell_h, size.cols, size.rows};
}

}  // namespace

std::optional<PtySize> record_client_size(std::vector<ClientSize>& sizes, uint64_t client_id,
                                          PtySize size, bool attach) {
    auto it = find_entry(sizes, client_id);
    if (it != sizes.end()) {
        const bool deciding = std::next(it) == sizes.end();
        // With [A, B] and B deciding: A resizing without attaching is updated in place and returns
        // nothing, while A attaching gives [B, A] and returns A's size.
        if (!attach && !deciding) {
            *it = entry_of(client_id, size);  // another client stays in charge
            return std::nullopt;
        }
        sizes.erase(it);
    }
    sizes.push_back(entry_of(client_id, size));
    return size;
}

std::optional<PtySize> drop_client_size(std::vector<ClientSize>& sizes, uint64_t client_id) {
    auto it = find_entry(sizes, client_id);
    if (it == sizes.end()) return std::nullopt;
    const bool deciding = std::next(it) == sizes.end();
    sizes.erase(it);
    // Dropping an entry that is not last changes nothing visible, and dropping the only entry
    // leaves no size to apply.
    if (!deciding || sizes.empty()) return std::nullopt;
    return sizes.back().size();
}

std::optional<PtySize> promote_client_size(std::vector<ClientSize>& sizes, uint64_t client_id) {
    auto it = find_entry(sizes, client_id);
    // An entry that is already last is already deciding, so nothing changes.
    if (it == sizes.end() || std::next(it) == sizes.end()) return std::nullopt;
    const ClientSize entry = *it;
    sizes.erase(it);
    sizes.push_back(entry);
    return entry.size();
}

}  // namespace dera
