#include <cstdio>
#include <cstring>

#include "proto/protocol_version.h"

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "version") == 0) {
        std::printf("dera %s (protocol %u)\n", DERA_VERSION_STRING,
                    static_cast<unsigned>(dera::kProtocolVersion));
        return 0;
    }
    std::fprintf(stderr, "usage: dera version\n");
    return 2;
}
