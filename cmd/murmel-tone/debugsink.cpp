#include "debugsink.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"

namespace murmel::cmd {

void logFile::Write(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void logFile::Close() {
  if (fd_ >= 0) {
    const int fd = fd_;
    fd_ = -1;
    ::close(fd);
  }
}

std::expected<std::shared_ptr<logFile>, Error> openDebugLog(bool enabled) {
  if (!enabled) {
    return nullptr;
  }
  return openDebugLogAt(std::string(kDebugLogName));
}

std::expected<std::shared_ptr<logFile>, Error> openDebugLogAt(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return std::unexpected(Errorf("failed to open debug log {}: {}", path, OSError("open", path, errno)));
  }
  return std::make_shared<logFile>(fd);
}

void debugSink::Logf(std::string_view message) {
  if (disabled_) {
    return;
  }
  std::string line;
  line.reserve(message.size() + 1);
  line.append(message);
  line.push_back('\n');
  std::lock_guard lock(mu_);
  file_->Write(line);
}

processor::debugLogger sinkLogger(const std::shared_ptr<debugSink>& sink) {
  if (sink == nullptr || sink->Disabled()) {
    return {};
  }
  return processor::debugLogger([sink](std::string_view line) { sink->Logf(line); });
}

processor::debugLogger withFilePrefix(const std::string& path, const processor::debugLogger& logger) {
  if (!logger) {
    return {};
  }
  std::string prefix = "[" + BaseName(path) + "] ";
  return processor::debugLogger(
      [prefix = std::move(prefix), logger](std::string_view line) { logger.Logf("{}{}", prefix, line); });
}

int64_t resolveJobsFor(int64_t fileCount, int64_t cpus) { return std::max<int64_t>(1, std::min(fileCount, cpus)); }

int64_t resolveJobs(int64_t fileCount) { return resolveJobsFor(fileCount, availableCPUs()); }

int64_t availableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) {
      return n;
    }
  }
  return std::max<int64_t>(1, std::thread::hardware_concurrency());
}

}  // namespace murmel::cmd
