#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

#include "logging/logging.hpp"
#include "rsyslog/rsyslog.hpp"
#include "rsyslog/syslog_client.hpp"

namespace {

// A loopback listener of the test standing in for a syslog server.
class Listener {
 public:
  explicit Listener(int type) : fd_(::socket(AF_INET, type, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (type == SOCK_STREAM) ::listen(fd_, 4);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Listener() { ::close(fd_); }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  std::string receiveDatagram() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

  // Accepts one connection and reads until a line feed.
  std::string receiveLine() {
    int conn = ::accept(fd_, nullptr, nullptr);
    if (conn < 0) return "";
    timeval tv{5, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string line;
    char c;
    while (::recv(conn, &c, 1, 0) == 1) {
      line.push_back(c);
      if (c == '\n') break;
    }
    ::close(conn);
    return line;
  }

 private:
  int fd_;
  int port_ = 0;
};

const std::string kStamp = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2}))";

TEST(SyslogClient, LineForms) {
  auto when = std::chrono::system_clock::from_time_t(0);
  std::string network = rsyslog::FormatNetworkLine(30, when, "host", "TAG", 7, "text");
  EXPECT_TRUE(std::regex_match(network, std::regex("<30>" + kStamp + " host TAG\\[7\\]: text\n"))) << network;
  std::string local = rsyslog::FormatLocalLine(27, when, "TAG", 7, "text\n");
  EXPECT_TRUE(std::regex_match(local, std::regex(R"(<27>[A-Z][a-z]{2} [ \d]\d \d{2}:\d{2}:\d{2} TAG\[7\]: text\n)")))
      << local;
}

TEST(SyslogClient, TcpCarriesSeverityOfEachOperation) {
  Listener server(SOCK_STREAM);
  auto writer = rsyslog::DialSyslog("tcp", server.address(), rsyslog::kFacilityDaemon | rsyslog::kInfo, "T");
  ASSERT_TRUE(writer.ok()) << writer.error().message;
  ASSERT_TRUE((*writer)->Warning("careful").ok());
  std::string line = server.receiveLine();
  EXPECT_TRUE(std::regex_match(line, std::regex("<28>" + kStamp + " \\S+ T\\[\\d+\\]: careful\n"))) << line;
}

TEST(SyslogClient, DialFailuresAreErrors) {
  EXPECT_FALSE(rsyslog::DialSyslog("tcp", "127.0.0.1:1", 30, "T").ok());
  EXPECT_FALSE(rsyslog::DialSyslog("carrier-pigeon", "x:1", 30, "T").ok());
}

// Routing is process-wide and writers are never replaced, so the sequence runs in one test.
TEST(EventRouter, SetupFailuresThenForwardingOverUdp) {
  testing::internal::CaptureStderr();
  rsyslog::SyslogSettings cefWithoutProtocol;
  cefWithoutProtocol.AuditEventsToSyslog = true;
  cefWithoutProtocol.EventsToStdout = true;
  cefWithoutProtocol.Format = "cef";
  rsyslog::Setup(cefWithoutProtocol);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("Failed to contact syslog ceflogger: invalid network"), std::string::npos) << out;
  EXPECT_FALSE(rsyslog::HasAuditWriter());

  Listener server(SOCK_DGRAM);
  rsyslog::SyslogSettings udp;
  udp.Protocol = "udp";
  udp.Address = server.address();
  udp.EventsToSyslog = true;
  rsyslog::Setup(udp);
  EXPECT_FALSE(rsyslog::GetShouldWeLogToStdout());

  logging::SetLoggingLevel("INFO");
  logging::SetServiceName("SVC");
  testing::internal::CaptureStderr();
  logging::Infof("forwarded {}", 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // routed away from standard error
  std::string datagram = server.receiveDatagram();
  EXPECT_TRUE(std::regex_match(datagram, std::regex("<30>" + kStamp + " \\S+ NERIN-OLVANE\\[\\d+\\]: SVC \\[INFO\\] forwarded 1\n")))
      << datagram;

  logging::SetServiceName("");
  logging::Errorf("no name yet");
  datagram = server.receiveDatagram();
  EXPECT_NE(datagram.find("]:  [ERROR] no name yet\n"), std::string::npos) << datagram;
  EXPECT_TRUE(datagram.starts_with("<27>")) << datagram;
}

// Under a service manager standard error is the journal: the line that says why the daemon
// ended must reach it even when regular lines are routed away.
TEST(EventRouterDeathTest, FatalLinesReachStandardErrorWhateverTheRouting) {
  rsyslog::Setup(rsyslog::SyslogSettings{});
  ASSERT_FALSE(rsyslog::GetShouldWeLogToStdout());
  logging::SetLoggingLevel("INFO");
  testing::internal::CaptureStderr();
  logging::Errorf("routed away");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EXIT(logging::Fatalf("Service {}", "stopped"), testing::ExitedWithCode(1),
              R"([0-9]{2}:[0-9]{2}:[0-9]{2} \[FATAL\] Service stopped)");
}

}  // namespace
