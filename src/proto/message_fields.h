// Each message's fields, listed once in wire order to a visitor: `v(name, field)` for a
// required field, `v(name, field, kOptional)` for an optional trailing one. The codec
// (message.cpp) and the readable rendering (message_render.cpp) are such visitors.
// Snapshot's first and last share one byte and go through `v.snapshot_flags`.
// Used only inside this library.
#pragma once

#include <concepts>
#include <type_traits>

#include "proto/message.h"

namespace dera::proto::fields {

// Lists each message type's fields once, in wire order, to a visitor, so the encoder, the decoder
// and the readable rendering all walk one shared field order. Each each_field overload is picked
// by a concept on the message type with const stripped, so the same list serves a const message
// being written or rendered and a mutable one being filled. A visitor must accept v(name, field)
// and v(name, field, kOptional), plus snapshot_flags(first, last) for Snapshot. In every list here
// the kOptional calls come after all required ones, so optional fields are always the trailing
// fields of their message.
struct Optional {};
// A tag with no data: only its type matters, and it steers the call to the visitor's
// three-argument overload.
inline constexpr Optional kOptional;

// Matches M whether or not it is const, so each_field on a const Hello and on a Hello picks the
// same overload.
template <typename M, typename T>
concept Is = std::same_as<std::remove_const_t<M>, T>;

// With one-byte bools and u32 length words as payload.cpp writes them, this order gives the
// 63-byte minimum when every string and argv are empty: 4+4+2+2+8+2+1+4+4+4+4+4+8+8+4 = 63. Adding
// or resizing a field here changes that sum.
template <Is<SessionInfo> M, typename V>
void each_field(M& m, V& v) {
    v("id", m.id);
    v("pid", m.pid);
    v("cols", m.cols);
    v("rows", m.rows);
    v("created", m.created);
    v("clients", m.clients);
    v("exited", m.exited);
    v("status", m.status);
    v("title", m.title);
    v("cwd", m.cwd);
    v("program", m.program);
    v("argv", m.argv);
    v("memory", m.memory);
    v("compressed_pages", m.compressed_pages);
    v("key", m.key);
}

template <Is<Hello> M, typename V>
void each_field(M& m, V& v) {
    v("proto", m.proto);
    v("client", m.client);
}

template <Is<Welcome> M, typename V>
void each_field(M& m, V& v) {
    v("proto", m.proto);
    v("version", m.version);
    v("pid", m.pid);
    v("os", m.os);
    v("host", m.host);
    v("home", m.home, kOptional);
    v("instance", m.instance, kOptional);
    v("caps", m.caps, kOptional);
}

template <Is<Error> M, typename V>
void each_field(M& m, V& v) {
    v("req", m.req);
    v("code", m.code);
    v("message", m.message);
}

// One list for three types with the same layout; giving any of them another field means splitting
// it into its own overload.
template <typename M, typename V>
requires Is<M, Ping> || Is<M, Pong> || Is<M, List>
void each_field(M& m, V& v) {
    v("req", m.req);
}

template <Is<Sessions> M, typename V>
void each_field(M& m, V& v) {
    v("req", m.req);
    v("sessions", m.sessions);
}

// key, input and flags must stay last and in this order: they are the optional trailing fields,
// and a new required field has to go before key.
template <Is<Create> M, typename V>
void each_field(M& m, V& v) {
    v("req", m.req);
    v("cols", m.cols);
    v("rows", m.rows);
    v("cell_w", m.cell_w);
    v("cell_h", m.cell_h);
    v("scrollback", m.scrollback);
    v("cwd", m.cwd);
    v("argv", m.argv);
    v("env", m.env);
    v("key", m.key, kOptional);
    v("input", m.input, kOptional);
    v("flags", m.flags, kOptional);
}

template <Is<Created> M, typename V>
void each_field(M& m, V& v) {
    v("req", m.req);
    v("id", m.id);
    v("pid", m.pid);
    v("existed", m.existed, kOptional);
}

template <Is<Attach> M, typename V>
void each_field(M& m, V& v) {
    v("req", m.req);
    v("id", m.id);
    v("cols", m.cols);
    v("rows", m.rows);
    v("cell_w", m.cell_w);
    v("cell_h", m.cell_h);
}

// first and last go through snapshot_flags rather than the usual call, so each visitor decides how
// two bools map to the one shared byte.
template <Is<Snapshot> M, typename V>
void each_field(M& m, V& v) {
    v("id", m.id);
    v.snapshot_flags(m.first, m.last);
    v("chunk", m.chunk);
}

template <typename M, typename V>
requires Is<M, Detach> || Is<M, NotepadWatch>
void each_field(M& m, V& v) {
    v("id", m.id);
}

template <typename M, typename V>
requires Is<M, Input> || Is<M, Output>
void each_field(M& m, V& v) {
    v("id", m.id);
    v("data", m.data);
}

// Request and reply share one field list, so a field added to Resize also appears in Resized
// unless the overload is split.
template <typename M, typename V>
requires Is<M, Resize> || Is<M, Resized>
void each_field(M& m, V& v) {
    v("id", m.id);
    v("cols", m.cols);
    v("rows", m.rows);
    v("cell_w", m.cell_w);
    v("cell_h", m.cell_h);
}

template <Is<Kill> M, typename V>
void each_field(M& m, V& v) {
    v("id", m.id);
    v("signal", m.signal);
}

template <Is<Colors> M, typename V>
void each_field(M& m, V& v) {
    v("id", m.id);
    v("dark", m.dark);
    v("rgb", m.rgb);
}

template <Is<Upgrade> M, typename V>
void each_field(M& m, V& v) {
    v("req", m.req);
    v("path", m.path);
}

template <Is<Looking> M, typename V>
void each_field(M& m, V& v) {
    v("id", m.id);
    v("secs", m.secs);
}

template <Is<NotepadPut> M, typename V>
void each_field(M& m, V& v) {
    v("id", m.id);
    v("part", m.part);
    v("base", m.base);
    v("data", m.data);
}

template <Is<FileBegin> M, typename V>
void each_field(M& m, V& v) {
    v("xfer", m.xfer);
    v("name", m.name);
    v("size", m.size);
}

template <Is<FileData> M, typename V>
void each_field(M& m, V& v) {
    v("xfer", m.xfer);
    v("last", m.last);
    v("data", m.data);
}

template <Is<Exited> M, typename V>
void each_field(M& m, V& v) {
    v("id", m.id);
    v("status", m.status);
}

template <Is<Info> M, typename V>
void each_field(M& m, V& v) {
    v("id", m.id);
    v("title", m.title);
    v("cwd", m.cwd);
    v("program", m.program);
    v("busy", m.busy, kOptional);
    v("sandbox", m.sandbox, kOptional);
}

template <Is<Notepad> M, typename V>
void each_field(M& m, V& v) {
    v("id", m.id);
    v("part", m.part);
    v("rev", m.rev);
    v("data", m.data);
}

template <Is<FileAck> M, typename V>
void each_field(M& m, V& v) {
    v("xfer", m.xfer);
    v("got", m.got);
}

template <Is<FileDone> M, typename V>
void each_field(M& m, V& v) {
    v("xfer", m.xfer);
    v("ok", m.ok);
    v("text", m.text);
}

}  // namespace dera::proto::fields
