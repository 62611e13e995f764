#pragma once
// Reading the settings ("config") files into one Settings value, once at start. The
// assembly passes the value down; nothing keeps it process-wide.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "settings/settings.hpp"

namespace settings {

// Directory searched for settings files.
inline constexpr std::string_view kSettingsDirectory = "/opt/olvane/etc/";

struct LoadedSettings {
  Settings values;
  std::string fileName;  // path of the last file read; empty when no name was given
};

// Reads the files of the base names in order from `directory` (empty and repeated names
// skipped) and merges them: a later file replaces the keys it holds. Each key the table
// of keys does not know is logged as a warning naming its file. Stops at the first file
// that cannot be read; InMainSettingsFile tells whether that was the first file, which
// the others only amend.
common::Result<LoadedSettings> ReadSettings(const std::vector<std::string>& names,
                                            const std::filesystem::path& directory = kSettingsDirectory);
bool InMainSettingsFile(const common::Error& error);

}  // namespace settings
