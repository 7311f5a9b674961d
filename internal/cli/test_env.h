// Test helper: sets or unsets environment variables for one scope and puts
// the old values back afterwards.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace murmel::cli {

class ScopedEnv {
 public:
  // Each pair is a name and its value; a null value unsets the variable.
  ScopedEnv(std::initializer_list<std::pair<std::string, const char*>> vars)
      : ScopedEnv(std::vector<std::pair<std::string, const char*>>(vars)) {}
  explicit ScopedEnv(const std::vector<std::pair<std::string, const char*>>& vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      set(name, value);
    }
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      set(it->first, it->second ? it->second->c_str() : nullptr);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void set(const std::string& name, const char* value) {
    if (value == nullptr) {
      ::unsetenv(name.c_str());
    } else {
      ::setenv(name.c_str(), value, 1);
    }
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The environment of a full-colour terminal.
inline std::vector<std::pair<std::string, const char*>> TrueColourTerminal() {
  return {{"COLORTERM", "truecolor"}, {"TERM", "xterm-256color"}, {"NO_COLOR", nullptr}};
}

}  // namespace murmel::cli
