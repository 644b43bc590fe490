#include "server/stray_reaper.h"

#include <sys/wait.h>

#include <cerrno>
#include <mutex>

#include "server/server.h"
#include "util/thread.h"

namespace dera {

void reap_stray(Server& server, int32_t pid) {
    // 0 and negative numbers would wait for any child or a whole process group, taking
    // the exits of live sessions away from their watchers.
    if (pid > 0) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    std::lock_guard lock(server.strays_mutex);
    server.strays.erase(pid);
}

Result<void> start_stray_reaper(std::shared_ptr<Server> server, int32_t pid) {
    {
        std::lock_guard lock(server->strays_mutex);
        server->strays.insert(pid);
    }
    return spawn_detached("dera-stray", kStack64K,
                          [server = std::move(server), pid] { reap_stray(*server, pid); });
}

}  // namespace dera
