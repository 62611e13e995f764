// The state file's format, and the cache's sessions carried through it: what is kept and
// what never is, every way a text is refused, and the writer's coalescing and final write.

#include "sessionstate/format.hpp"
#include "sessionstate/restore.hpp"
#include "sessionstate/state_file.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "control/cred_cache.hpp"
#include "support/captured_stderr.hpp"

namespace sessionstate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

model::WebServiceObject portal(const std::string& placeholder) {
  model::WebServiceObject s;
  s.SessionID = "s1";
  s.RandomKey = placeholder;
  s.Address = "https://Portal.example:8443/app";
  s.LoginPageURL = "https://portal.example/login";
  s.Username = "alice";
  s.Password = "never-written";
  s.UsernameFieldName = "user";
  s.PasswordFieldName = "pass";
  s.LoginRequestUrl = "https://portal.example/do-login";
  s.LoginRequestPasswordProperty = "password";
  return s;
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/session-state-XXXXXX";
    dir_ = ::mkdtemp(name);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path operator/(const char* name) const { return dir_ / name; }

 private:
  fs::path dir_;
};

TEST(SessionStateFormat, CacheSessionsComeBackWithoutPasswordsAndWithTheirAnnouncer) {
  control::CredCache before;
  before.SetCredentials("s1", {portal("PH1"), portal("PH2")});
  before.setAnnouncer("s1", {{}, {"rdp-mitm", "b"}});
  before.SetCredentials("s2", {portal("PH3")});  // announced, announcer not (yet) recorded

  const std::string text = encode(before.storedSessions());
  EXPECT_EQ(text.find("never-written"), std::string::npos) << text;
  EXPECT_EQ(text.find("Password\""), std::string::npos) << text;
  auto decoded = decode(text);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;

  control::CredCache after;
  after.restore(std::move(*decoded));
  auto [services, found] = after.GetCredentials("s1");
  ASSERT_TRUE(found);
  ASSERT_EQ(services.size(), 2u);
  model::WebServiceObject expected = portal("PH2");
  expected.Password.clear();
  expected.Hostname = "https://Portal.example";
  EXPECT_EQ(services[1], expected);
  const auto announcer = after.announcer("s1");
  ASSERT_TRUE(announcer);
  EXPECT_EQ(announcer->serviceInstance, (control::ServiceInstance{"rdp-mitm", "b"}));
  EXPECT_TRUE(announcer->connection.expired()) << "a restored session has no connection of its own";
  EXPECT_TRUE(after.GetCredentials("s2").second);
  EXPECT_FALSE(after.announcer("s2"));
}

// The announcement time goes through the file; a file of an earlier release, without it,
// still reads, its sessions' time unknown.
TEST(SessionStateFormat, KeepsTheAnnouncementTimeAndReadsFilesWithoutIt) {
  const auto announced = std::chrono::system_clock::time_point(std::chrono::seconds(1797000000));
  auto decoded = decode(encode({{"s1", {portal("PH1")}, std::nullopt, announced}}));
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  EXPECT_EQ(decoded->at(0).announced, announced);

  decoded = decode(R"({"format":"olvane-session-state","version":1,"sessions":[{"session":"old",)"
                   R"("service":"rdp-proxy","instance":"1","web_services":[{"RandomKey":"PH"}]}]})");
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  EXPECT_EQ(decoded->at(0).announced, std::chrono::system_clock::time_point{});
  EXPECT_FALSE(decode(R"({"format":"olvane-session-state","version":1,"sessions":[{"session":"a",)"
                      R"("announced":"yesterday","web_services":[]}]})")
                   .ok());
}

// A session older than the bound, or of a service no longer enabled, is not restored; one
// of unknown age starts its age now; a bound of zero keeps every age.
TEST(SessionStateRestore, DropsSessionsOlderThanTheBoundAndOfDisabledServices) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1797000000));
  const auto daysAgo = [&](int days) { return now - std::chrono::days(days); };
  const control::ServiceInstance proxy{"rdp-proxy", "1"}, mitm{"rdp-mitm", "1"};
  const std::vector<control::StoredSession> read = {
      {"recent", {portal("PH1")}, proxy, daysAgo(1)},
      {"too-old", {portal("PH2")}, proxy, daysAgo(8)},
      {"unknown-age", {portal("PH3")}, proxy, {}},
      {"disabled", {portal("PH4")}, mitm, daysAgo(1)},
      {"no-announcer", {portal("PH5")}, std::nullopt, daysAgo(1)},
  };
  const auto ids = [](const Restored& restored) {
    std::vector<std::string> kept;
    for (const auto& session : restored.kept) kept.push_back(session.sessionID);
    return kept;
  };

  Restored restored = selectRestored(read, {now, std::chrono::days(7), {"rdp-proxy"}});
  EXPECT_EQ(ids(restored), (std::vector<std::string>{"recent", "unknown-age", "no-announcer"}));
  EXPECT_EQ(restored.tooOld, 1u);
  EXPECT_EQ(restored.serviceDisabled, 1u);
  EXPECT_EQ(restored.kept[1].announced, now) << "an unknown age starts now, so that it ends one day";

  restored = selectRestored(read, {now, std::chrono::seconds(0), {"rdp-proxy", "rdp-mitm"}});
  EXPECT_EQ(restored.kept.size(), read.size()) << "zero keeps every age";
}

