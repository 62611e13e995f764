#pragma once
// Small file helpers the fixtures and tests share.

#include <filesystem>
#include <string>

namespace support {

// The whole file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// A new, empty directory below the system's temporary directory, named <prefix>XXXXXX.
// Throws when none can be made: a fixture without its directory cannot run at all.
std::filesystem::path makeTempDir(const std::string& prefix);

}  // namespace support
