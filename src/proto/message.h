// The protocol's messages: one struct per variant, fields in wire order, and their
// encoder and decoder. The readable rendering is in message_render.h, the frames built
// once and shared among connections in shared_frame.h.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "proto/protocol_version.h"
#include "util/result.h"

namespace dera::proto {

// One session in a Sessions reply. At least 63 bytes on the wire.
struct SessionInfo {
    uint32_t id = 0;
    uint32_t pid = 0;
    uint16_t cols = 0;
    uint16_t rows = 0;
    uint64_t created = 0;  // seconds since the Unix epoch
    uint16_t clients = 0;
    bool exited = false;
    int32_t status = 0;  // raw wait status when exited, else 0
    std::string title{};
    std::string cwd{};
    std::string program{};
    std::vector<std::string> argv{};
    uint64_t memory = 0;
    uint64_t compressed_pages = 0;
    std::string key{};

    bool operator==(const SessionInfo&) const = default;
};

// The smallest SessionInfo on the wire: every string and the list empty.
inline constexpr uint64_t kMinSessionInfoSize = 63;

// Client to daemon ------------------------------------------------------------

struct Hello {
    static constexpr uint8_t kWireType = 1;
    uint16_t proto = 0;
    std::string client{};
    bool operator==(const Hello&) const = default;
};

struct Ping {
    static constexpr uint8_t kWireType = 4;
    uint32_t req = 0;
    bool operator==(const Ping&) const = default;
};

struct List {
    static constexpr uint8_t kWireType = 10;
    uint32_t req = 0;
    bool operator==(const List&) const = default;
};

// The request that starts a session. key, input and flags are optional trailing
// fields: absent or unreadable, they take their defaults.
struct Create {
    static constexpr uint8_t kWireType = 12;
    // Bit of `flags`: create the working folder when it is missing.
    static constexpr uint8_t kCreateCwd = 1;

