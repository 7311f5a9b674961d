#include "processor/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string_view>
#include <system_error>

#include "base/file_descriptor.h"
#include "base/files.h"

namespace murmel::processor {

namespace {

namespace fs = std::filesystem;

// Enough attempts that only a directory flooded with our own names runs out.
constexpr int kCreateAttempts = 10000;

// Each thread draws from its own generator, so parallel workers need no lock;
// clashes between them are settled by the exclusive create.
uint32_t randomPart() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint32_t>(gen());
}

}  // namespace

std::expected<TempPath, Error> createSiblingTempPathSuffix(const std::string& anchorPath, const std::string& marker,
                                                           const std::string& suffix) {
  // The marker becomes part of a file name; one that names a path elsewhere
  // would put the file outside the anchor's directory.
  if (marker.empty() || fs::path(marker).filename().string() != marker) {
    return std::unexpected(Errorf("invalid temp marker: {}", Quote(marker)));
  }
  const fs::path dir = fs::path(anchorPath).parent_path();
  const std::string prefix = "." + marker + "-";
  // The suffix must not lead out of the directory either.
  if (suffix.find('/') != std::string::npos) {
    return std::unexpected(Errorf("failed to create temporary output next to {}: {}", anchorPath,
                                  Error::New("pattern contains path separator")));
  }

  std::string path;
  FileDescriptor file;
  std::error_code lastError = std::make_error_code(std::errc::file_exists);
  for (int attempt = 0; attempt < kCreateAttempts && !file; ++attempt) {
    path = (dir / (prefix + std::to_string(randomPart()) + suffix)).string();
    std::expected<FileDescriptor, std::error_code> opened =
        FileDescriptor::Open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (opened) {
      file = std::move(*opened);
    } else if (lastError = opened.error(); lastError != std::errc::file_exists) {
      break;
    }
  }
  if (!file) {
    const std::string pattern = (dir / (prefix + "*" + suffix)).string();
    return std::unexpected(Errorf("failed to create temporary output next to {}: {}", anchorPath,
                                  OSError("open", pattern, lastError.value())));
  }
  TempPath created(path);
  if (const std::error_code closed = file.Close()) {
    return std::unexpected(
        Errorf("failed to close temporary output {}: {}", path, OSError("close", path, closed.value())));
  }
  return created;
}

std::expected<TempPath, Error> createSiblingTempPath(const std::string& anchorPath, const std::string& marker) {
  return createSiblingTempPathSuffix(anchorPath, marker, ".tmp.flac");
}

std::expected<TempPath, Error> createSiblingStatsPath(const std::string& anchorPath) {
  return createSiblingTempPathSuffix(anchorPath, "loudnorm", ".tmp.json");
}

Error systemRename(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return OSError("rename", from + " " + to, errno);
  }
  return Error();
}

Error publishOutput(const std::string& tmpPath, const std::string& finalPath, mode_t mode, const outputFileDeps& deps) {
  // The temporary is created private so nobody reads it half-written; the
  // finished file is for whoever may read the folder's new files.
  if (::chmod(tmpPath.c_str(), NewFileMode(mode)) != 0) {
    return Errorf("failed to publish output to {}: {}", finalPath, OSError("chmod", tmpPath, errno));
  }
  if (Error err = deps.rename(tmpPath, finalPath)) {
    return Errorf("failed to publish output to {}: {}", finalPath, err);
  }
  return Error();
}

Error WriteArtefact(const std::string& path, mode_t mode, const std::function<Error(const std::string& tmpPath)>& fill,
                    const outputFileDeps& deps) {
  // The temporary keeps the extension, so whatever picks a format by the name
  // (the image muxer) picks the artefact's.
  const std::string base = BaseName(path);
  const size_t dot = base.rfind('.');
  const std::string suffix = ".tmp" + (dot == std::string::npos ? std::string() : base.substr(dot));
  auto created = createSiblingTempPathSuffix(path, "artefact", suffix);
  if (!created) {
    return created.error();
  }
  TempPath tmp = std::move(*created);  // removed unless published
  if (Error err = fill(tmp.path())) {
    return err;
  }
  if (Error err = publishOutput(tmp.path(), path, mode, deps)) {
    return err;
  }
  tmp.release();
  return Error();
}

}  // namespace murmel::processor
