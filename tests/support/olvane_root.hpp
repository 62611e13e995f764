#pragma once
// The daemon, the module and the settings reader use fixed paths under /opt/olvane. Tests
// give them a private copy, a temporary directory bind-mounted on /opt/olvane inside a
// mount namespace of their own (needs root), in one of two ways:
//   - OlvaneRoot::wrap runs one child process in its own namespace;
//   - PrivateOlvaneRoot moves the whole test program into one, for code under test that
//     runs inside the test process. Register it in one source file of the program:
//       [[maybe_unused]] auto* const privateRoot =
//           testing::AddGlobalTestEnvironment(new support::PrivateOlvaneRoot);

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace support {

// Settings lines that enable one service whose platform cannot be reached (nothing
// listens on the discard port), for tests of the local socket that need no platform: the
// daemon starts its socket while its connection attempts keep failing in the background.
inline constexpr const char* kUnreachablePlatform =
    "olvane_rdp_proxy_enabled = true\n"
    "olvane_instance_rdp_proxy_endpoint = \"wss://127.0.0.1:9/rdp-proxy\"\n";

// A temporary directory laid out as /opt/olvane: etc/, sockets/ and state/ exist.
class OlvaneRoot {
 public:
  OlvaneRoot();
  ~OlvaneRoot();
  OlvaneRoot(const OlvaneRoot&) = delete;
  OlvaneRoot& operator=(const OlvaneRoot&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path etc() const { return dir_ / "etc"; }
  std::filesystem::path state() const { return dir_ / "state"; }
  // The local socket as seen from outside the namespace (same inode as
  // localframe::kSocketPath inside it).
  std::filesystem::path socketPath() const;
  void writeSettings(const std::string& toml) const;

  // argv prefixed so that the program runs with this directory mounted on /opt/olvane.
  std::vector<std::string> wrap(const std::vector<std::string>& argv) const;

 private:
  std::filesystem::path dir_;
};

// Gives the test process its own /opt/olvane (an empty OlvaneRoot) before any test, or
// any thread, starts.
class PrivateOlvaneRoot : public testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

 private:
  std::optional<OlvaneRoot> root_;
};

}  // namespace support
