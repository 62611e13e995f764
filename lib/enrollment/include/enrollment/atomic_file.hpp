#pragma once
// Replacing a file so that a reader, or the next start after a crash, finds either the old
// file or the whole new one, never a part of it.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace enrollment {

// How a replaced file's failures are worded: "<createFailure> '<path>': open <path>: ..."
// while the new file is being made, "<writeFailure> '<path>': write <path>: ..." while its
// content is being written and put in place. Both name the file being replaced, never the
// temporary one.
struct FileRole {
  std::string_view createFailure;  // e.g. "Failed to create certificate file"
  std::string_view writeFailure;   // e.g. "Failed to write certificate to file"
};

// What mode the new file gets.
struct FileMode {
  mode_t mode;          // for a new file, less the process's file-creation mask
  bool keepExisting;    // a file already at the path passes its mode on instead
  bool exact;           // set `mode` exactly, whatever the mask says (private keys)
};

// Writes `text` to a new file in the directory of `path`, syncs it and renames it over
// `path`. The old file's mode never matters: only the new file's mode is set, so a file
// the process cannot change is still replaced. On failure the old file is untouched and
// the temporary file removed.
common::Result<void> replaceFile(const std::string& path, std::string_view text, FileMode mode, FileRole role);

}  // namespace enrollment
