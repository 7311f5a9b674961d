/*
 * Errors are immutable nodes held by shared pointers and linked through their causes, so copying
 * an Error shares its node and the node's address serves as its identity. Is and FindDomain walk
 * that chain from the outermost error inwards. Quote renders text for messages and relies on
 * Utf8SequenceLength to decide which bytes pass through unchanged. ErrCancelled hands out one
 * shared node, which lets Is recognise cancellation under any number of wrappers.
 */
#include "base/error.h"

#include "base/utf8.h"

#include <array>

namespace murmel {

struct Error::Node {
  std::string message;
  Error cause;
  const void* domain = nullptr;
  int64_t code = 0;
};

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), Error(), nullptr, 0}));
}

Error Error::WithCode(std::string message, const void* domain, int64_t code) {
  return Error(std::make_shared<const Node>(Node{std::move(message), Error(), domain, code}));
}

Error Error::Wrap(std::string message, Error cause) {
  return Error(std::make_shared<const Node>(Node{std::move(message), std::move(cause), nullptr, 0}));
}

const std::string& Error::Message() const noexcept {
  // The function returns a reference, so the empty case needs a string that outlives the call.
  static const std::string empty;
  return node_ ? node_->message : empty;
}

Error Error::Unwrap() const { return node_ ? node_->cause : Error(); }

const void* Error::Domain() const noexcept { return node_ ? node_->domain : nullptr; }

int64_t Error::Code() const noexcept { return node_ ? node_->code : 0; }

bool Error::Is(const Error& target) const noexcept {
  // An empty target matches only an empty error; returning here also keeps target.node_ non-null
  // for the loop below.
  if (!target) {
    return !*this;
  }
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.node_.get()) {
    // The null check matters because errors from New and Wrap all carry a null domain and code 0,
    // and would otherwise match each other.
    if (n == target.node_.get() ||
        (n->domain != nullptr && n->domain == target.node_->domain && n->code == target.node_->code)) {
      return true;
    }
  }
  return false;
}

Error Error::FindDomain(const void* domain) const {
  for (Error e = *this; e; e = e.Unwrap()) {
    if (e.node_->domain == domain) {
      return e;
    }
  }
  return Error();
}

// Requires i < text.size(). Returns 0 for a malformed or truncated sequence and then leaves
// *codePoint untouched. For C3 A9 the lead byte gives 3, and (3 << 6) | 0x29 yields U+00E9 with
// length 2.
size_t Utf8SequenceLength(std::string_view text, size_t i, uint32_t* codePoint) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  size_t len = 0;
  uint32_t cp = 0;
  if (b0 < 0x80) {
    len = 1;
    cp = b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > text.size()) {
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) {
      return 0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Smallest code point that needs each length, indexed by length, to reject overlong forms: C0 80
  // decodes to 0, below 0x80.
  static constexpr std::array<uint32_t, 5> kMin = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  if (codePoint != nullptr) {
    *codePoint = cp;
  }
  return len;
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\a':
        out += "\\a";
        ++i;
        continue;
      case '\b':
        out += "\\b";
        ++i;
        continue;
      case '\f':
        out += "\\f";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '\v':
        out += "\\v";
        ++i;
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    const size_t len = Utf8SequenceLength(text, i);
    // Only one byte is consumed, so decoding resumes at the very next byte and valid text after a
    // bad one survives.
    if (len == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    out.append(text.substr(i, len));
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace murmel

#include "base/cancel.h"

namespace murmel {

const Error& ErrCancelled() {
  static const Error cancelled = Error::New("cancelled");
  return cancelled;
}

}  // namespace murmel
