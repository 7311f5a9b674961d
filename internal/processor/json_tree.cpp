/*
 * Writes JSON text by two routes and reads text back into a tree. EncodeCompact recurses over a
 * finished JsonValue, while JsonDocumentWriter builds no tree: each call appends straight to out_,
 * guided by a stack of open containers and a flag for a key still waiting for its value. Both
 * routes share AppendJsonString for escaping but format floats differently. Callers of the writer
 * must pair each Begin with its End and call Key before each value inside an object.
 */
#include "processor/json_tree.h"

#include <array>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace murmel::processor {

void AppendJsonFloat(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  std::array<char, 64> buf{};
  const double mag = std::fabs(value);
  // Zero is excluded because it is below 1e-6 yet must come out as 0, not 0e+00.
  const bool exponent = mag != 0 && (mag < 1e-6 || mag >= 1e21);
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value,
                                 exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf.data(), static_cast<size_t>(res.ptr - buf.data()));
  if (exponent) {
    // A one-digit negative exponent is written without its leading zero (1e-7, not 1e-07).
    const size_t n = text.size();
    // For 1e-07 the last four characters are e-07, so the text up to the minus sign is kept and
    // the 7 appended. 1e-10 has no zero there and passes unchanged.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      out.append(text.substr(0, n - 2));
      out.push_back(text[n - 1]);
      return;
    }
  }
  out.append(text);
}

void AppendPlainJsonFloat(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  std::array<char, 400> buf{};  // room for the longest fixed form of a double
  // Tiny values need the most room: near 1e-308 about 307 zeros follow the point before up to 17
  // digits, while the largest double takes 309 digits.
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  out.append(buf.data(), res.ptr);
}

// Runs before every key and value to place the separator. A value after a key only clears the
// flag, since Key has already written the comma and indent for that pair. A top-level value has no
// enclosing level and gets no separator.
void JsonDocumentWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (levels_.empty()) {
    return;
  }
  Level& level = levels_.back();
  if (!level.empty) {
    out_.push_back(',');
  }
  level.empty = false;
  out_.push_back('\n');
  out_.append(2 * levels_.size(), ' ');
}

// beforeValue must run before the push: the bracket is itself an element of the parent, so comma
// and indent follow the parent's level.
void JsonDocumentWriter::open(char bracket) {
  beforeValue();
  out_.push_back(bracket);
  levels_.push_back(Level{});
}

// Needs an open level, since back() on an empty stack is undefined. Popping before indenting puts
// the closing bracket at the depth of the line that opened it; an empty container closes on the
// same line.
void JsonDocumentWriter::close(char bracket) {
  const bool empty = levels_.back().empty;
  levels_.pop_back();
  if (!empty) {
    out_.push_back('\n');
    out_.append(2 * levels_.size(), ' ');
  }
  out_.push_back(bracket);
}

void JsonDocumentWriter::BeginObject() { open('{'); }
void JsonDocumentWriter::EndObject() { close('}'); }
void JsonDocumentWriter::BeginArray() { open('['); }
void JsonDocumentWriter::EndArray() { close(']'); }

void JsonDocumentWriter::Key(std::string_view key) {
  beforeValue();
  AppendJsonString(out_, key);
  out_ += ": ";
  // Set only after beforeValue has run, which would otherwise consume the flag and skip this key's
  // comma and line break.
  afterKey_ = true;
}

void JsonDocumentWriter::Float(double value) {
  beforeValue();
  AppendPlainJsonFloat(out_, value);
}

void JsonDocumentWriter::Int(int64_t value) {
  beforeValue();
  out_ += std::to_string(value);
}

void JsonDocumentWriter::Bool(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
}

void JsonDocumentWriter::String(std::string_view value) {
  beforeValue();
  AppendJsonString(out_, value);
}

void JsonDocumentWriter::Null() {
  beforeValue();
  out_ += "null";
}

namespace {

constexpr std::string_view kHex = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) {
    out.push_back(kHex[(code >> static_cast<unsigned>(shift)) & 0xFU]);
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  // The index moves inside the loop body: by one for ASCII or an invalid byte, by the sequence
  // length for a valid multi-byte character.
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          appendUnicodeEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            appendUnicodeEscape(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t len = Utf8SequenceLength(text, i, &cp);
    if (len == 0) {
      out += "\\ufffd";  // a byte that is not UTF-8 becomes the replacement character
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      appendUnicodeEscape(out, cp);  // line separators break JavaScript readers
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

namespace {

// Picks the branch at compile time for each type JsonValue can hold. The final else assumes an
// Object, so a new alternative in Storage needs its own branch. Recursion goes as deep as the tree
// is nested.
void encode(std::string& out, const JsonValue& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          // The longest 64-bit integers take 20 characters, sign included, so the conversion fits.
          std::array<char, 24> buf{};
          const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v);
          out.append(buf.data(), res.ptr);
        } else if constexpr (std::is_same_v<T, double>) {
          AppendJsonFloat(out, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          AppendJsonString(out, v);
        } else if constexpr (std::is_same_v<T, JsonValue::Array>) {
          out.push_back('[');
          for (size_t i = 0; i < v.size(); ++i) {
            if (i > 0) {
              out.push_back(',');
            }
            encode(out, v[i]);
          }
          out.push_back(']');
        } else {
          out.push_back('{');
          bool first = true;
          for (const auto& [key, item] : v) {
            if (!first) {
              out.push_back(',');
            }
            first = false;
            AppendJsonString(out, key);
            out.push_back(':');
            encode(out, item);
          }
          out.push_back('}');
        }
      },
      value.Value());
}

JsonValue fromNlohmann(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return nullptr;
    case nlohmann::json::value_t::boolean:
      return j.get<bool>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Integers beyond 2^53 may be rounded here: 9007199254740993 becomes 9007199254740992.
      return j.get<double>();
    case nlohmann::json::value_t::string:
      return j.get<std::string>();
    case nlohmann::json::value_t::array: {
      JsonValue::Array a;
      a.reserve(j.size());
      for (const auto& item : j) {
        a.push_back(fromNlohmann(item));
      }
      return a;
    }
    case nlohmann::json::value_t::object: {
      JsonValue::Object o;
      for (const auto& [key, item] : j.items()) {
        o.insert_or_assign(key, fromNlohmann(item));
      }
      return o;
    }
    default:
      return nullptr;
  }
}

}  // namespace

std::string EncodeCompact(const JsonValue& value) {
  std::string out;
  encode(out, value);
  return out;
}

std::expected<JsonValue, Error> ParseJsonAsFloats(std::string_view text) {
  // With exceptions off, malformed or empty text yields a discarded value instead of a throw. It
  // must be caught before conversion, where the default case would turn it into a valid null.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    return std::unexpected(Error::New("invalid JSON"));
  }
  return fromNlohmann(j);
}

}  // namespace murmel::processor
