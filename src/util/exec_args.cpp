/*
 * Builds an ExecArgs in three passes over the texts. The first rejects any text holding a NUL and
 * sums the bytes. The second copies every text and its NUL into one buffer. The third records a
 * pointer to each text's start, then a closing null.
 */
#include "util/exec_args.h"

namespace dera {

std::optional<ExecArgs> ExecArgs::from(std::span<const std::string> texts) {
    ExecArgs args;
    size_t total = 0;
    for (const auto& text : texts) {
        if (text.find('\0') != std::string::npos) return std::nullopt;
        total += text.size() + 1;
    }
    args.chars_.reserve(total);
    for (const auto& text : texts) {
        args.chars_.insert(args.chars_.end(), text.begin(), text.end());
        args.chars_.push_back('\0');
    }
    args.pointers_.reserve(texts.size() + 1);
    size_t at = 0;
    for (const auto& text : texts) {
        args.pointers_.push_back(args.chars_.data() + at);
        // Each step moves past the text and its NUL; for example, texts "ls" and "-l" start at
        // offsets 0 and 3.
        at += text.size() + 1;
    }
    args.pointers_.push_back(nullptr);
    return args;
}

}  // namespace dera