    uint32_t req = 0;
    uint16_t cols = 0;
    uint16_t rows = 0;
    uint32_t cell_w = 0;
    uint32_t cell_h = 0;
    uint64_t scrollback = 0;  // bytes; 0: the daemon's default
    std::string cwd{};
    std::vector<std::string> argv{};  // empty: the login shell
    std::vector<std::string> env{};   // "NAME=value"; empty: the daemon's environment
    std::string key{};                // empty: none
    std::vector<uint8_t> input{};     // typed into the session once it is ready
    uint8_t flags = 0;
    bool operator==(const Create&) const = default;
};

struct Attach {
    static constexpr uint8_t kWireType = 14;
    uint32_t req = 0;
    uint32_t id = 0;
    uint16_t cols = 0;
    uint16_t rows = 0;
    uint32_t cell_w = 0;
    uint32_t cell_h = 0;
    bool operator==(const Attach&) const = default;
};

struct Detach {
    static constexpr uint8_t kWireType = 16;
    uint32_t id = 0;
    bool operator==(const Detach&) const = default;
};

struct Input {
    static constexpr uint8_t kWireType = 20;
    uint32_t id = 0;
    std::vector<uint8_t> data{};
    bool operator==(const Input&) const = default;
};

struct Resize {
    static constexpr uint8_t kWireType = 21;
    uint32_t id = 0;
    uint16_t cols = 0;
    uint16_t rows = 0;
    uint32_t cell_w = 0;
    uint32_t cell_h = 0;
    bool operator==(const Resize&) const = default;
};

struct Kill {
    static constexpr uint8_t kWireType = 22;
    uint32_t id = 0;
    int32_t signal = 0;
    bool operator==(const Kill&) const = default;
};

struct Colors {
    static constexpr uint8_t kWireType = 23;
    uint32_t id = 0;
    bool dark = false;
    std::vector<uint8_t> rgb{};  // 19 RGB triples
    bool operator==(const Colors&) const = default;
};

struct Upgrade {
    static constexpr uint8_t kWireType = 24;
    uint32_t req = 0;
    std::string path{};
    bool operator==(const Upgrade&) const = default;
};

struct Looking {
    static constexpr uint8_t kWireType = 25;
    uint32_t id = 0;
    uint16_t secs = 0;
    bool operator==(const Looking&) const = default;
};

struct NotepadWatch {
    static constexpr uint8_t kWireType = 26;
    uint32_t id = 0;
    bool operator==(const NotepadWatch&) const = default;
};

struct NotepadPut {
    static constexpr uint8_t kWireType = 27;
    uint32_t id = 0;
    uint8_t part = 0;
    uint64_t base = 0;
    std::vector<uint8_t> data{};
    bool operator==(const NotepadPut&) const = default;
};

struct FileBegin {
    static constexpr uint8_t kWireType = 28;
    uint32_t xfer = 0;
    std::string name{};
    uint64_t size = 0;
    bool operator==(const FileBegin&) const = default;
};

struct FileData {
    static constexpr uint8_t kWireType = 29;
    uint32_t xfer = 0;
    uint8_t last = 0;
    std::vector<uint8_t> data{};
    bool operator==(const FileData&) const = default;
};

// Daemon to client ------------------------------------------------------------

// home, instance and caps are optional trailing fields.
struct Welcome {
    static constexpr uint8_t kWireType = 2;
    uint16_t proto = 0;
    std::string version{};
    uint32_t pid = 0;
    std::string os{};
    std::string host{};
    std::string home{};
    uint64_t instance = 0;
    uint32_t caps = 0;
    bool operator==(const Welcome&) const = default;
};

struct Error {
    static constexpr uint8_t kWireType = 3;
    uint32_t req = 0;  // 0: the error answers no request
    uint16_t code = 0;
    std::string message{};
    bool operator==(const Error&) const = default;
};

struct Pong {
    static constexpr uint8_t kWireType = 5;
    uint32_t req = 0;
    bool operator==(const Pong&) const = default;
};

struct Sessions {
    static constexpr uint8_t kWireType = 11;
    uint32_t req = 0;
    std::vector<SessionInfo> sessions{};
    bool operator==(const Sessions&) const = default;
};

// existed is an optional trailing field.
struct Created {
    static constexpr uint8_t kWireType = 13;
    uint32_t req = 0;
    uint32_t id = 0;
    uint32_t pid = 0;
    bool existed = false;
    bool operator==(const Created&) const = default;
};

// One chunk of a terminal snapshot. first and last share one byte on the wire.
struct Snapshot {
    static constexpr uint8_t kWireType = 15;
    uint32_t id = 0;
    bool first = false;
    bool last = false;
    std::vector<uint8_t> chunk{};
    bool operator==(const Snapshot&) const = default;
};

struct Output {
    static constexpr uint8_t kWireType = 30;
    uint32_t id = 0;
    std::vector<uint8_t> data{};
    bool operator==(const Output&) const = default;
};

struct Exited {
    static constexpr uint8_t kWireType = 31;
    uint32_t id = 0;
    int32_t status = 0;  // raw wait status, -1 when there is none
    bool operator==(const Exited&) const = default;
};

// busy and sandbox are optional trailing fields.
struct Info {
    static constexpr uint8_t kWireType = 32;
    uint32_t id = 0;
    std::string title{};
    std::string cwd{};
    std::string program{};
    bool busy = false;
    bool sandbox = false;
    bool operator==(const Info&) const = default;
};

struct Resized {
    static constexpr uint8_t kWireType = 33;
    uint32_t id = 0;
    uint16_t cols = 0;
    uint16_t rows = 0;
    uint32_t cell_w = 0;
    uint32_t cell_h = 0;
    bool operator==(const Resized&) const = default;
};

struct Notepad {
    static constexpr uint8_t kWireType = 34;
    uint32_t id = 0;
    uint8_t part = 0;
    uint64_t rev = 0;
    std::vector<uint8_t> data{};
    bool operator==(const Notepad&) const = default;
};

struct FileAck {
    static constexpr uint8_t kWireType = 35;
    uint32_t xfer = 0;
    uint64_t got = 0;
    bool operator==(const FileAck&) const = default;
};

struct FileDone {
    static constexpr uint8_t kWireType = 36;
    uint32_t xfer = 0;
    bool ok = false;
    std::string text{};  // the saved file's path, or the error
    bool operator==(const FileDone&) const = default;
};

// Every message that travels on the socket, in wire-type order.
using Message = std::variant<Hello, Welcome, Error, Ping, Pong, List, Sessions, Create, Created,
                             Attach, Snapshot, Detach, Input, Resize, Kill, Colors, Upgrade,
                             Looking, NotepadWatch, NotepadPut, FileBegin, FileData, Output, Exited,
                             Info, Resized, Notepad, FileAck, FileDone>;

// The wire type of the message's variant.
uint8_t wire_type(const Message& message);

// The complete frame: length word, wire type and every field, the optional ones
// included. It does not check the frame bound; a receiver refuses an oversized frame.
std::vector<uint8_t> encode_message(const Message& message);

// The message of one frame. Errors are invalid-data errors: "unknown message type
// {t}", "short payload" or "not UTF-8". Bytes after the last field are ignored.
Result<Message> decode_message(uint8_t wire_type, std::span<const uint8_t> payload);

}  // namespace dera::proto
