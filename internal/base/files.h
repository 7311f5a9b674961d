// File-system errors in one form, and whole-file writes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace murmel {

// The last element of a slash-separated path, trailing slashes ignored: "."
// for an empty path and "/" for one made of slashes only.
std::string BaseName(std::string_view path);

// The directory of a file path: everything before its last slash, "." when
// there is none and "/" when the only slash leads. No lexical cleaning, so
// "a/link/../b" keeps the meaning the file system gives it; a path ending
// in a slash names a directory and gives itself without the slash.
std::string DirName(std::string_view path);

// The shortest path that names what path names by lexical processing alone:
// repeated slashes and "." elements go, each ".." takes the element before
// it with it (one right after the root just goes; one that leads a relative
// path stays), and so does a trailing slash but the root's; "." for an empty
// path. Links are not looked at, so "a/link/../b" becomes "a/b".
std::string CleanPath(std::string_view path);

// "<op> <path>: <the system's description of errnum>".
Error OSError(std::string_view op, std::string_view path, int errnum);

// What tells a file from another one that takes its name, and one state of
// its content from the next: device and inode, size, modification time.
struct FileIdentity {
  dev_t Device = 0;
  ino_t Inode = 0;
  off_t Size = 0;
  int64_t ModifiedNs = 0;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file path names, links followed. Errors are OSError
// values of "stat".
std::expected<FileIdentity, Error> IdentifyFile(const std::string& path);

// Creates or truncates path with the given permission bits (before the
// process's file-creation mask) and writes all of data in one go, retrying
// short and interrupted writes. A failed close counts when the write
// succeeded. Errors are OSError values.
Error WriteWholeFile(const std::string& path, std::string_view data, mode_t mode = 0644);

// The mode a file created now with the permission bits `mode` gets: the bits
// less the process's file-creation mask. Safe to call from any thread.
mode_t NewFileMode(mode_t mode = 0666);

}  // namespace murmel
