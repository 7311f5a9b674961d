// Every number of a described record (one with jsonFields), in order, as
// text: two runs' measurements compare equal exactly when their texts do.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace murmel::testutil {

class RecordDump {
 public:
  template <typename F>
  void Field(std::string_view name, std::string_view, const F& value) {
    text += std::string(name) + "=";
    put(value);
    text += ";";
  }
  template <typename F>
  void FieldUnlessEmpty(std::string_view name, std::string_view key, const F& value) {
    Field(name, key, value);
  }
  template <typename R>
  void Embed(const R& record) {
    record.jsonFields(*this);
  }
  template <typename R>
  void EmbedPtr(const R* record) {
    if (record != nullptr) {
      record->jsonFields(*this);
    }
  }

  // One value: a number, an optional one ("none" when absent), or a nested
  // record in braces.
  template <typename F>
  void put(const F& value) {
    if constexpr (std::is_arithmetic_v<F>) {
      text += fmt::format("{}", value);
    } else if constexpr (requires { value.has_value(); }) {
      if (value) {
        put(*value);
      } else {
        text += "none";
      }
    } else if constexpr (requires { value.jsonFields(*this); }) {
      text += "{";
      value.jsonFields(*this);
      text += "}";
    } else {
      text += "?";
    }
  }

  std::string text;
};

}  // namespace murmel::testutil
