/*
 * Builds the debug log chain and chooses the worker count. openDebugLog yields a file or null,
 * debugSink writes messages to it as lines, and sinkLogger wraps the sink in a logger that
 * withFilePrefix can extend for one input file. A null file disables the sink, which makes the
 * loggers built on it empty.
 */
#include "debugsink.h"

#include <fcntl.h>
#include <sched.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"

namespace murmel::cmd {

std::expected<std::shared_ptr<logFile>, Error> openDebugLog(bool enabled) {
  if (!enabled) {
    return nullptr;
  }
  return openDebugLogAt(std::string(kDebugLogName));
}

std::expected<std::shared_ptr<logFile>, Error> openDebugLogAt(const std::string& path) {
  std::expected<FileDescriptor, std::error_code> file =
      FileDescriptor::Open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (!file) {
    return std::unexpected(
        Errorf("failed to open debug log {}: {}", path, OSError("open", path, file.error().value())));
  }
  return std::make_shared<logFile>(std::move(*file));
}

void debugSink::Logf(std::string_view message) {
  if (disabled_) {
    return;
  }
  std::string line;
  line.reserve(message.size() + 1);
  line.append(message);
  line.push_back('\n');
  // The line is complete before the lock is taken, newline included, so one write under the lock
  // keeps it whole.
  std::lock_guard lock(mu_);
  file_->Write(line);
}

processor::debugLogger sinkLogger(const std::shared_ptr<debugSink>& sink) {
  if (sink == nullptr || sink->Disabled()) {
    return {};
  }
  // The lambda shares ownership of the sink, so a logger stays usable after the caller drops its
  // own pointer.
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

// The outer max covers an empty list: 0 files on 8 CPUs give 1.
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
  // Reached when the affinity query fails; hardware_concurrency may return 0 for unknown, hence
  // the floor of 1.
  return std::max<int64_t>(1, std::thread::hardware_concurrency());
}

}  // namespace murmel::cmd
