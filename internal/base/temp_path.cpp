/*
 * Deletes the owned file, if any, and forgets its path, ignoring failures.
 */
#include "base/temp_path.h"

#include <filesystem>
#include <system_error>

namespace murmel {

void TempPath::remove() noexcept {
  if (path_.empty()) {
    return;
  }
  std::error_code ec;
  std::filesystem::remove(path_, ec);
  path_.clear();
}

}  // namespace murmel
