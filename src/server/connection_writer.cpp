#include "server/connection_writer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "server/server.h"
#include "session/session.h"
#include "util/helpers.h"

namespace dera {

namespace {

// Replaces the output a stale client lost with a fresh snapshot of the session, or
// forgets the mark when the session is gone or the client no longer attached.
void send_stale_snapshot(Server& server, const std::shared_ptr<Connection>& connection,
                         uint32_t session_id) {
    std::shared_ptr<Session> session = find_session(server, session_id);
    if (!session) {
        clear_stale(*connection, session_id);
        return;
    }
    std::lock_guard lock(session->mutex);
    auto& clients = session->clients;
    if (std::find(clients.begin(), clients.end(), connection) == clients.end()) {
        clear_stale(*connection, session_id);
        return;
    }
    auto frames = snapshot_frames(*session);
    if (frames) {
        queue_snapshot_frames(*connection, session_id, *frames);
        return;
    }
    // The session's pump sends the snapshot once one can be made.
    std::erase(clients, connection);
    session->attach_pending.push_back(connection);
    clear_stale(*connection, session_id);
}

}  // namespace

namespace {

// Where a send of a batch stands: the first frame not wholly sent and how much of it
// is.
struct SendProgress {
    size_t next = 0;
    size_t offset = 0;
};

// Sends the frames from `at` on with gathering sends. Blocking (`wait`): until every
// byte is out, waiting for room when a send times out. Not blocking: until the
// socket takes no more. An error only for a failed send.
Result<void> send_frames_from(int socket, std::span<const proto::SharedFrame> frames,
                              SendProgress& at, bool wait) {
    constexpr size_t kMaxPieces = 64;
    std::array<iovec, kMaxPieces> pieces{};
    const int flags = MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT);
    while (at.next < frames.size()) {
        size_t count = 0;
        for (size_t i = at.next; i < frames.size() && count < kMaxPieces; ++i, ++count) {
            const size_t skip = i == at.next ? at.offset : 0;
            pieces[count].iov_base = const_cast<uint8_t*>(frames[i].data() + skip);
            pieces[count].iov_len = frames[i].size() - skip;
        }
        msghdr message{};
        message.msg_iov = pieces.data();
        message.msg_iovlen = count;
        const ssize_t n = ::sendmsg(socket, &message, flags);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!wait) return {};
                // a socket with a send timeout: wait for room
                pollfd room{socket, POLLOUT, 0};
                if (::poll(&room, 1, -1) >= 0 || errno == EINTR) continue;
            }
            return Error::last_os();
        }
        if (n == 0) return Error(ErrorKind::WriteZero, "failed to write whole buffer");
        auto left = static_cast<size_t>(n);
        while (left > 0) {
            const size_t rest = frames[at.next].size() - at.offset;
            if (left < rest) {
                at.offset += left;
                break;
            }
            left -= rest;
            ++at.next;
            at.offset = 0;
        }
    }
    return {};
}

// A connection whose send fails is over: the socket is shut down (the reader's next
// read fails and it ends the connection) and the queue closed.
void end_on_failed_send(Connection& connection, int socket) {
    ::shutdown(socket, SHUT_RDWR);
    close_send_queue(connection);
}

}  // namespace

Result<void> send_frames(int socket, std::span<const proto::SharedFrame> frames) {
    SendProgress at;
    return send_frames_from(socket, frames, at, true);
}

bool send_queued_now(Connection& connection, int socket) {
    std::vector<proto::SharedFrame> batch;
    for (int round = 0; round < kReaderSendBatches; ++round) {
        switch (take_batch_if_idle(connection, batch)) {
            case BatchTaken::Closed:
                return false;
            case BatchTaken::None:
                return true;
            case BatchTaken::Taken:
                break;
        }
        SendProgress at;
        if (!send_frames_from(socket, batch, at, false)) {
            end_on_failed_send(connection, socket);
            return false;
        }
        if (at.next < batch.size()) {
            end_batch_send(connection, std::span(batch).subspan(at.next), at.offset);
            return true;
        }
        end_batch_send(connection);
    }
    return true;
}

void client_writer_loop(std::shared_ptr<Server> server, std::shared_ptr<Connection> connection,
                        UniqueFd socket) {
    std::vector<proto::SharedFrame> batch;
    for (;;) {
        WriterPass pass = take_writer_pass(*connection, batch);
        if (pass.closed) break;

        if (!batch.empty()) {
            if (!send_frames(socket.get(), batch)) {
                end_on_failed_send(*connection, socket.get());
                break;
            }
            batch.clear();  // the frames go now, not when the next batch is taken
            end_batch_send(*connection);
        }

        for (uint32_t session_id : pass.stale_sessions) {
            send_stale_snapshot(*server, connection, session_id);
        }
    }
    // The reader's next read fails and it ends the connection.
    ::shutdown(socket.get(), SHUT_RDWR);
}

}  // namespace dera