TEST(SessionStateFormat, RefusesAnythingButAWholeDocumentOfItsVersion) {
  const std::string whole = encode({{"s1", {portal("PH1")}, control::ServiceInstance{"rdp-proxy", "1"}, {}}});
  const struct {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"empty", "", "not JSON"},
      {"truncated", whole.substr(0, whole.size() - 3), "not JSON"},
      {"another document", R"({"sessions":[]})", "not a session state file"},
      {"no version", R"({"format":"olvane-session-state","sessions":[]})", "no version"},
      {"another version", R"({"format":"olvane-session-state","version":2,"sessions":[]})", "version 2, expected 1"},
      {"session without id", R"({"format":"olvane-session-state","version":1,"sessions":[{"web_services":[]}]})",
       "sessions[0]: no session id"},
      {"field of another type",
       R"({"format":"olvane-session-state","version":1,"sessions":[{"session":"a","web_services":[{"RandomKey":7}]}]})",
       "sessions[0]: web_services[0]: RandomKey is not a string"},
  };
  for (const auto& c : cases) {
    auto decoded = decode(c.text);
    ASSERT_FALSE(decoded.ok()) << c.name;
    EXPECT_TRUE(decoded.error().message.starts_with(c.error)) << c.name << ": " << decoded.error().message;
  }
}

// Only a file that reads but does not parse is set aside, under a name no earlier one
// holds; a file that cannot be read is kept for the operator with an ERROR, and the caller
// told not to write over it; temporary files of a write cut short are removed.
TEST(SessionStateFile, SetsAsideOnlyWhatDoesNotParseAndNeverOverwritesEvidence) {
  TempDir dir;
  const std::string path = (dir / "sessions").string();
  auto loaded = loadOrSetAside(path);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->empty());
  EXPECT_FALSE(fs::exists(dir / "sessions.damaged"));

  std::ofstream(dir / "sessions.damaged") << "set aside by an earlier start";
  std::ofstream(dir / "sessions") << "{\"format\":";
  loaded = loadOrSetAside(path);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->empty());
  EXPECT_FALSE(fs::exists(dir / "sessions"));
  EXPECT_EQ(readAll(dir / "sessions.damaged"), "set aside by an earlier start");
  EXPECT_EQ(readAll(dir / "sessions.damaged.1"), "{\"format\":");

  // A path that opens but cannot be read (a directory; for the daemon's user, a file
  // written by root in a manual run fails the same way, at open).
  fs::remove(dir / "sessions.damaged.1");
  fs::create_directory(dir / "sessions");
  std::ofstream(dir / "sessions" / "inside") << "x";
  testing::internal::CaptureStderr();
  logging::SetLoggingLevel("INFO");
  EXPECT_FALSE(loadOrSetAside(path)) << "an unreadable file is not replaced by an empty state";
  const std::string err = support::capturedStderr();
  EXPECT_NE(err.find("[ERROR] Session state file " + path + " cannot be read (Is a directory): kept as it is"),
            std::string::npos)
      << err;
  EXPECT_TRUE(fs::exists(dir / "sessions" / "inside"));
  EXPECT_FALSE(fs::exists(dir / "sessions.damaged.1"));

  // Leftovers of killed writes go; a file that merely looks similar stays.
  fs::remove_all(dir / "sessions");
  std::ofstream(dir / ".sessions.0123abcd") << "half";
  std::ofstream(dir / ".sessions.notmine") << "x";
  std::ofstream(dir / ".other.0123abcd") << "x";
  ASSERT_TRUE(loadOrSetAside(path));
  EXPECT_FALSE(fs::exists(dir / ".sessions.0123abcd"));
  EXPECT_TRUE(fs::exists(dir / ".sessions.notmine"));
  EXPECT_TRUE(fs::exists(dir / ".other.0123abcd"));
}

