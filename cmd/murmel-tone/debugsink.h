// The debug log: "murmel-tone-debug.log" in the working directory with
// --debug, one line per logging call, the lines of all threads kept whole;
// without --debug every line is discarded.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file_descriptor.h"
#include "processor/filters.h"

namespace murmel::cmd {

inline constexpr std::string_view kDebugLogName = "murmel-tone-debug.log";

// An open log file; closed by Close or by the destructor.
class logFile {
 public:
  explicit logFile(FileDescriptor file) : file_(std::move(file)) {}

  // Writes all of the bytes; errors are ignored, as a debug log must never
  // fail a run.
  void Write(std::string_view bytes) { (void)file_.Write(bytes); }
  // A second call does nothing.
  void Close() { (void)file_.Close(); }

 private:
  FileDescriptor file_;
};

// Without enabled: no file (a null one), no error. With it: creates or
// truncates "murmel-tone-debug.log" in the working directory (mode 0666
// before the umask). Error: "failed to open debug log <path>: <cause>".
std::expected<std::shared_ptr<logFile>, Error> openDebugLog(bool enabled);
// The same at a given path, for tests.
std::expected<std::shared_ptr<logFile>, Error> openDebugLogAt(const std::string& path);

// The writer behind the debug log; shared by every thread.
class debugSink {
 public:
  explicit debugSink(std::shared_ptr<logFile> file) : file_(std::move(file)), disabled_(file_ == nullptr) {}

  // Writes the message and "\n" as one line; nothing when disabled.
  void Logf(std::string_view message);

  bool Disabled() const { return disabled_; }

 private:
  std::mutex mu_;
  std::shared_ptr<logFile> file_;
  bool disabled_;
};

// The shared logger bound to the sink. A disabled sink gives the empty
// logger, so no line is even formatted.
processor::debugLogger sinkLogger(const std::shared_ptr<debugSink>& sink);

// A logger that writes "[<base name of path>] " and its message through
// logger. The prefix is an argument, never part of a format, so a "%" or a
// brace in a file name stays as it is. The empty logger stays empty.
processor::debugLogger withFilePrefix(const std::string& path, const processor::debugLogger& logger);

// The worker count: the file count capped at the CPUs available to the
// process, and at least 1.
int64_t resolveJobs(int64_t fileCount);
int64_t resolveJobsFor(int64_t fileCount, int64_t cpus);
// The logical CPUs this process may run on (at least 1).
int64_t availableCPUs();

}  // namespace murmel::cmd
