/*
 * Splits and cleans slash-separated paths as text, and wraps stat, whole-file writing and the
 * file-creation mask. The path functions never touch the file system. Failed system calls become
 * messages through OSError, which has to be handed the errno value. NewFileMode asks /proc first
 * and falls back to umask(2) only when that gives no answer.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include "base/file_descriptor.h"

namespace murmel {

std::string BaseName(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  // At least one character stays: "/rec/dir//" shrinks to "/rec/dir" and gives "dir", while "//"
  // shrinks to "/".
  while (path.size() > 1 && path.back() == '/') {
    path.remove_suffix(1);
  }
  if (path == "/") {
    return "/";
  }
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string DirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    return ".";
  }
  if (slash == 0) {
    return "/";
  }
  return std::string(path.substr(0, slash));
}

std::string CleanPath(std::string_view path) {
  std::string cleaned = std::filesystem::path(path).lexically_normal().string();
  // lexically_normal keeps a trailing slash, so "/rec/ep12/.." comes out of it as "/rec/".
  while (cleaned.size() > 1 && cleaned.back() == '/') {
    cleaned.pop_back();
  }
  return cleaned.empty() ? "." : cleaned;
}

std::expected<FileIdentity, Error> IdentifyFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(OSError("stat", path, errno));
  }
  return FileIdentity{st.st_dev, st.st_ino, st.st_size,
                      static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

Error OSError(std::string_view op, std::string_view path, int errnum) {
  return Error::New(fmt::format("{} {}: {}", op, path, std::strerror(errnum)));
}

Error WriteWholeFile(const std::string& path, std::string_view data, mode_t mode) {
  std::expected<FileDescriptor, std::error_code> file =
      FileDescriptor::Open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (!file) {
    return OSError("open", path, file.error().value());
  }
  Error err;
  if (const std::error_code written = file->Write(data)) {
    err = OSError("write", path, written.value());
  }
  // Close runs even after a failed write, whose error is then kept as the earlier cause. The file
  // is not removed on failure.
  if (const std::error_code closed = file->Close(); closed && !err) {
    err = OSError("close", path, closed.value());
  }
  return err;
}

namespace {

// The mask as the kernel reports it, without touching it; absent where /proc
// does not show it.
std::optional<mode_t> maskFromProc() {
  std::FILE* f = std::fopen("/proc/self/status", "re");
  if (f == nullptr) {
    return std::nullopt;
  }
  std::optional<mode_t> mask;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned value = 0;
    // The blank in the format matches the tab after the colon; %o reads the value as octal.
    if (std::sscanf(line, "Umask: %o", &value) == 1) {
      mask = static_cast<mode_t>(value & 0777);
      break;
    }
  }
  std::fclose(f);
  return mask;
}

// umask(2) reads the mask only by replacing it, and a file another thread
// creates meanwhile would get the wrong mode; so that is done once only.
mode_t maskFromSyscall() {
  static std::once_flag once;
  static mode_t mask = 022;
  std::call_once(once, [] {
    // 077 keeps other users out of a file created in this short gap; the next call restores the
    // mask.
    mask = ::umask(077);
    ::umask(mask);
  });
  return mask;
}

}  // namespace

mode_t NewFileMode(mode_t mode) {
  const std::optional<mode_t> mask = maskFromProc();
  // 0666 with mask 022 gives 0644; 07777 drops file-type bits that a caller's st_mode would bring.
  return mode & ~(mask ? *mask : maskFromSyscall()) & 07777;
}

}  // namespace murmel
