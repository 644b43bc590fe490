/*
 * Builds the requests behind `ls`, `show`, `kill` and `detach` on a Client, and formats one `ls`
 * line per session. Listing and snapshot fetching take a fresh req and run request_and_wait with a
 * lambda that fills a local result captured by reference. Kill and detach only send. Columns are
 * padded by counting characters rather than bytes.
 */
#include "client/session_requests.h"

#include <cstdio>

#include "util/helpers.h"
#include "util/utf8.h"

namespace dera {
namespace {

// Counts every byte that is_utf8_continuation does not flag, so a multi-byte character adds one to
// the width.
size_t count_chars(std::string_view utf8) {
    size_t n = 0;
    for (const char c : utf8) {
        if (!is_utf8_continuation(c)) ++n;
    }
    return n;
}

// `text` padded with spaces to at least `width` characters.
std::string pad_right(std::string text, size_t width) {
    const size_t n = count_chars(text);
    // Text already at or past `width` is returned whole, never cut.
    if (n < width) text.append(width - n, ' ');
    return text;
}
std::string pad_left(const std::string& text, size_t width) {
    const size_t n = count_chars(text);
    // "12" at width 4 becomes "  12".
    return n < width ? std::string(width - n, ' ') + text : text;
}

// The program column: the foreground program, else the command line, else nothing.
std::string program_text(const proto::SessionInfo& session) {
    if (!session.program.empty()) return session.program;
    // The arguments are joined with single spaces; an empty argv gives an empty column.
    std::string joined;
    for (const auto& arg : session.argv) {
        if (!joined.empty()) joined += ' ';
        joined += arg;
    }
    return joined;
}

}  // namespace

Result<std::vector<proto::SessionInfo>> list_sessions(Client& client) {
    const uint32_t req = client.take_req();
    std::vector<proto::SessionInfo> sessions;
    auto done = request_and_wait(client, proto::List{req}, req, kRequestTime, "a reply",
                                 [&](proto::Message& message) {
                                     auto* reply = std::get_if<proto::Sessions>(&message);
                                     // Sessions replies with another req are skipped, as are all
                                     // other messages.
                                     if (reply == nullptr || reply->req != req) return false;
                                     sessions = std::move(reply->sessions);
                                     return true;
                                 });
    if (!done) return std::move(done).error();
    return sessions;
}

Result<std::vector<uint8_t>> fetch_snapshot_bytes(Client& client, uint32_t id) {
    const uint32_t req = client.take_req();
    std::vector<uint8_t> snapshot;
    auto done = request_and_wait(client, proto::Attach{req, id, 0, 0, 0, 0}, req, kRequestTime,
                                 "a reply", [&](proto::Message& message) {
                                     auto* chunk = std::get_if<proto::Snapshot>(&message);
                                     // Chunks are matched by session id, not by req.
                                     if (chunk == nullptr || chunk->id != id) return false;
                                     // A chunk marked first discards what was gathered, so a
                                     // restarted snapshot replaces the earlier bytes. The wait
                                     // ends at the chunk marked last.
                                     if (chunk->first) snapshot.clear();
                                     snapshot.insert(snapshot.end(), chunk->chunk.begin(),
                                                     chunk->chunk.end());
                                     return chunk->last;
                                 });
    if (!done) return std::move(done).error();
    return snapshot;
}

Result<void> send_kill(Client& client, uint32_t id, int32_t signal) {
    return send_message(client, proto::Kill{id, signal});
}

Result<void> send_detach(Client& client, uint32_t id) {
    return send_message(client, proto::Detach{id});
}

std::string session_link(uint64_t instance, uint32_t id) {
    char hex[17];
    // Lowercase hex without leading zeros: 255 gives "ff". 17 bytes hold 16 digits plus the NUL.
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(instance));
    return "rux://session?host=" + hostname() + "&daemon=" + hex + "&id=" + std::to_string(id);
}

std::string format_session_line(const proto::SessionInfo& s) {
    char memory[64];
    // Bytes shown as MiB with one decimal: 3,145,728 gives "3.0".
    std::snprintf(memory, sizeof memory, "%.1f",
                  static_cast<double>(s.memory) * (1.0 / 1'048'576.0));
    std::string line = pad_left(std::to_string(s.id), 4);
    line += "  pid " + pad_right(std::to_string(s.pid), 7);
    // For 80 columns and 24 rows this adds " 80x24  ", the rows padded to 4.
    line += ' ' + std::to_string(s.cols) + 'x' + pad_right(std::to_string(s.rows), 4);
    line += ' ' + pad_right(std::to_string(s.clients), 2);
    line += " client(s) " + pad_left(memory, 7) + " MB  ";
    line += pad_right(program_text(s), 12);
    // The cwd and title are not padded and end the line.
    line += ' ' + s.cwd + "  " + s.title;
    if (!s.key.empty()) line += "  [" + s.key + "]";
    return line;
}

}  // namespace dera
