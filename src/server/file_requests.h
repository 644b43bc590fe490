// The requests of files dropped into panes: FileBegin and FileData, answered with
// FileAck and FileDone on the calling connection.
#pragma once

#include "proto/message.h"

namespace dera {

struct Server;
struct Connection;

void handle_file_begin(Server& server, Connection& connection, const proto::FileBegin& request);
void handle_file_data(Connection& connection, const proto::FileData& request);

}  // namespace dera
