// The handoff file: every field through a write and a read, the optional tail of a
// session blob, and damaged files, which fail with a clear text and adopt nothing.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "handoff/handoff_file.h"
#include "handoff/handoff_format.h"
#include "proto/payload.h"
#include "util/helpers.h"

namespace dera {
namespace {

using proto::put_bytes;
using proto::put_string;
using proto::put_string_list;
using proto::put_u16;
using proto::put_u32;
using proto::put_u64;
using proto::put_u8;

// Copies the characters byte for byte, so a UTF-8 literal such as the "ü" in argv becomes its
// encoded bytes.
std::vector<uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// Fills the session's fields with values other than their defaults, so that a field lost in the
// write and read makes the whole-struct comparison fail. The id feeds the key and pid so that two
// sessions differ.
HandoffSession full_session(uint32_t id, int32_t fd) {
    HandoffSession h;
    h.pty_fd = fd;
    h.snapshot = bytes_of("not really a snapshot");
    CarriedSession& s = h.state;
    s.id = id;
    s.key = "key-" + std::to_string(id);
    s.pid = 4000 + id;
    s.argv = {"/bin/sh", "-c", "echo ü"};
    s.created = 1'765'000'000;
    s.cols = 120;
    s.rows = 40;
    s.cell_w = 9;
    s.cell_h = 18;
    s.scrollback = 10'000'000;
    s.pending_input = bytes_of("ls -l\r");
    s.held_input = CarriedHeldInput{bytes_of("held"), 1234};
    s.colors = CarriedColors{true, std::vector<uint8_t>(57, 0x7f)};
    s.close_requested = true;
    s.title = "title";
    s.cwd = "/home/someone";
    s.program = "vim";
    s.busy = true;
    s.notepad = {{3, bytes_of("part 0")}, {9, bytes_of("part 1")}};
    s.progress_busy = true;
    s.progress_busy_seen = true;
    return h;
}

// The second session drops held_input and colors and clears close_requested, so one round trip
// covers both present and absent optionals. Its pty descriptors 5 and 6 differ from each other and
// from the listener and lock descriptors 3 and 4, since the parser rejects a descriptor named
// twice.
Handoff full_handoff() {
    Handoff h;
    h.version = "0.1.0+test";
    h.daemon_id = 0x1234'5678'9abc'def0;
    h.next_session_id = 7;
    h.listener_fd = 3;
    h.lock_fd = 4;
    h.stray_pids = {77, 78};
    h.sessions = {full_session(1, 5), full_session(6, 6)};
    h.sessions[1].state.held_input.reset();
    h.sessions[1].state.colors.reset();
    h.sessions[1].state.close_requested = false;
    return h;
}

// The fixed head of a file up to and including the session count.
std::vector<uint8_t> head(uint32_t strays, uint32_t sessions, uint32_t format = 1) {
    // After the magic come the format, the version "v", the u64 1, and then the u32s 2, 3 and 4.
    // The 3 is the descriptor that the "pty on the listener" case collides with.
    std::vector<uint8_t> out(kHandoffMagic.begin(), kHandoffMagic.end());
    put_u32(out, format);
    put_string(out, "v");
    put_u64(out, 1);
    put_u32(out, 2);
    put_u32(out, 3);
    put_u32(out, 4);
    put_u32(out, strays);
    // Counts of 16 or more write no pids at all, so a huge count is followed only by the session
    // count. The stray pids run 100, 101, and so on.
    if (strays < 16) {
        for (uint32_t i = 0; i < strays; ++i) put_u32(out, 100 + i);
    }
    put_u32(out, sessions);
    return out;
}

// A blob through field 20 (`busy`): the oldest form a reader must take.
std::vector<uint8_t> blob_to_busy(uint32_t id, uint32_t pid, uint32_t fd) {
    // The id, the pid and the pty descriptor are u32s. The key is an empty string, argv is {"sh"},
    // the size is 80x24, and every other field is zero or empty, ending with the busy byte.
    std::vector<uint8_t> b;
    put_u32(b, id);
    put_string(b, "");
    put_u32(b, pid);
    put_string_list(b, std::vector<std::string>{"sh"});
    put_u64(b, 0);
    put_u32(b, fd);
    put_u16(b, 80);
    put_u16(b, 24);
    put_u32(b, 0);
    put_u32(b, 0);
    put_u64(b, 0);
    put_bytes(b, {});
    put_bytes(b, {});
    put_u8(b, 0);
    put_u8(b, 0);
    put_u8(b, 0);
    put_string(b, "");
    put_string(b, "");
    put_string(b, "");
    put_u8(b, 0);
    return b;
}

// Each blob goes in length-prefixed, and the parser uses that length to bound the session's
// fields.
void append_blob(std::vector<uint8_t>& file, const std::vector<uint8_t>& blob) {
    put_bytes(file, blob);
}

TEST(HandoffFormat, EveryFieldComesBackAndTheByteCountIsTheLength) {
    const Handoff h = full_handoff();
    auto written = write_handoff(h);
    ASSERT_TRUE(written) << written.error().text();
    auto read = parse_handoff(*written);
    ASSERT_TRUE(read) << read.error().text();
    Handoff want = h;
    // byte_count is not among the written fields: the reader fills it in, so the expected value
    // takes it from the written size.
    want.byte_count = written->size();
    EXPECT_EQ(*read, want);

    // Empty, too: no strays and no sessions.
    Handoff empty;
    empty.version = "0.1.0+x";
    empty.listener_fd = 3;
    empty.lock_fd = 4;
    auto bytes = write_handoff(empty);
    ASSERT_TRUE(bytes);
    auto back = parse_handoff(*bytes);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_TRUE(back->sessions.empty());
    EXPECT_EQ(back->byte_count, bytes->size());
}

TEST(HandoffFormat, TheTailOfABlobIsOptionalAndExtraBytesAreIgnored) {
    // Ends right after `busy`: no notepad parts, both progress flags off.
    std::vector<uint8_t> file = head(0, 3);
    append_blob(file, blob_to_busy(1, 10, 5));
    // Three notepad parts and bytes past the last field.
    auto three = blob_to_busy(2, 11, 6);
    // The notepad count is a single byte, and each part is a u64 revision followed by
    // length-prefixed data.
    put_u8(three, 3);
    for (uint64_t rev = 1; rev <= 3; ++rev) {
        put_u64(three, rev);
        put_bytes(three, bytes_of("p" + std::to_string(rev)));
    }
    put_u8(three, 2);  // any non-zero byte is set
    put_u8(three, 1);
    // These four bytes lie inside the blob's length but past its last known field, and the reader
    // skips them.
    put_u32(three, 0xdeadbeef);
    append_blob(file, three);
    // Notepad present, progress flags missing.
    auto no_flags = blob_to_busy(3, 12, 7);
    // A notepad count of zero with the blob ending there, so both progress flags must default to
    // off.
    put_u8(no_flags, 0);
    append_blob(file, no_flags);
    // This byte is outside every blob and the session count. It still counts in byte_count, as the
    // check at the end shows.
    file.push_back(0xff);  // after the last blob

    auto read = parse_handoff(file);
    ASSERT_TRUE(read) << read.error().text();
    ASSERT_EQ(read->sessions.size(), 3u);
    EXPECT_TRUE(read->sessions[0].state.notepad.empty());
    EXPECT_FALSE(read->sessions[0].state.progress_busy);
    EXPECT_FALSE(read->sessions[0].state.progress_busy_seen);
    ASSERT_EQ(read->sessions[1].state.notepad.size(), 3u);
    EXPECT_EQ(read->sessions[1].state.notepad[2].data, bytes_of("p3"));
    EXPECT_TRUE(read->sessions[1].state.progress_busy);
    EXPECT_TRUE(read->sessions[1].state.progress_busy_seen);
    EXPECT_TRUE(read->sessions[2].state.notepad.empty());
    EXPECT_FALSE(read->sessions[2].state.progress_busy);
    // The trailing 0xff is included, so byte_count is the length of the input, not the point where
    // parsing stopped.
    EXPECT_EQ(read->byte_count, file.size());
}

// A named damaged file and the exact error text its parse must give.
struct Damage {
    const char* name;
    std::vector<uint8_t> file;
    std::string error;
};

std::vector<Damage> damaged_files() {
    std::vector<Damage> cases;
    const std::vector<uint8_t> magic(kHandoffMagic.begin(), kHandoffMagic.end());
    cases.push_back({"empty", {}, "handoff: not a handoff"});
    cases.push_back({"twelve bytes", {magic.begin(), magic.end() - 1}, "handoff: not a handoff"});
    auto wrong = magic;
    // Index 12 is the magic's last byte, which by the case name is its NUL.
    wrong[12] = 'x';
    cases.push_back({"no NUL after the magic", wrong, "handoff: not a handoff"});
    auto three = magic;
    three.insert(three.end(), {1, 0, 0});
    cases.push_back({"magic and three bytes", three, "short payload"});
    cases.push_back({"format 2", head(0, 0, 2), "handoff: format 2; this ruxd reads up to 1"});
    // The count 0xffffffff is rejected as a count before any pid is read, so the error is "stray
    // count" rather than a short read.
    cases.push_back({"a huge stray count", head(0xffff'ffff, 0), "handoff: stray count"});
    auto many_sessions = head(0, 0x4000'0000);
    cases.push_back({"a huge session count", many_sessions, "handoff: session count"});
    auto strays_cut = head(3, 0);
    strays_cut.resize(strays_cut.size() - 12);  // one pid of three, no session count
    cases.push_back({"strays cut short", strays_cut, "short payload"});

    auto bad_version = magic;
    put_u32(bad_version, 1);
    put_bytes(bad_version, std::vector<uint8_t>{0xff, 0xfe});
    // The forty zero bytes cover the rest of the head, about 32 bytes, so the only fault left is
    // the encoding of the version.
    bad_version.resize(bad_version.size() + 40, 0);
    cases.push_back({"a version that is not UTF-8", bad_version, "not UTF-8"});

    auto blob_long = head(0, 1);
    // A blob length of 1000 with no bytes after it.
    put_u32(blob_long, 1000);
    cases.push_back({"a blob longer than the file", blob_long, "short payload"});

    auto huge_argv = head(0, 1);
    auto argv_blob = blob_to_busy(1, 10, 5);
    // The argv count sits after id (4), key (4) and pid (4).
    argv_blob[12] = 0xff;
    argv_blob[13] = 0xff;
    argv_blob[14] = 0xff;
    argv_blob[15] = 0x7f;
    append_blob(huge_argv, argv_blob);
    cases.push_back({"a huge argv count", huge_argv, "short payload"});

    auto cut = head(0, 1);
    auto cut_blob = blob_to_busy(1, 10, 5);
    // Dropping the busy byte shows that busy is required: the tail after it is optional, but the
    // fields up to it are not.
    cut_blob.pop_back();
    append_blob(cut, cut_blob);
    cases.push_back({"a blob cut before busy", cut, "short payload"});

    auto parts_cut = head(0, 1);
    auto parts_blob = blob_to_busy(1, 10, 5);
    // A count of two parts, but only the first part's revision follows.
    put_u8(parts_blob, 2);
    put_u64(parts_blob, 1);
    append_blob(parts_cut, parts_blob);
    cases.push_back({"a notepad part without data", parts_cut, "short payload"});

    auto one = [&](uint32_t pid, uint32_t fd) {
        auto file = head(0, 1);
        append_blob(file, blob_to_busy(1, pid, fd));
        return file;
    };
    // The pid travels as a u32. The values 0, 2^31 and 0xffffffff are all rejected and printed
    // unsigned, while the descriptor 0xffffffff is printed signed as -1.
    cases.push_back({"pid 0", one(0, 5), "handoff: session 1 has pid 0"});
    cases.push_back({"pid 2^31", one(0x8000'0000, 5), "handoff: session 1 has pid 2147483648"});
    cases.push_back({"pid -1", one(0xffff'ffff, 5), "handoff: session 1 has pid 4294967295"});
    cases.push_back({"pty -1", one(10, 0xffff'ffff), "handoff: session 1 has descriptor -1"});
    cases.push_back({"pty 2", one(10, 2), "handoff: session 1 has descriptor 2"});
    cases.push_back({"pty on the listener", one(10, 3), "handoff: descriptor 3 is named twice"});

    auto stray_zero = head(1, 0);
    // The session count is the last four bytes, so size-8 is the low byte of the little-endian pid
    // 100. Zeroing that byte gives 0.
    stray_zero[stray_zero.size() - 8] = 0;  // the one stray pid, 100, becomes 0
    cases.push_back({"stray pid 0", stray_zero, "handoff: stray pid 0"});

    auto twice = head(0, 2);
    append_blob(twice, blob_to_busy(4, 10, 5));
    append_blob(twice, blob_to_busy(4, 11, 6));
    cases.push_back({"one id twice", twice, "handoff: session 4 is there twice"});

    auto same_pty = head(0, 2);
    append_blob(same_pty, blob_to_busy(4, 10, 5));
    append_blob(same_pty, blob_to_busy(5, 11, 5));
    cases.push_back({"one pty twice", same_pty, "handoff: descriptor 5 is named twice"});
    return cases;
}

TEST(HandoffFormat, DamagedFilesFailWithAClearText) {
    for (const auto& c : damaged_files()) {
        auto read = parse_handoff(c.file);
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error().text(), c.error) << c.name;
        // Every damaged file fails as InvalidData, whatever its text.
        EXPECT_EQ(read.error().kind(), ErrorKind::InvalidData) << c.name;
    }
}

TEST(HandoffFormat, TheWriterRefusesWhatThirtyTwoBitsCannotSay) {
    Handoff h = full_handoff();
    h.sessions[1].snapshot.assign(1500, 'x');
    // The second argument caps the size of a single field, so a 1500-byte snapshot exceeds a cap
    // of 1000.
    auto refused = write_handoff(h, 1000);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "handoff: session 6: a field of 1500 bytes");

    // A blob may grow past the limit from fields that each fit.
    h.sessions[1].snapshot.assign(800, 'x');
    h.sessions[1].state.pending_input.assign(800, 'y');
    refused = write_handoff(h, 1000);
    ASSERT_FALSE(refused);
    // Each 800-byte field fits on its own, but the session blob is itself a length-prefixed field,
    // and here it exceeds the cap. Its exact size depends on the other fields, so only the prefix
    // of the text is checked.
    EXPECT_TRUE(refused.error().text().starts_with("handoff: session 6: a field of 1"))
        << refused.error().text();

    h = full_handoff();
    h.version.assign(1500, 'v');
    refused = write_handoff(h, 1000);
    ASSERT_FALSE(refused);
    // A field in the head is reported without a session id.
    EXPECT_EQ(refused.error().text(), "handoff: a field of 1500 bytes");
}

TEST(HandoffFile, ReadFromTheFileWhateverItsOffsetAndClosed) {
    // The socket's folder does not exist, yet the call still yields a descriptor.
    auto file = make_handoff_file("/nowhere/dera.sock", 1);
    ASSERT_TRUE(file) << file.error().text();
    EXPECT_NE(::fcntl(file->get(), F_GETFD) & FD_CLOEXEC, 0);
    auto bytes = write_handoff(full_handoff());
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(write_all(file->get(), *bytes));
    // The offset stands at the end; the reader seeks back, and closes what it was given.
    const int fd = ::fcntl(file->get(), F_DUPFD_CLOEXEC, 3);
    auto read = read_handoff(fd);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->byte_count, bytes->size());
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);

    auto closed = read_handoff(fd);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().os_code(), EBADF);

    int ends[2];
    // A pipe cannot seek, so the reader's seek back to the start fails with ESPIPE.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[1]);
    auto piped = read_handoff(ends[0]);
    ASSERT_FALSE(piped);
    EXPECT_EQ(piped.error().os_code(), ESPIPE);
}

std::vector<std::string> folder_entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    // If opendir fails, the loop never runs and the result is an empty list.
    while (dirent* e = d != nullptr ? ::readdir(d) : nullptr) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    if (d != nullptr) ::closedir(d);
    return names;
}

TEST(HandoffFile, TheFallbackFileIsNewPrivateAndGoneAtOnce) {
    char dir_template[] = "/tmp/dera-handoff-XXXXXX";
    const std::string dir = ::mkdtemp(dir_template);
    const std::string socket = dir + "/dera.sock";

    // The file is made in the socket's folder, yet the folder is empty afterwards: the name is
    // removed at once and only the descriptor keeps the file.
    auto file = make_handoff_file(socket, 0xabc, true);
    ASSERT_TRUE(file) << file.error().text();
    EXPECT_TRUE(folder_entries(dir).empty());
    EXPECT_NE(::fcntl(file->get(), F_GETFD) & FD_CLOEXEC, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(file->get(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(write_all(file->get(), bytes_of("abc")));

    // A name that exists already, as a file or as a link, is an error, not a file to reuse.
    const std::string taken = dir + "/.handoff-" + std::to_string(::getpid()) + "-abc";
    const std::string target = dir + "/target";
    // A dangling link in the way must give EEXIST, and its target must not be created, so the link
    // is not followed.
    ASSERT_EQ(::symlink(target.c_str(), taken.c_str()), 0);
    auto refused = make_handoff_file(socket, 0xabc, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().os_code(), EEXIST);
    EXPECT_NE(::access(target.c_str(), F_OK), 0);
    ::unlink(taken.c_str());

    // A socket path without a folder makes its file in the current one.
    EXPECT_EQ(socket_folder("dera.sock"), ".");
    EXPECT_EQ(socket_folder("/dera.sock"), "/");
    EXPECT_EQ(socket_folder(socket), dir);
    ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace dera
