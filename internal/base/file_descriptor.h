// How the program talks to the operating system through file descriptors:
// one owner type and one rule for calls that a signal interrupts.
//
// The rule: a call that fails with EINTR (a signal arrived before it did
// anything) is made again, whatever the call; a short read or write is the
// caller's to continue. close(2) alone is never made again: Linux releases
// the descriptor even when close reports EINTR, so a second close could
// close a descriptor another thread has been given meanwhile.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace murmel {

// Makes the call until it does not fail with EINTR; returns its last result.
// For the calls that report failure as -1 with errno set.
template <typename Call>
auto RetryOnInterrupt(Call&& call) -> decltype(call()) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

// The errno of the call that just failed, as an error code.
inline std::error_code LastSystemError() { return std::error_code(errno, std::generic_category()); }

// Writes all of data to fd, continuing after short and interrupted writes.
// The error of the write that failed; EIO for one that wrote nothing.
std::error_code WriteAll(int fd, std::string_view data);

// An open file descriptor, closed by Close or, with any error unreported,
// by the destructor. Owners move; they are never copied.
class FileDescriptor {
 public:
  FileDescriptor() noexcept = default;
  // Takes over fd (-1 for none).
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.Release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = other.Release();
    }
    return *this;
  }
  ~FileDescriptor() { Close(); }

  // open(2) of path with the flags and, for a file it creates, the
  // permission bits (before the process's file-creation mask).
  static std::expected<FileDescriptor, std::error_code> Open(const std::string& path, int flags, mode_t mode = 0);

  // The descriptor; -1 when none is owned.
  int Get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Hands the descriptor on; nothing is owned any more.
  int Release() noexcept { return std::exchange(fd_, -1); }

  // WriteAll to the descriptor.
  std::error_code Write(std::string_view data) const { return WriteAll(fd_, data); }

  // Closes the descriptor, which is released first, so a second call does
  // nothing and returns no error.
  std::error_code Close() noexcept;

 private:
  int fd_ = -1;
};

// Both ends of a new pipe, created with the flags of pipe2(2).
struct Pipe {
  FileDescriptor read;
  FileDescriptor write;
};
std::expected<Pipe, std::error_code> OpenPipe(int flags);

}  // namespace murmel
