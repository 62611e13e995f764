#include "enrollment/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <utility>

namespace enrollment {
namespace {

// An open temporary file, removed again unless it has been renamed into place.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // Creates a fresh file beside `target` (same directory, so the rename stays within one
  // file system); errno tells why when it fails.
  bool create(const std::filesystem::path& target, mode_t mode) {
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
      const auto name = target.parent_path() / fmt::format(".{}.{:08x}", target.filename().string(), random());
      fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd_ >= 0) {
        path_ = name.string();
        return true;
      }
      if (errno != EEXIST) return false;
    }
    return false;
  }

  int fd() const { return fd_; }

  // A failure here can be a late write error.
  bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

  bool renameTo(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) return false;
    path_.clear();
    return true;
  }

 private:
  int fd_ = -1;
  std::string path_;
};

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    text.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

// The mode the new file must be given explicitly; none when the creation mode (less the
// mask) is right.
std::optional<mode_t> explicitMode(const std::string& path, FileMode mode) {
  struct stat existing {};
  if (mode.keepExisting && ::stat(path.c_str(), &existing) == 0) return existing.st_mode & 07777;
  if (mode.exact) return mode.mode;
  return std::nullopt;
}

// The rename is durable only once the directory entry is: a failure here leaves the new
// file in place and readable, so it is not reported.
void syncDirectory(const std::filesystem::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

common::Result<void> replaceFile(const std::string& path, std::string_view text, FileMode mode, FileRole role) {
  auto failed = [&](std::string_view roleText, std::string_view step) {
    return common::fail("{} '{}': {} {}: {}", roleText, path, step, path, std::strerror(errno));
  };
  std::filesystem::path target(path);
  if (!target.has_parent_path()) target = std::filesystem::path(".") / target;

  TemporaryFile file;
  if (!file.create(target, mode.mode)) return failed(role.createFailure, "open");
  if (auto wanted = explicitMode(path, mode); wanted && ::fchmod(file.fd(), *wanted) != 0)
    return failed(role.createFailure, "chmod");
  if (!writeAll(file.fd(), text)) return failed(role.writeFailure, "write");
  if (::fsync(file.fd()) != 0) return failed(role.writeFailure, "fsync");
  if (!file.close()) return failed(role.writeFailure, "close");
  if (!file.renameTo(path)) return failed(role.writeFailure, "rename");
  syncDirectory(target.parent_path());
  return {};
}

}  // namespace enrollment
