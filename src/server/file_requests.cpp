#include "server/file_requests.h"

#include "connection/connection.h"
#include "files/transfer.h"
#include "server/server.h"

namespace dera {

namespace {

// Queues an answer about a file; called with the connection's transfers mutex held, so
// the mark past a FileDone is there for the upgrade as soon as the file is done with.
TransferAnswer queue_answer(Connection& connection) {
    return [&connection](const proto::Message& message) {
        const uint64_t mark = client_queue_push(connection, message);
        if (std::holds_alternative<proto::FileDone>(message)) connection.file_done_mark = mark;
    };
}

}  // namespace

void handle_file_begin(Server& server, Connection& connection, const proto::FileBegin& request) {
    const DropPlace place{server.drop_folder, server.drop_counter};
    begin_transfer(connection.transfers, place, request.xfer, request.name, request.size,
                   queue_answer(connection));
}

void handle_file_data(Connection& connection, const proto::FileData& request) {
    receive_file_piece(connection.transfers, request.xfer, request.last, request.data,
                       queue_answer(connection));
}

}  // namespace dera
