/*
 * Connects to the daemon's Unix socket, refuses a peer of another user, runs the Hello/Welcome
 * handshake and reads length-prefixed frames under deadlines. Received bytes collect in
 * Client::recv_buf; recv_reply first tries take_buffered_frame and reads more only when no whole
 * frame is there. request_and_wait sends one request, then calls recv_reply repeatedly under one
 * deadline, skipping messages until its test accepts one. The socket is read through `reader` and
 * written through its duplicate `writer`.
 */
#include "client/client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "proto/frame.h"
#include "proto/message_render.h"
#include "proto/protocol_version.h"
#include "util/helpers.h"

namespace dera {
namespace {

using Clock = std::chrono::steady_clock;

// The time connect_to_daemon gives the daemon to answer the Hello.
constexpr auto kHandshakeTime = std::chrono::seconds(5);
// Size of the stack buffer recv_reply reads into on each pass.
constexpr size_t kReadPiece = 65'536;

// The poll time-out for `remaining`: whole milliseconds, at least 1, at most INT_MAX.
int poll_millis(Clock::duration remaining) {
    // Truncates toward zero, so 400 µs becomes 0 and is raised to 1. That makes poll wait briefly
    // instead of returning at once.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count();
    if (ms > INT_MAX) return INT_MAX;
    return ms < 1 ? 1 : static_cast<int>(ms);
}

// A complete frame at the front of the buffer, decoded and removed; nothing when
// the buffer does not hold one yet.
std::optional<Result<proto::Message>> take_buffered_frame(std::vector<uint8_t>& buf) {
    if (buf.size() < proto::kFrameHeaderSize) return std::nullopt;
    // The length is little-endian in the first four bytes; bytes 05 00 00 00 give 5. It counts the
    // type byte plus the body.
    const uint32_t length = static_cast<uint32_t>(buf[0]) | static_cast<uint32_t>(buf[1]) << 8 |
                            static_cast<uint32_t>(buf[2]) << 16 |
                            static_cast<uint32_t>(buf[3]) << 24;
    // A zero length leaves no type byte. The error is returned without erasing anything, so the
    // same bytes stay in the buffer.
    if (length == 0 || length > proto::kMaxFrameLength) {
        return Result<proto::Message>(Error::invalid_data("bad frame"));
    }
    // Length 5 needs kFrameHeaderSize + 5 bytes: the type byte at kFrameHeaderSize, then 4 body
    // bytes.
    const size_t total = proto::kFrameHeaderSize + length;
    if (buf.size() < total) return std::nullopt;
    auto message = proto::decode_message(
        buf[proto::kFrameHeaderSize],
        std::span<const uint8_t>(buf.data() + proto::kFrameHeaderSize + 1, length - 1));
    // The frame is erased even when decoding failed, so a bad message is dropped and the next
    // frame can be read.
    buf.erase(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(total));
    return message;
}

}  // namespace

Result<UniqueFd> connect_checked(std::string_view path, bool* permission_denied) {
    if (permission_denied != nullptr) *permission_denied = false;
    auto socket = connect_unix_stream(path);
    if (!socket) {
        const int code = socket.error().os_code();
        // Only EACCES or EPERM set the flag; any other connect failure leaves it false.
        if (permission_denied != nullptr) *permission_denied = code == EACCES || code == EPERM;
        return std::move(socket).error();
    }
    ucred peer{};
    socklen_t len = sizeof peer;
    // SO_PEERCRED reports the credentials of the process at the other end. Its uid is compared
    // with this process's effective uid.
    if (::getsockopt(socket->get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
        return Error::last_os();
    }
    const uid_t own = ::geteuid();
    if (peer.uid != own) {
        if (permission_denied != nullptr) *permission_denied = true;
        return Error(ErrorKind::Other, std::string(path) + " is another user's (uid " +
                                           std::to_string(peer.uid) + ", not " +
                                           std::to_string(own) + "); not connecting");
    }
    return std::move(socket).value();
}

Result<Client> connect_to_daemon(std::string_view path) {
    auto socket = connect_checked(path);
    if (!socket) return std::move(socket).error();

    Client client;
    client.reader = std::move(socket).value();
    // F_DUPFD_CLOEXEC with a floor of 3 gives the lowest free descriptor from 3 up, marked
    // close-on-exec. It never lands on 0, 1 or 2.
    client.writer.reset(::fcntl(client.reader.get(), F_DUPFD_CLOEXEC, 3));
    if (!client.writer) return Error::last_os();

    if (auto sent = send_message(client, proto::Hello{kProtocolVersion, std::string(kClientName)});
        !sent) {
        return std::move(sent).error();
    }
    // The Hello is already sent; the first frame back must be the Welcome.
    auto reply = recv_reply(client, kHandshakeTime);
    if (!reply) return std::move(reply).error();
    // Nothing within the time, or a message other than Welcome or Error, falls through. The error
    // then renders what came, or that nothing did.
    if (reply->has_value()) {
        if (std::holds_alternative<proto::Welcome>(**reply)) {
            client.welcome = std::move(**reply);
            return client;
        }
        if (const auto* refusal = std::get_if<proto::Error>(&**reply)) {
            return Error::other(refusal->message);
        }
    }
    return Error::other("expected WELCOME, got " + proto::render_optional_message(*reply));
}

Result<void> send_message(Client& client, const proto::Message& message) {
    return send_all(client.writer.get(), proto::encode_message(message));
}

Result<std::optional<proto::Message>> recv_reply(Client& client, std::chrono::nanoseconds allowed) {
    // The deadline is fixed once, so every poll in the loop draws on the same allowance.
    const auto deadline = Clock::now() + allowed;
    uint8_t piece[kReadPiece];
    for (;;) {
        // The buffer is checked before the clock, so a frame already received is returned even
        // after the deadline.
        if (auto frame = take_buffered_frame(client.recv_buf)) {
            if (!*frame) return std::move(*frame).error();
            return std::optional<proto::Message>(std::move(*frame).value());
        }
        for (;;) {
            const auto now = Clock::now();
            // Running out of time is an empty optional, not an error.
            if (now >= deadline) return std::optional<proto::Message>();
            pollfd pfd{client.reader.get(), POLLIN, 0};
            const int ready = ::poll(&pfd, 1, poll_millis(deadline - now));
            if (ready < 0) {
                if (errno == EINTR) continue;
                return Error::last_os();
            }
            // A poll that timed out loops back to the deadline check above.
            if (ready == 0) continue;
            const ssize_t n = ::read(client.reader.get(), piece, sizeof piece);
            if (n < 0) {
                if (errno == EINTR) continue;
                return Error::last_os();
            }
            // End of file becomes UnexpectedEof. connection_dropped in upgrade_request.cpp takes
            // that as the upgrade going ahead.
            if (n == 0) return Error(ErrorKind::UnexpectedEof, "dera closed the connection");
            client.recv_buf.insert(client.recv_buf.end(), piece, piece + n);
            // Back to the outer loop to try to cut a frame. A read holding only part of one leads
            // to another poll under the same deadline.
            break;
        }
    }
}

Result<void> request_and_wait(Client& client, const proto::Message& request, uint32_t req,
                              std::chrono::nanoseconds limit, std::string_view awaited,
                              const ReplyTest& take) {
    if (auto sent = send_message(client, request); !sent) return sent;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto now = Clock::now();
        // Clamped at zero, so after the deadline recv_reply still returns a buffered frame, or
        // else nothing at once.
        const auto remaining = now < deadline ? deadline - now : Clock::duration::zero();
        auto reply = recv_reply(client, remaining);
        if (!reply) return std::move(reply).error();
        if (!reply->has_value()) {
            return Error::other("timed out waiting for " + std::string(awaited));
        }
        proto::Message& message = **reply;
        // An Error for another req does not end the wait; it goes to `take` like any other
        // message.
        if (const auto* error = std::get_if<proto::Error>(&message); error && error->req == req) {
            return Error::other(error->message);
        }
        if (take(message)) return {};
    }
}

}  // namespace dera
