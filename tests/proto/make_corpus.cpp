// Writes one encoded frame of every variant into the folder given as the argument:
// the seed corpus of the protocol fuzzer.
#include <cstdio>
#include <fstream>
#include <string>

#include "proto/message.h"
#include "samples.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    for (const auto& message : dera::proto::testing::sample_messages()) {
        const auto frame = dera::proto::encode_message(message);
        const std::string path = dir + "/" + std::to_string(dera::proto::wire_type(message));
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(frame.data()),
                  static_cast<std::streamsize>(frame.size()));
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
