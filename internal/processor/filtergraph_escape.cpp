/*
 * Escapes a value in two backslash passes, first for the option and then for the graph around it.
 */
#include "processor/filters.h"

namespace murmel::processor {

namespace {

std::string escapeOnce(std::string_view value, std::string_view special) {
  std::string out;
  out.reserve(value.size() * 2);
  for (const char c : value) {
    if (special.find(c) != std::string_view::npos) {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string escapeFilterGraphOptionValue(std::string_view value) {
  // "a:b" becomes "a\:b" and then "a\\:b", as the outer pass escapes the inner one's backslash.
  return escapeOnce(escapeOnce(value, "\\':"), "\\'[],;");
}

}  // namespace murmel::processor
