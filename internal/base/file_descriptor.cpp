#include "base/file_descriptor.h"

#include <fcntl.h>
#include <unistd.h>

namespace murmel {

std::error_code WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = RetryOnInterrupt([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) {
      return LastSystemError();
    }
    if (n == 0) {
      // Never for a file, a pipe or a terminal; going on would never end.
      return std::make_error_code(std::errc::io_error);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::expected<FileDescriptor, std::error_code> FileDescriptor::Open(const std::string& path, int flags, mode_t mode) {
  const int fd = RetryOnInterrupt([&] { return ::open(path.c_str(), flags, mode); });
  if (fd < 0) {
    return std::unexpected(LastSystemError());
  }
  return FileDescriptor(fd);
}

std::error_code FileDescriptor::Close() noexcept {
  const int fd = Release();
  if (fd < 0) {
    return {};
  }
  // Not retried: see the rule at the top of the header.
  if (::close(fd) != 0) {
    return LastSystemError();
  }
  return {};
}

std::expected<Pipe, std::error_code> OpenPipe(int flags) {
  int fds[2];
  if (::pipe2(fds, flags) != 0) {
    return std::unexpected(LastSystemError());
  }
  return Pipe{FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

}  // namespace murmel
