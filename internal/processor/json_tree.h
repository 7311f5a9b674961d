// A generic JSON tree and its compact writer: object keys in ascending byte
// order, floats as the shortest decimal that reads back to the same value
// (plain between 1e-6 and 1e21, exponent form outside), integers exact, and
// "<", ">" and "&" escaped so that a line can be embedded anywhere.
#pragma once

#include <cstdint>
#include <expected>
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

// A float as the run record writes it: the shortest decimal that reads back
// to the same value, always in plain positional notation (1e-7 is
// 0.0000001), "-0" for negative zero, null for NaN and infinities.
void AppendPlainJsonFloat(std::string& out, double value);

// Writes one indented JSON document in the order the calls come: two blanks
// per level, one key or element per line, "{}" and "[]" for empty ones, and
// no newline after the last closing bracket. Texts are escaped as
// AppendJsonString does.
class JsonDocumentWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The key of the next value inside an object.
  void Key(std::string_view key);
  void Float(double value);  // AppendPlainJsonFloat
  void Int(int64_t value);
  void Bool(bool value);
  void String(std::string_view value);
  void Null();

  const std::string& Text() const { return out_; }

 private:
  void beforeValue();
  void open(char bracket);
  void close(char bracket);

  struct Level {
    bool empty = true;
  };
  std::string out_;
  std::vector<Level> levels_;
  bool afterKey_ = false;
};

// Reads JSON text into a tree; every number becomes a 64-bit float. Error:
// "invalid JSON".
std::expected<JsonValue, Error> ParseJsonAsFloats(std::string_view text);

}  // namespace murmel::processor