// A burst of changes costs one write, of the state at write time; a change the window has
// not written yet is written by flush; the file is private to the daemon's user.
TEST(SessionStateWriter, ABurstOfChangesIsOneWriteAndFlushWritesWhatIsPending) {
  TempDir dir;
  const std::string path = (dir / "sessions").string();
  control::CredCache cache;
  std::atomic<int> snapshots = 0;
  StateWriter writer(path, [&] {
    ++snapshots;
    return cache.storedSessions();
  }, 2s);
  cache.onChange([&] { writer.changed(); });
  for (int i = 0; i < 100; ++i) cache.SetCredentials("s" + std::to_string(i), {portal("PH")});

  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(path) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(snapshots, 1);
  auto written = decode(readAll(path));
  ASSERT_TRUE(written.ok()) << written.error().message;
  EXPECT_EQ(written->size(), 100u);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  cache.ClearCredentials("s0");
  writer.flush();
  written = decode(readAll(path));
  ASSERT_TRUE(written.ok()) << written.error().message;
  EXPECT_EQ(written->size(), 99u) << "flush wrote the pending change at once";
  EXPECT_EQ(snapshots, 2);
}

// The writer never makes a file larger than the reader takes: the sessions announced last
// are kept, the oldest left out, and the number left out is told.
TEST(SessionStateWriter, KeepsWithinTheSizeTheReaderTakes) {
  TempDir dir;
  const std::string path = (dir / "sessions").string();
  std::vector<control::StoredSession> sessions;
  const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1797000000));
  for (int i = 0; i < 200; ++i)
    sessions.push_back({"s" + std::to_string(i), {portal("PH")}, std::nullopt, start + std::chrono::seconds(i)});
  const std::size_t whole = encode(sessions).size();
  const std::size_t bound = whole / 2;
  StateWriter writer(path, [&] { return sessions; }, 10ms, bound);
  writer.changed();
  ASSERT_TRUE(writer.flush());
  const std::string text = readAll(path);
  EXPECT_LE(text.size(), bound);
  auto written = decode(text);
  ASSERT_TRUE(written.ok()) << written.error().message;
  EXPECT_GT(written->size(), 80u) << "far more left out than needed";
  EXPECT_EQ(writer.sessionsLeftOut(), 200u - written->size());
  for (const auto& session : *written)
    EXPECT_GE(session.announced, start + std::chrono::seconds(200 - static_cast<int>(written->size())))
        << session.sessionID << " is older than one left out";
}

// A small file system of its own over `dir`, in a mount namespace of the test's own, so
// that the disk can fill and free without touching the machine's.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& dir) : dir_(dir) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0)
      error_ = std::strerror(errno);
  }
  ~SmallDisk() { ::umount2(dir_.c_str(), MNT_DETACH); }
  const std::string& error() const { return error_; }

  // Fills what is free with one file.
  void fill() {
    std::ofstream ballast(dir_ / "ballast", std::ios::binary);
    const std::string block(4096, 'x');
    while (ballast.write(block.data(), block.size()) && ballast.flush()) {}
  }
  void free() { fs::remove(dir_ / "ballast"); }

 private:
  fs::path dir_;
  std::string error_;
};

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(10ms))
    if (done()) return true;
  return done();
}

std::size_t sessionsOnDisk(const std::string& path) {
  auto decoded = decode(readAll(path));
  return decoded ? decoded->size() : 0;
}

// A write that fails for want of space leaves the file known to differ: it is retried
// once space comes back, with no further change, and a stop writes it at once. Each
// failure is counted.
TEST(SessionStateWriter, AWriteThatFailsOnAFullDiskIsRetriedAndFlushedAtTheStop) {
  TempDir dir;
  const fs::path state = dir / "state";
  fs::create_directory(state);
  SmallDisk disk(state);
  ASSERT_EQ(disk.error(), "") << "needs root";
  const std::string path = (state / "sessions").string();
  control::CredCache cache;
  StateWriter writer(path, [&] { return cache.storedSessions(); }, 100ms);
  cache.onChange([&] { writer.changed(); });

  disk.fill();
  cache.SetCredentials("s1", {portal("PH1")});
  ASSERT_TRUE(eventually([&] { return writer.writeFailures() >= 1; }));
  EXPECT_FALSE(writer.upToDate());
  disk.free();
  ASSERT_TRUE(eventually([&] { return sessionsOnDisk(path) == 1; })) << "not retried once space came back";
  EXPECT_TRUE(writer.upToDate());

  disk.fill();
  cache.SetCredentials("s2", {portal("PH2")});
  ASSERT_TRUE(eventually([&] { return writer.writeFailures() >= 2; }));
  disk.free();
  EXPECT_TRUE(writer.flush());
  EXPECT_EQ(sessionsOnDisk(path), 2u) << "the stop did not write what differed";
  EXPECT_TRUE(writer.upToDate());
  for (const auto& entry : fs::directory_iterator(state))
    EXPECT_EQ(entry.path().filename(), "sessions") << "a failed write left a file behind";
}

}  // namespace
}  // namespace sessionstate
