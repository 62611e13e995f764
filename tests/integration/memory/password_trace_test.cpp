// What the running daemon's memory holds a little after its logins were answered: none of
// the password's bytes, raw or in any escaped form. Read twice, as an administrator or a
// crash handler would: a core taken with gcore, and the process's mappings read through
// /proc/<pid>/mem (both as root, which passes the daemon's refusal to be dumped or
// attached to by processes of its own user). Under AddressSanitizer only the second: its
// shadow memory would make a core terabytes large, and it is left out of the reading.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "localframe/localframe.hpp"
#include "support/local_socket.hpp"
#include "support/olvane_root.hpp"
#include "support/process.hpp"
#include "support/secret_forms.hpp"
#include "support/sim_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kDaemon = OLVANE_BINARY_DIR "/tools/olvane-icap/olvane-icap";
constexpr const char* kSession = "5e55-10n";
constexpr const char* kPlaceholder = "PLC7hold3r";
// Every escaper changes it: a blank, "&", "=", "+" and "%" (form), a quote, a backslash,
// "<", ">" and "&" (JSON), "&", "<", ">", both quotes (XML); long and odd enough that no
// other bytes of a process match it by chance.
constexpr const char* kPassword = "Qz7 pw&<k9>\"'\\=+%Vx-unique";

std::string settingsFor(const support::SimProcess& platform) {
  return "API_CA_CRT = \"\"\"\n" + platform.caPem() + "\"\"\"\n" +
         "auth_credentials_client_id = \"sim-client\"\n"
         "auth_credentials_client_secret = \"sim-secret\"\n"
         "olvane_public_endpoint = \"" + platform.publicEndpoint() + "\"\n"
         "certificate_file = \"/opt/olvane/etc/icap.crt\"\n"
         "private_key_file = \"/opt/olvane/etc/icap.key\"\n"
         "web_proxy_name = \"web1\"\n"
         "olvane_rdp_proxy_enabled = true\n"
         "olvane_instance_rdp_proxy_endpoint = \"" + platform.controlUrl("/rdp-proxy") + "\"\n" +
         "olvane_rdp_mitm_enabled = false\n"
         "enable_ha_mode = false\n";
}

model::WebServiceObject portal() {
  model::WebServiceObject s;
  s.RandomKey = kPlaceholder;
  s.Address = "https://portal.example/";
  s.LoginRequestUrl = "https://portal.example/login";
  s.LoginRequestPasswordProperty = "password";
  s.Password = kPassword;
  return s;
}

struct Login {
  std::string contentType;
  std::string body;
};

// One login of each content kind, the two that may come without a content type both ways.
std::vector<Login> logins() {
  const std::string ph = kPlaceholder;
  return {
      {"application/x-www-form-urlencoded", "user=alice&password=" + ph},
      {"multipart/form-data; boundary=B",
       "--B\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\n" + ph + "\r\n--B--"},
      {"application/json", R"({"user":"alice","password":")" + ph + R"("})"},
      {"", R"({"password":")" + ph + R"("})"},
      {"application/xml", "<login><password>" + ph + "</password></login>"},
      {"", "<login><password>" + ph + "</password></login>"},
  };
}

std::string frame(const Login& login) {
  return localframe::encode("https://portal.example/login",
                            {"", login.contentType, std::string("Mozilla/5.0 (X11) Session=") + kSession}, login.body)
      .value();
}

// Counts each of `forms` in a stream of bytes given in chunks of any size; a match may
// span two chunks. A core or a process is far larger than what this test holds at once.
class OccurrenceCounter {
 public:
  explicit OccurrenceCounter(const std::vector<support::SecretForm>& forms) : forms_(forms), counts_(forms.size(), 0) {
    for (const auto& form : forms_) longest_ = std::max(longest_, form.text.size());
  }

  void feed(const char* data, size_t size) {
    const size_t carried = window_.size();
    window_.append(data, size);
    for (size_t i = 0; i < forms_.size(); ++i) {
      // A match that ends inside the carried tail was counted with the previous chunk.
      const size_t from = carried >= forms_[i].text.size() ? carried - forms_[i].text.size() + 1 : 0;
      for (size_t at = window_.find(forms_[i].text, from); at != std::string::npos;
           at = window_.find(forms_[i].text, at + 1))
        ++counts_[i];
    }
    window_.erase(0, window_.size() > longest_ ? window_.size() - longest_ : 0);
  }

  // Between two regions that are not adjacent: no match may span them.
  void gap() { window_.clear(); }

  const std::vector<size_t>& counts() const { return counts_; }

 private:
  const std::vector<support::SecretForm>& forms_;
  std::vector<size_t> counts_;
  size_t longest_ = 0;
  std::string window_;
};

std::vector<size_t> occurrencesInFile(const fs::path& file, const std::vector<support::SecretForm>& forms) {
  OccurrenceCounter counter(forms);
  std::ifstream in(file, std::ios::binary);
  std::vector<char> chunk(8 << 20);
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0)
    counter.feed(chunk.data(), static_cast<size_t>(in.gcount()));
  return counter.counts();
}

struct Mapping {
  uintptr_t begin = 0;
  uintptr_t end = 0;
  bool readable = false;
  bool excludedFromDumps = false;  // VmFlags "dd": what the kernel leaves out of a core
};

