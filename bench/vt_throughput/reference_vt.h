// The reference libghostty-vt build, loaded at run time.
//
// Its exported names are the same as our engine's (with other signatures),
// so it is never linked: it is opened with dlopen(RTLD_LOCAL | RTLD_DEEPBIND)
// and its few functions are fetched from that handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vtbench {

class ReferenceVt {
  public:
    using Terminal = void*;

    // Loads the library once: $VT_REFERENCE_LIB if set, else the npm package
    // under $VT_ORACLE_HOME (default ~/.cache/vt-oracle). Returns nullptr and
    // sets `why` when it is not there or does not look right.
    static const ReferenceVt* get(std::string* why);

    Terminal make(uint16_t cols, uint16_t rows) const;
    void write(Terminal t, const uint8_t* data, size_t len) const;
    void destroy(Terminal t) const;
    const std::string& path() const { return path_; }
    const std::string& version() const { return version_; }

  private:
    // Declarations of the reference's own C interface (as in the oracle).
    struct Options {
        uint16_t cols;
        uint16_t rows;
        size_t max_scrollback;  // bytes
    };
    struct String {
        const uint8_t* ptr;
        size_t len;
    };
    using NewFn = int (*)(const void* allocator, Terminal* out, Options options);
    using FreeFn = void (*)(Terminal);
    using WriteFn = void (*)(Terminal, const uint8_t*, size_t);
    using BuildInfoFn = int (*)(int what, void* out);
    using TypeJsonFn = const char* (*)();

    bool load(const std::string& path, std::string* why);

    std::string path_;
    std::string version_;
    NewFn new_ = nullptr;
    FreeFn free_ = nullptr;
    WriteFn write_ = nullptr;
};

// Scrollback budget both engines get: Ghostty's default, 10,000,000 bytes.
inline constexpr size_t kScrollbackBytes = 10'000'000;

}  // namespace vtbench
