// A list of texts (an argument list or an environment) as exec and posix_spawn take it:
// NUL-terminated copies and a null-terminated array of pointers to them, all made before
// any fork, so the child allocates nothing.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace dera {

class ExecArgs {
  public:
    // None when a text holds a NUL byte, which would cut it short.
    static std::optional<ExecArgs> from(std::span<const std::string> texts);

    // The null-terminated array; valid as long as this object, moves included.
    char* const* data() const { return pointers_.data(); }
    // The number of texts (without the closing null).
    size_t size() const { return pointers_.size() - 1; }

    ExecArgs(ExecArgs&&) noexcept = default;
    ExecArgs& operator=(ExecArgs&&) noexcept = default;
    ExecArgs(const ExecArgs&) = delete;
    ExecArgs& operator=(const ExecArgs&) = delete;

  private:
    ExecArgs() = default;
    std::vector<char> chars_;      // every text, each followed by a NUL
    std::vector<char*> pointers_;  // into chars_ (whose buffer a move keeps), then null
};

}  // namespace dera
