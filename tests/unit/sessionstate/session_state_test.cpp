// The state file's format, and the cache's sessions carried through it: what is kept and
// what never is, every way a text is refused, and the writer's coalescing and final write.

#include "sessionstate/format.hpp"
#include "sessionstate/state_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "control/cred_cache.hpp"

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

TEST(SessionStateFormat, RefusesAnythingButAWholeDocumentOfItsVersion) {
  const std::string whole = encode({{"s1", {portal("PH1")}, control::ServiceInstance{"rdp-proxy", "1"}}});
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

TEST(SessionStateFile, MissingFileMeansNoSessionsAndADamagedOneIsSetAside) {
  TempDir dir;
  EXPECT_TRUE(loadOrSetAside((dir / "sessions").string()).empty());
  EXPECT_FALSE(fs::exists(dir / "sessions.damaged"));

  std::ofstream(dir / "sessions") << "{\"format\":";
  EXPECT_TRUE(loadOrSetAside((dir / "sessions").string()).empty());
  EXPECT_FALSE(fs::exists(dir / "sessions"));
  EXPECT_EQ(readAll(dir / "sessions.damaged"), "{\"format\":");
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

}  // namespace
}  // namespace sessionstate
