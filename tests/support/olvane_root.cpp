/*
 * Builds a throwaway directory tree and bind-mounts it over /opt/olvane inside a private mount
 * namespace. wrap leaves the mounting to a shell in a child process, while SetUp does it with
 * system calls for the calling process. In both, the namespace comes first and the mount second,
 * which keeps the mount from the host.
 */
#include "support/olvane_root.hpp"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "localframe/localframe.hpp"
#include "support/files.hpp"

namespace support {
namespace fs = std::filesystem;

namespace {
const fs::path kOlvaneDir = "/opt/olvane";
}  // namespace

OlvaneRoot::OlvaneRoot() : dir_(makeTempDir("olvane-root-")) {
  fs::create_directories(etc());
  fs::create_directories(socketPath().parent_path());
  fs::create_directories(state());
  fs::create_directories(kOlvaneDir);  // the mount point
}

OlvaneRoot::~OlvaneRoot() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

fs::path OlvaneRoot::socketPath() const {
  // Swaps the fixed prefix for the temporary one: /opt/olvane/sockets/x becomes dir_/sockets/x.
  return dir_ / fs::path(localframe::kSocketPath).lexically_relative(kOlvaneDir);
}

void OlvaneRoot::writeSettings(const std::string& toml) const {
  std::ofstream(etc() / "web-proxy-config.toml", std::ios::binary) << toml;
}

std::vector<std::string> OlvaneRoot::wrap(const std::vector<std::string>& argv) const {
  // sh -c takes the first argument after the script as $0, here the directory, so "$@" is exactly
  // argv.
  std::vector<std::string> wrapped = {
      "unshare", "-m", "--propagation", "private", "sh", "-c",
      "mount --bind \"$0\" /opt/olvane && exec \"$@\"", dir_.string()};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

void PrivateOlvaneRoot::SetUp() {
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "needs root: " << std::strerror(errno);
  // A new namespace can inherit shared propagation; without this the bind mount below could reach
  // the host.
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  root_.emplace();
  ASSERT_EQ(::mount(root_->dir().c_str(), kOlvaneDir.c_str(), nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);
}

void PrivateOlvaneRoot::TearDown() {
  ::umount(kOlvaneDir.c_str());
  root_.reset();
}

}  // namespace support
