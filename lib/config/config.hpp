#pragma once
// The process-wide settings store, filled once at start by ReadSettings and read by typed
// getters from any task. Keys are dotted ("tls.insecure") and matched without regard to case.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace config {

// Directory searched for settings files.
inline constexpr std::string_view kSettingsDirectory = "/opt/olvane/etc/";

// Adds the base names to the settings file list, reads and merges the listed files from
// the settings directory and sets up syslog routing from the [shared] table. Stops at the
// first file that cannot be read, keeping what was read before it; InMainSettingsFile tells
// whether that was the first file, which the others only amend.
common::Result<void> ReadSettings(const std::vector<std::string>& names);
bool InMainSettingsFile(const common::Error& error);

std::string GetConfigFileName();
std::string GetString(std::string_view key);
bool GetBool(std::string_view key);
bool GetBoolWithDefault(std::string_view key, bool fallback);
int64_t GetInt(std::string_view key);
int64_t GetIntWithDefault(std::string_view key, int64_t fallback);
std::vector<std::string> GetStringSlice(std::string_view key);

bool contains(const std::vector<std::string>& list, std::string_view text);

}  // namespace config
