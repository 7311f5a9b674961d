// A generic JSON tree and its compact writer: object keys in ascending byte
// order, floats as the shortest decimal that reads back to the same value
// (plain between 1e-6 and 1e21, exponent form outside), integers exact, and
// "<", ">" and "&" escaped so that a line can be embedded anywhere.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace murmel::processor {

class JsonValue {
 public:
  using Array = std::vector<JsonValue>;
  using Object = std::map<std::string, JsonValue, std::less<>>;
  using Storage = std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, Array, Object>;

  JsonValue() = default;
  JsonValue(std::nullptr_t) {}                      // NOLINT(google-explicit-constructor)
  JsonValue(bool b) : v_(b) {}                      // NOLINT(google-explicit-constructor)
  JsonValue(int64_t i) : v_(i) {}                   // NOLINT(google-explicit-constructor)
  JsonValue(uint64_t u) : v_(u) {}                  // NOLINT(google-explicit-constructor)
  JsonValue(double d) : v_(d) {}                    // NOLINT(google-explicit-constructor)
  JsonValue(std::string s) : v_(std::move(s)) {}    // NOLINT(google-explicit-constructor)
  JsonValue(const char* s) : v_(std::string(s)) {}  // NOLINT(google-explicit-constructor)
  JsonValue(Array a) : v_(std::move(a)) {}          // NOLINT(google-explicit-constructor)
  JsonValue(Object o) : v_(std::move(o)) {}         // NOLINT(google-explicit-constructor)

  const Storage& Value() const { return v_; }
  bool IsNull() const { return std::holds_alternative<std::nullptr_t>(v_); }
  template <typename T>
  const T* As() const {
    return std::get_if<T>(&v_);
  }
  template <typename T>
  T* As() {
    return std::get_if<T>(&v_);
  }

  friend bool operator==(const JsonValue&, const JsonValue&) = default;

 private:
  Storage v_;
};

// The compact text of a tree, without blanks between tokens.
std::string EncodeCompact(const JsonValue& value);

// A float in the compact form: shortest round-trip decimal, exponent form
// below 1e-6 and from 1e21 on, "-0" for negative zero. Non-finite values are
// the caller's to replace (they are written as null).
void AppendJsonFloat(std::string& out, double value);

// A text as a JSON string literal.
void AppendJsonString(std::string& out, std::string_view text);

struct ParsedJson {
  JsonValue value;
  Error err;
};

// Reads JSON text into a tree; every number becomes a 64-bit float.
ParsedJson ParseJsonAsFloats(std::string_view text);

}  // namespace murmel::processor
