// One message of every variant with every field set to something other than its
// default, shared by the tests and the fuzzer's seed-corpus generator.
#pragma once

#include <vector>

#include "proto/message.h"

namespace dera::proto::testing {

// Builds a fresh vector on each call, with one message of each of the 29 variants in the same
// order as the variant's alternatives. make_corpus names each file by wire type, so one message
// per variant gives each file its own name.
inline std::vector<Message> sample_messages() {
    // This record sets every field, including exited, a multi-byte UTF-8 title, an empty argv
    // element and memory of 2^33, which needs more than 32 bits; the default SessionInfo beside it
    // in Sessions gives the smallest record too.
    SessionInfo full{.id = 3,
                     .pid = 4242,
                     .cols = 120,
                     .rows = 40,
                     .created = 1'797'160'935,
                     .clients = 2,
                     .exited = true,
                     .status = 256,
                     .title = "vim ~/notes \xE2\x9C\x93",
                     .cwd = "/home/u/src",
                     .program = "vim",
                     .argv = {"vim", "", "notes.md"},
                     .memory = 1ull << 33,
                     .compressed_pages = 17,
                     .key = "pane-7"};
    // Several values sit at the top of their width: Ping's req of 0xFFFFFFFF, Attach's cols of
    // 0xFFFF and Notepad's rev of all ones. Others test sign and byte order: Kill's signal of -9,
    // Welcome's instance with eight distinct bytes, Create's flags of 0x81 with the high bit set,
    // and Snapshot with first and last differing.
    return {
        Hello{.proto = 0, .client = "dera-cli"},
        Welcome{.proto = 0,
                .version = "0.1.0+abc",
                .pid = 1234,
                .os = "linux",
                .host = "box",
                .home = "/home/u",
                .instance = 0xFEDC'BA98'7654'3210ull,
                .caps = 7},
        Error{.req = 9, .code = 4, .message = "dera speaks protocol 0, not 1"},
        Ping{.req = 0xFFFF'FFFFu},
        Pong{.req = 77},
        List{.req = 5},
        Sessions{.req = 6, .sessions = {full, SessionInfo{}}},
        Create{.req = 1,
               .cols = 80,
               .rows = 24,
               .cell_w = 9,
               .cell_h = 18,
               .scrollback = 10'000'000,
               .cwd = "/tmp",
               .argv = {"bash", "-l"},
               .env = {"A=1", "B=caf\xC3\xA9"},
               .key = "k",
               .input = {'l', 's', '\r'},
               .flags = 0x81},
        Created{.req = 1, .id = 2, .pid = 3, .existed = true},
        Attach{.req = 2, .id = 3, .cols = 0xFFFF, .rows = 1, .cell_w = 10, .cell_h = 20},
        Snapshot{.id = 3, .first = true, .last = false, .chunk = {0x1B, '[', 'H', 0}},
        Detach{.id = 3},
        Input{.id = 3, .data = {0, 1, 0xFF}},
        Resize{.id = 3, .cols = 100, .rows = 30, .cell_w = 8, .cell_h = 16},
        Kill{.id = 3, .signal = -9},
        Colors{.id = 3, .dark = true, .rgb = std::vector<uint8_t>(57, 0xAB)},
        Upgrade{.req = 11, .path = "/usr/local/bin/dera"},
        Looking{.id = 3, .secs = 30},
        NotepadWatch{.id = 3},
        NotepadPut{.id = 3, .part = 1, .base = 41, .data = {'h', 'i'}},
        FileBegin{.xfer = 8, .name = "report.pdf", .size = 1ull << 40},
        FileData{.xfer = 8, .last = 2, .data = {1, 2, 3}},
        Output{.id = 3, .data = {'o', 'k', '\n'}},
        Exited{.id = 3, .status = -1},
        Info{.id = 3, .title = "t", .cwd = "/", .program = "claude", .busy = true, .sandbox = true},
        Resized{.id = 3, .cols = 132, .rows = 50, .cell_w = 7, .cell_h = 14},
        Notepad{.id = 3, .part = 2, .rev = 0xFFFF'FFFF'FFFF'FFFFull, .data = {9}},
        FileAck{.xfer = 8, .got = 65536},
        FileDone{.xfer = 8, .ok = true, .text = "/home/u/.cache/rux/dropped/x/report.pdf"},
    };
}

}  // namespace dera::proto::testing
