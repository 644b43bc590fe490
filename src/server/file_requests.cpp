#include "server/file_requests.h"

#include "connection/connection.h"
#include "files/transfer.h"
#include "server/server.h"

namespace dera {

void handle_file_begin(Server& server, Connection& connection, const proto::FileBegin& request) {
    const DropPlace place{server.drop_folder, server.drop_counter};
    client_queue_push(connection, begin_transfer(connection.transfers, place, request.xfer,
                                                 request.name, request.size));
}

void handle_file_data(Connection& connection, const proto::FileData& request) {
    if (auto answer =
            receive_file_piece(connection.transfers, request.xfer, request.last, request.data)) {
        client_queue_push(connection, *answer);
    }
}

}  // namespace dera
