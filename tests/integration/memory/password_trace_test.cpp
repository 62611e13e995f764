// What a core of the running daemon holds a little after its logins were answered: none
// of the password's bytes, raw or in any escaped form. Taken as an administrator or a
// crash handler would take it, with gcore (as root, which passes the daemon's refusal to
// be dumped or attached to by processes of its own user).

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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

// How often each of `forms` occurs in the file, read in overlapping chunks (a core is
// far larger than any memory this test should hold at once).
std::vector<size_t> occurrencesIn(const fs::path& file, const std::vector<support::SecretForm>& forms) {
  size_t longest = 0;
  for (const auto& form : forms) longest = std::max(longest, form.text.size());
  std::vector<size_t> counts(forms.size(), 0);
  std::ifstream in(file, std::ios::binary);
  std::string window;
  std::vector<char> chunk(8 << 20);
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
    const size_t carried = window.size();
    window.append(chunk.data(), static_cast<size_t>(in.gcount()));
    for (size_t i = 0; i < forms.size(); ++i) {
      // A match that ends inside the carried tail was counted with the previous chunk.
      const size_t from = carried >= forms[i].text.size() ? carried - forms[i].text.size() + 1 : 0;
      for (size_t at = window.find(forms[i].text, from); at != std::string::npos;
           at = window.find(forms[i].text, at + 1))
        ++counts[i];
    }
    window.erase(0, window.size() > longest ? window.size() - longest : 0);
  }
  return counts;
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
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // gcore writes the sanitizer's shadow memory too: a core of terabytes (sparse, but tens
  // of gigabytes written before it was stopped in a trial).
  GTEST_SKIP() << "the sanitizer's shadow memory would make the core terabytes large";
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
  const CoreDirectory dir;
  ASSERT_FALSE(dir.path.empty());
  const fs::path prefix = dir.path / "core";
  // gdb reads the program's debug information first, which takes a while on a busy machine.
  const auto gcore = support::run({"gcore", "-o", prefix.string(), std::to_string(daemon.pid())}, {}, {}, 120s);
  const fs::path core = prefix.string() + "." + std::to_string(daemon.pid());
  ASSERT_TRUE(fs::exists(core)) << gcore.out << gcore.err;
  EXPECT_GT(fs::file_size(core), 1u << 20) << "a core of the whole process";

  const auto counts = occurrencesIn(core, forms);
  for (size_t i = 0; i < forms.size(); ++i)
    EXPECT_EQ(counts[i], 0u) << "the password's " << forms[i].name << " form '" << forms[i].text << "'";
}

}  // namespace