std::vector<Mapping> mappingsOf(pid_t pid) {
  std::vector<Mapping> mappings;
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  while (std::getline(smaps, line)) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (first == "VmFlags:") {
      std::string flag;
      while (fields >> flag)
        if (flag == "dd" && !mappings.empty()) mappings.back().excludedFromDumps = true;
      continue;
    }
    const auto dash = first.find('-');
    if (dash == std::string::npos || first.back() == ':') continue;
    std::string perms;
    fields >> perms;
    Mapping m;
    m.begin = std::stoull(first.substr(0, dash), nullptr, 16);
    m.end = std::stoull(first.substr(dash + 1), nullptr, 16);
    m.readable = !perms.empty() && perms[0] == 'r';
    mappings.push_back(m);
  }
  return mappings;
}

// The sanitizers reserve terabytes for their shadow and allocator; what the program uses
// lies in mappings far below this size.
constexpr uintptr_t kLargestMappingRead = uintptr_t{16} << 30;

// Every readable mapping of the process that a core would hold, read through
// /proc/<pid>/mem; `read` is how many bytes were read.
std::vector<size_t> occurrencesInProcess(pid_t pid, const std::vector<support::SecretForm>& forms, size_t& read) {
  OccurrenceCounter counter(forms);
  read = 0;
  const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return counter.counts();
  std::vector<char> chunk(1 << 20);
  for (const Mapping& m : mappingsOf(pid)) {
    if (!m.readable || m.excludedFromDumps || m.end - m.begin > kLargestMappingRead) continue;
    counter.gap();
    for (uintptr_t at = m.begin; at < m.end;) {
      const size_t want = std::min<uintptr_t>(chunk.size(), m.end - at);
      const ssize_t n = ::pread(mem, chunk.data(), want, static_cast<off_t>(at));
      if (n <= 0) {  // a page that cannot be read ([vvar], a guard): go on after it
        counter.gap();
        at += 4096;
        continue;
      }
      counter.feed(chunk.data(), static_cast<size_t>(n));
      read += static_cast<size_t>(n);
      at += static_cast<uintptr_t>(n);
    }
  }
  ::close(mem);
  return counter.counts();
}

void expectNone(const std::vector<size_t>& counts, const std::vector<support::SecretForm>& forms, const char* where) {
  for (size_t i = 0; i < forms.size(); ++i)
    EXPECT_EQ(counts[i], 0u) << where << ": the password's " << forms[i].name << " form '" << forms[i].text << "'";
}

// A core is as large as the process: removed however the test ends.
struct CoreDirectory {
  CoreDirectory() {
    char name[] = "/tmp/olvane-core-XXXXXX";
    if (::mkdtemp(name) != nullptr) path = name;
  }
  ~CoreDirectory() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
  CoreDirectory(const CoreDirectory&) = delete;
  CoreDirectory& operator=(const CoreDirectory&) = delete;
  fs::path path;
};

TEST(PasswordTrace, NoCopyInTheDaemonsMemoryAfterItsLogins) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's allocator keeps nothing that the release build and AddressSanitizer
  // would not show, and its reserved mappings are not worth reading.
  GTEST_SKIP() << "covered by the release and AddressSanitizer builds";
#endif
  support::SimProcess platform;
  ASSERT_TRUE(platform.ready()) << platform.error();
  support::OlvaneRoot root;
  root.writeSettings(settingsFor(platform));
  {
    support::Process enroll(root.wrap({kDaemon, "-register"}));
    const auto status = enroll.wait(30s);
    ASSERT_TRUE(status && status->exited && status->code == 0) << enroll.err();
  }
  support::Process daemon(root.wrap({kDaemon, "-run"}));
  ASSERT_TRUE(support::waitForListening(root.socketPath())) << daemon.err();
  ASSERT_TRUE(platform.control().waitForRegistered(1, 20s).ok()) << daemon.err();
  ASSERT_TRUE(platform.control().announce({kSession, {portal()}, "", ""}).ok());

  const auto forms = support::secretForms(kPassword);
  for (const Login& login : logins()) {
    const auto reply = support::exchange(root.socketPath(), frame(login));
    ASSERT_TRUE(reply.has_value()) << login.contentType << "\n" << daemon.err();
    // Substituted: the reply holds one of the password's forms, the placeholder is gone.
    EXPECT_TRUE(support::findSecret(*reply, kPassword).has_value()) << login.contentType << ": " << *reply;
    EXPECT_EQ(reply->find(kPlaceholder), std::string::npos) << login.contentType << ": " << *reply;
  }

  std::this_thread::sleep_for(2s);
  size_t read = 0;
  expectNone(occurrencesInProcess(daemon.pid(), forms, read), forms, "the process's memory");
  EXPECT_GT(read, size_t{1} << 20) << "the whole process's memory";

#if defined(__SANITIZE_ADDRESS__)
  // gcore writes the sanitizer's shadow memory too: a core of terabytes (sparse, but tens
  // of gigabytes written before it was stopped in a trial).
  return;
#endif
  const CoreDirectory dir;
  ASSERT_FALSE(dir.path.empty());
  const fs::path prefix = dir.path / "core";
  // gdb reads the program's debug information first, which takes a while on a busy machine.
  const auto gcore = support::run({"gcore", "-o", prefix.string(), std::to_string(daemon.pid())}, {}, {}, 120s);
  const fs::path core = prefix.string() + "." + std::to_string(daemon.pid());
  ASSERT_TRUE(fs::exists(core)) << gcore.out << gcore.err;
  EXPECT_GT(fs::file_size(core), 1u << 20) << "a core of the whole process";

  expectNone(occurrencesInFile(core, forms), forms, "the core");
}

}  // namespace
