// An owner for a temporary file's path: the file is removed when the owner
// goes, unless release() handed it on (it was published or moved elsewhere).
// Owners move; they are never copied.
#pragma once

#include <string>
#include <utility>

namespace murmel {

class TempPath {
 public:
  TempPath() = default;
  explicit TempPath(std::string path) : path_(std::move(path)) {}
  TempPath(const TempPath&) = delete;
  TempPath& operator=(const TempPath&) = delete;
  TempPath(TempPath&& other) noexcept : path_(other.release()) {}
  TempPath& operator=(TempPath&& other) noexcept {
    if (this != &other) {
      remove();
      path_ = other.release();
    }
    return *this;
  }
  ~TempPath() { remove(); }

  // The owned path; empty when nothing is owned.
  const std::string& path() const noexcept { return path_; }
  // Keeps the file: the path is handed on and nothing is owned any more.
  std::string release() noexcept { return std::exchange(path_, std::string()); }
  // Removes the file now (a missing file is no error) and owns nothing.
  void remove() noexcept;

  explicit operator bool() const noexcept { return !path_.empty(); }

 private:
  std::string path_;
};

}  // namespace murmel
