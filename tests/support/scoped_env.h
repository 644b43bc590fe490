// Sets or unsets environment variables for one test and puts them back when it goes.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dera::test_support {

// Each name's value from before the first set is kept, and the destructor restores it, or unsets
// the variable if it had none.
class ScopedEnv {
  public:
    void set(const char* name, const char* value) {
        // remember runs before the change, so what it saves is the value from before this test; a
        // null value unsets the variable.
        remember(name);
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

  private:
    // Only the first call for a name saves anything, so setting a name twice still restores the
    // value it had before either call.
    void remember(const char* name) {
        for (const auto& s : saved_) {
            if (s.first == name) return;
        }
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace dera::test_support
