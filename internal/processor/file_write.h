// Hidden temporary files beside an input, and publishing a finished output by
// a rename. A temporary name is "." + marker + "-" + random digits + suffix;
// the file is created exclusively with permissions 0600 and closed at once, so
// only its name is handed on (in an owner that removes the file unless it is
// released) and its writer reopens it.
#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/temp_path.h"

namespace murmel::processor {

// A new empty file ".<marker>-<digits><suffix>" in the anchor's directory,
// never one that existed before, owned by the caller. Errors: "invalid temp marker: <quoted marker>"
// (a marker that is empty or not its own last path element), "failed to create
// temporary output next to <path>: <cause>", "failed to close temporary output
// <path>: <cause>" (the file is removed again).
std::expected<TempPath, Error> createSiblingTempPathSuffix(const std::string& anchorPath, const std::string& marker,
                                                           const std::string& suffix);

// createSiblingTempPathSuffix with the suffix ".tmp.flac".
std::expected<TempPath, Error> createSiblingTempPath(const std::string& anchorPath, const std::string& marker);

// A loudnorm statistics file: marker "loudnorm", suffix ".tmp.json".
std::expected<TempPath, Error> createSiblingStatsPath(const std::string& anchorPath);

// The operating system's rename. Error: "rename <from> <to>: <reason>".
Error systemRename(const std::string& from, const std::string& to);

using TempOutputFunc =
    std::function<std::expected<TempPath, Error>(const std::string& anchorPath, const std::string& marker)>;
using RenameFunc = std::function<Error(const std::string& from, const std::string& to)>;

// The file-system steps of writing and publishing an output, replaceable so
// that a test can make one of them fail; the default value holds the real
// ones.
struct outputFileDeps {
  // Creates the pass-2 temporary output.
  TempOutputFunc createTempOutput = createSiblingTempPath;
  // Moves a finished output to its final name.
  RenameFunc rename = systemRename;
};

// Gives the temporary file the mode a new file with the bits `mode` gets under
// the umask (it was private while written), then moves it to the final path
// with the rename of deps, replacing a file already there. Error: "failed to
// publish output to <path>: <cause>" (the final path); the temporary file is
// then left for the caller to remove.
Error publishOutput(const std::string& tmpPath, const std::string& finalPath, mode_t mode = 0666,
                    const outputFileDeps& deps = {});

// Writes the file at path whole or not at all: fill writes the content into a
// fresh hidden temporary beside path (".artefact-<digits>.tmp" + path's
// extension, created 0600), which publishOutput then moves to path with the
// mode a new file with the bits `mode` gets. On any failure the temporary is
// removed and path keeps what it held. Errors: those of
// createSiblingTempPathSuffix and publishOutput, and fill's unchanged.
Error WriteArtefact(const std::string& path, mode_t mode, const std::function<Error(const std::string& tmpPath)>& fill,
                    const outputFileDeps& deps = {});

}  // namespace murmel::processor
