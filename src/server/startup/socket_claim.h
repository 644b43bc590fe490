// Claiming the socket on a fresh start: the private folder, the lock that lets one daemon
// at most serve a socket path, the removal of a socket left by a dead daemon, and the new
// listening socket.
#pragma once

#include <string>
#include <string_view>

#include "util/fd.h"
#include "util/result.h"

namespace dera {

// What a fresh start holds for its whole life: the listening socket and the locked lock file.
struct ClaimedSocket {
    UniqueFd listener;
    UniqueFd lock;
};

// The folder made private, the lock file locked, a stale socket removed, the socket bound,
// listening and set to 0600 -- in that order. On failure everything opened so far is closed.
Result<ClaimedSocket> claim_socket(std::string_view socket_path);

// Opens (creating it 0600, never truncating, never following a symbolic link) and locks
// the lock file; another daemon holding the lock gives "another ruxd is running on
// {socket_path}", which `is_lock_held_error` recognises.
Result<UniqueFd> lock_socket_path(std::string_view lock_path, std::string_view socket_path);
bool is_lock_held_error(const Error& error);

// Removes the socket of a daemon that died. Nothing at the path is fine; anything there that
// is not a socket (a user's file, a folder, a link) is left alone and ends the start.
Result<void> remove_stale_socket(std::string_view socket_path);

// A close-on-exec Unix stream socket bound at `socket_path`, listening with the largest
// backlog the system allows, its file set to 0600.
Result<UniqueFd> bind_listener(std::string_view socket_path);

}  // namespace dera
