#pragma once
// "olvane-icap -check": the settings file and the stored certificate read as a start would
// read them, every problem reported at once, each with the key it concerns, so that an
// operator can fix a file before a restart or an upgrade puts it into service (like
// "nginx -t"). Nothing is dialled: the platform's CA list and CRLs are checked at start.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace icapd {

struct SettingsProblem {
  std::string key;  // the setting concerned; empty for the file as a whole
  std::string message;
  bool operator==(const SettingsProblem&) const = default;
};

// Every problem of the settings file at `file`, in the order of the table of keys; none
// means a start will accept it. The certificate and key files it names are checked when the
// certificate exists (a missing pair is made by enrolment): readable, a certificate valid at
// `now`, and a private key that belongs to it.
std::vector<SettingsProblem> CheckSettingsFile(const std::filesystem::path& file,
                                               std::chrono::system_clock::time_point now);

}  // namespace icapd
