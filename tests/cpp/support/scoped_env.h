// Test helper: sets (or unsets) environment variables for one scope and
// restores their previous values afterwards.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::testing_support {

class ScopedEnv {
 public:
  using Var = std::pair<std::string, std::optional<std::string>>;

  // `value` nullptr unsets the variable.
  ScopedEnv(const char* name, const char* value)
      : ScopedEnv(
            std::vector<Var>{{name, value ? std::optional<std::string>(value) : std::nullopt}}) {}

  // The earlier value, or its absence, is recorded before each variable is set, so the destructor
  // can put it back.
  explicit ScopedEnv(std::vector<Var> vars) {
    for (auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      set(name, value);
    }
  }
  ~ScopedEnv() {
    // Restoring in reverse means that a name listed twice gets its first saved value, the true
    // original, applied last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) set(it->first, it->second);
  }
  // Copying is deleted so that each saved state is restored exactly once.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      // Overwrite flag 1 replaces any value already present.
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  std::vector<Var> saved_;
};

}  // namespace tarnwick::testing_support
