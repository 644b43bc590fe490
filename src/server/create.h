// Starting a new session for a Create request: the program and its folder, the
// terminal, wake pipe and pseudo-terminal, the session record, its registration in the
// session map and its two threads. A Create with the key of a live session starts
// nothing and hands that session back.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "proto/message.h"
#include "pty/spawn.h"
#include "util/result.h"

namespace dera {

struct Server;
struct Session;
struct Connection;

// The search path when the session's environment has no PATH entry.
inline constexpr std::string_view kDefaultSearchPath = "/usr/bin:/bin:/usr/sbin:/sbin";
// The scrollback budget, in bytes, of a Create that asks for 0.
inline constexpr uint64_t kDefaultScrollback = 10'000'000;

// The program path for argv[0] `name`: `name` itself when it holds a '/', else the first
// executable "{dir}/{name}" on the session's PATH (`env`'s first "PATH=" entry; the
// default search path without one). Fails with "{name}: not found on PATH", or
// "invalid input parameter" for a candidate holding a NUL byte.
Result<std::string> find_program(std::string_view name, std::span<const std::string> env);

// The folder a Create asks for, with "~" and a leading "~/" expanded against `home`.
std::string wanted_folder(std::string_view cwd, std::string_view home);

// The folder the program starts in: the wanted folder when it exists, else `home`.
// With `create_missing`, a wanted folder that is missing is made first (with its
// parents); failing that gives "can't make {wanted}: {err}".
Result<std::string> working_folder(std::string_view cwd, bool create_missing,
                                   std::string_view home);

// The size a Create asks for, made usable: 0 cells become 1, cell pixels are capped.
PtySize create_size(const proto::Create& request);

// Puts a session into the map and starts its exit watcher ("dera-w{id}", unless the
// program has exited already) and its I/O thread ("dera-s{id}"). When a thread cannot be
// started the session leaves the map again and, with `kill_on_failure`, its program's
// process group is killed (and reaped when no watcher runs); without it nothing waits for
// the program, whose reaping is the caller's. The text is "couldn't start the session's
// threads: {err}".
Result<void> register_session_and_start_threads(const std::shared_ptr<Server>& server,
                                                const std::shared_ptr<Session>& session,
                                                bool kill_on_failure);

// The Create arm: queues Created {req, id, pid, existed} or Error {req, 3, text}.
void handle_create(const std::shared_ptr<Server>& server,
                   const std::shared_ptr<Connection>& connection, proto::Create request);

}  // namespace dera
