// Notepads: every session carries two parts of data with revision numbers that clients
// watch and update. A watcher gets both parts at once and every later change; an update
// names the revision it is based on, and one based on an outdated revision gets the
// current part back instead, so that the client can merge and try again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "proto/message.h"

namespace dera {

struct Server;
struct Connection;

// A notepad has parts 0 and 1, each of at most 4 MiB.
inline constexpr uint8_t kNotepadParts = 2;
inline constexpr size_t kNotepadPartMaxBytes = 4u << 20;

// NotepadWatch: the connection becomes a watcher of the session's notepad (once, at the
// end of the list) and gets both parts. Nothing for a session that is gone or ended.
void handle_notepad_watch(Server& server, const std::shared_ptr<Connection>& connection,
                          const proto::NotepadWatch& request);

// NotepadPut: a part takes the data when `base` is its revision, which then grows by
// one, and every watcher and the sender get the new part once; otherwise the sender
// gets the current part. Error code 8 for a part above 1 or more than 4 MiB of data.
void handle_notepad_put(Server& server, const std::shared_ptr<Connection>& connection,
                        proto::NotepadPut request);

}  // namespace dera
