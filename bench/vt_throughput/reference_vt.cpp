/*
 * Loads a reference terminal library by path at run time and calls three of its functions through
 * pointers. get loads it once per process and keeps either the object or the error text. load
 * resolves the symbols and checks the layout of the options record before accepting the library.
 * make, write and destroy call through the fetched pointers, so they need the object get returned.
 */
#include "reference_vt.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

namespace vtbench {
namespace {

// VT_REFERENCE_LIB wins outright; otherwise the base directory comes from VT_ORACLE_HOME, then
// XDG_CACHE_HOME, then HOME, and an empty result means none of them is set.
std::string default_path() {
    if (const char* p = std::getenv("VT_REFERENCE_LIB"); p && *p) return p;
    std::string home;
    if (const char* p = std::getenv("VT_ORACLE_HOME"); p && *p) {
        home = p;
    } else if (const char* c = std::getenv("XDG_CACHE_HOME"); c && *c) {
        home = std::string(c) + "/vt-oracle";
    } else if (const char* h = std::getenv("HOME"); h && *h) {
        home = std::string(h) + "/.cache/vt-oracle";
    } else {
        return {};
    }
    return home + "/npm/node_modules/libghostty-vt/prebuilds/linux-x64-glibc/libghostty-vt.so";
}

}  // namespace

const ReferenceVt* ReferenceVt::get(std::string* why) {
    static std::string error;
    // A function-local static is initialised once, even with concurrent callers, so a failed load
    // is never retried and later callers get the same error.
    static const ReferenceVt* loaded = [] {
        auto* ref = new ReferenceVt();
        std::string path = default_path();
        if (path.empty()) {
            error = "no HOME or VT_ORACLE_HOME to find the reference library";
        } else if (ref->load(path, &error)) {
            return static_cast<const ReferenceVt*>(ref);
        }
        // On failure the object is freed; on success it is never freed and lives as long as the
        // process.
        delete ref;
        return static_cast<const ReferenceVt*>(nullptr);
    }();
    if (!loaded && why) *why = error;
    return loaded;
}

bool ReferenceVt::load(const std::string& path, std::string* why) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Sanitizer runtimes refuse RTLD_DEEPBIND.
    *why = "not loaded in a sanitizer build";
    (void)path;
    return false;
#else
    // RTLD_NOW resolves every symbol at open time, so a missing dependency fails here rather than
    // at a later call.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (!h) {
        *why = dlerror();
        return false;
    }
    auto sym = [h](const char* name) { return dlsym(h, name); };
    new_ = reinterpret_cast<NewFn>(sym("ghostty_terminal_new"));
    free_ = reinterpret_cast<FreeFn>(sym("ghostty_terminal_free"));
    write_ = reinterpret_cast<WriteFn>(sym("ghostty_terminal_vt_write"));
    auto build_info = reinterpret_cast<BuildInfoFn>(sym("ghostty_build_info"));
    auto type_json = reinterpret_cast<TypeJsonFn>(sym("ghostty_type_json"));
    // All five functions must resolve, or the load fails and get discards the object.
    if (!new_ || !free_ || !write_ || !build_info || !type_json) {
        *why = path + ": a needed function is missing";
        return false;
    }
    // The options record is passed by value: make sure its layout is ours.
    const char* json = type_json();
    // Only a prefix of the JSON is matched: the record's size and alignment and the first three
    // fields' offsets and sizes, which must agree with Options here.
    if (!json || !std::strstr(json,
                              "\"GhosttyTerminalOptions\":{\"size\":16,\"align\":8,\"fields\":{"
                              "\"cols\":{\"offset\":0,\"size\":2,\"type\":\"u16\"},"
                              "\"rows\":{\"offset\":2,\"size\":2,\"type\":\"u16\"},"
                              "\"max_scrollback\":{\"offset\":8,\"size\":8,")) {
        *why = path + ": GhosttyTerminalOptions has another layout";
        return false;
    }
    constexpr int kVersionString = 5;
    String v{};
    // The version is optional: a failing or null build_info leaves version_ empty without failing
    // the load.
    if (build_info(kVersionString, &v) == 0 && v.ptr)
        version_.assign(reinterpret_cast<const char*>(v.ptr), v.len);
    path_ = path;
    return true;
#endif
}

ReferenceVt::Terminal ReferenceVt::make(uint16_t cols, uint16_t rows) const {
    Terminal t = nullptr;
    // A failed creation aborts the process, so make never returns a null terminal and callers need
    // no check.
    if (new_(nullptr, &t, Options{cols, rows, kScrollbackBytes}) != 0 || !t) std::abort();
    return t;
}

void ReferenceVt::write(Terminal t, const uint8_t* data, size_t len) const {
    write_(t, data, len);
}

void ReferenceVt::destroy(Terminal t) const {
    free_(t);
}

}  // namespace vtbench
