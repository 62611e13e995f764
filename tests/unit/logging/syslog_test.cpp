#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/un.h>

#include <cstring>
#include <regex>
#include <thread>
#include <utility>
#include <vector>

#include "logging/logging.hpp"
#include "rsyslog/connection.hpp"
#include "rsyslog/rsyslog.hpp"
#include "rsyslog/syslog_client.hpp"
#include "support/captured_stderr.hpp"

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
    std::vector<std::string> lines = receiveLines(1);
    return lines.empty() ? "" : lines.front();
  }

  // Accepts one connection and reads `count` lines from it, each with its line feed.
  std::vector<std::string> receiveLines(std::size_t count) {
    std::vector<std::string> lines;
    int conn = ::accept(fd_, nullptr, nullptr);
    if (conn < 0) return lines;
    timeval tv{5, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string line;
    char c;
    while (lines.size() < count && ::recv(conn, &c, 1, 0) == 1) {
      line.push_back(c);
      if (c == '\n') lines.push_back(std::exchange(line, {}));
    }
    ::close(conn);
    return lines;
  }

  // Receives datagrams until `count` have come or none comes for the timeout.
  std::vector<std::string> receiveDatagrams(std::size_t count) {
    std::vector<std::string> datagrams;
    while (datagrams.size() < count) {
      std::string datagram = receiveDatagram();
      if (datagram.empty()) break;
      datagrams.push_back(std::move(datagram));
    }
    return datagrams;
  }

 private:
  int fd_;
  int port_ = 0;
};

const std::string kStamp = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2}))";

TEST(SyslogClient, LineForms) {
  auto when = std::chrono::system_clock::from_time_t(0);
  std::string network = rsyslog::formatNetworkLine(30, when, "host", "TAG", 7, "text");
  EXPECT_TRUE(std::regex_match(network, std::regex("<30>" + kStamp + " host TAG\\[7\\]: text\n"))) << network;
  std::string local = rsyslog::formatLocalLine(27, when, "TAG", 7, "text\n");
  EXPECT_TRUE(std::regex_match(local, std::regex(R"(<27>[A-Z][a-z]{2} [ \d]\d \d{2}:\d{2}:\d{2} TAG\[7\]: text\n)")))
      << local;
}

TEST(SyslogClient, TcpCarriesSeverityOfEachOperation) {
  Listener server(SOCK_STREAM);
  auto writer = rsyslog::dialSyslog("tcp", server.address(), rsyslog::kFacilityDaemon | rsyslog::kInfo, "T");
  ASSERT_TRUE(writer.ok()) << writer.error().message;
  ASSERT_TRUE((*writer)->warning("careful").ok());
  std::string line = server.receiveLine();
  EXPECT_TRUE(std::regex_match(line, std::regex("<28>" + kStamp + " \\S+ T\\[\\d+\\]: careful\n"))) << line;
}

// The header of a line is remade when the second or the priority changes, and only then.
TEST(SyslogClient, HeaderFollowsPriorityAndSecond) {
  const auto t0 = std::chrono::system_clock::from_time_t(1797499802) + std::chrono::milliseconds(120);
  rsyslog::LineHeader header = rsyslog::LineHeader::network("proxy1", "CEF", 812);
  const std::string first(header.at(182, t0));
  EXPECT_EQ(rsyslog::formatNetworkLine(182, t0, "proxy1", "CEF", 812, "m"), first + "m\n");
  EXPECT_EQ(header.at(182, t0 + std::chrono::milliseconds(870)), first);  // same second
  for (const auto& [priority, when] : {std::pair{27, t0}, std::pair{182, t0 + std::chrono::seconds(1)},
                                       std::pair{182, t0 + std::chrono::hours(24 * 40)}})
    EXPECT_EQ(header.at(priority, when), rsyslog::LineHeader::network("proxy1", "CEF", 812).at(priority, when));
}

using Dial = std::function<common::Result<std::unique_ptr<rsyslog::Writer>>(std::string_view protocol,
                                                                         std::string_view address)>;
const struct {
  const char* name;
  std::string header;  // the start of each line, as a pattern
  Dial dial;
} kAuditWriters[] = {
    {"syslog", "<30>" + kStamp + " \\S+ T\\[\\d+\\]: ",
     [](std::string_view protocol, std::string_view address) {
       return rsyslog::dialSyslog(protocol, address, rsyslog::kFacilityDaemon | rsyslog::kInfo, "T");
     }},
    {"cef", "<182>" + kStamp + " \\S+ CEF\\[\\d+\\]: ",
     [](std::string_view protocol, std::string_view address) {
       return rsyslog::dialCef(protocol, address, rsyslog::kFacilityLocal6 | rsyslog::kInfo);
     }},
};

// A batch goes out as the same lines, in order, that sending its messages one by one gave:
// one datagram each over UDP, one line each on a TCP stream.
TEST(SyslogBatch, EachMessageIsALineOfItsOwnInOrder) {
  const std::vector<std::string> messages = {"first", "second ends its line\n", "third"};
  const std::vector<std::string> texts = {"first\n", "second ends its line\n", "third\n"};
  for (const auto& writer : kAuditWriters) {
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
      SCOPED_TRACE(std::string(writer.name) + (type == SOCK_DGRAM ? " over udp" : " over tcp"));
      Listener server(type);
      auto dialled = writer.dial(type == SOCK_DGRAM ? "udp" : "tcp", server.address());
      ASSERT_TRUE(dialled.ok()) << dialled.error().message;
      EXPECT_TRUE((*dialled)->infoEach(messages).ok());
      const auto lines = type == SOCK_DGRAM ? server.receiveDatagrams(3) : server.receiveLines(3);
      ASSERT_EQ(lines.size(), 3u);
      for (size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(writer.header + texts[i]))) << lines[i];
    }
  }
}

// A datagram the kernel refuses (larger than UDP carries) cuts a batch short after the
// lines before it; that line is lost, as it was when sent alone, and the rest still go.
TEST(SyslogBatch, ALineThatCannotBeSentIsLostAndTheRestFollow) {
  const std::vector<std::string> messages = {"before", std::string(70000, 'x'), "after 1", "after 2"};
  for (const auto& writer : kAuditWriters) {
    SCOPED_TRACE(writer.name);
    Listener server(SOCK_DGRAM);
    auto dialled = writer.dial("udp", server.address());
    ASSERT_TRUE(dialled.ok()) << dialled.error().message;
    const auto sent = (*dialled)->infoEach(messages);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().message, "write: Message too long");
    const auto lines = server.receiveDatagrams(3);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].ends_with(": before\n")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(": after 1\n")) << lines[1];
    EXPECT_TRUE(lines[2].ends_with(": after 2\n")) << lines[2];
  }
}

// A bound Unix datagram socket in a temporary folder, standing in for /dev/log.
class UnixgramListener {
 public:
  UnixgramListener() {
    char dir[] = "/tmp/syslog-test-XXXXXX";
    dir_ = ::mkdtemp(dir);
    path_ = dir_ + "/log";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UnixgramListener() {
    close();
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  const std::string& path() const { return path_; }
  std::string receive() {
    char buf[256];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  std::string dir_, path_;
  int fd_ = -1;
};

// The server went away: the line that finds it gone is sent again on the new connection,
// with every line after it; without a way to reconnect, all are lost and the error says why.
TEST(SyslogBatch, ALineThatFailsIsRetriedOnceOnANewConnection) {
  rsyslog::LineBatch batch;
  for (const char* message : {"one", "two", "three"}) batch.add("<30>h: ", message);
  UnixgramListener gone, next;
  auto stale = rsyslog::Connection::dial("unixgram", gone.path());
  ASSERT_TRUE(stale.ok()) << stale.error().message;
  gone.close();

  EXPECT_FALSE(rsyslog::deliver(batch, &*stale, nullptr).ok());

  std::optional<rsyslog::Connection> fresh;
  int reconnects = 0;
  const auto sent = rsyslog::deliver(batch, &*stale, [&]() -> common::Result<rsyslog::Connection*> {
    ++reconnects;
    auto c = rsyslog::Connection::dial("unixgram", next.path());
    if (!c) return c.error();
    return &fresh.emplace(std::move(*c));
  });
  EXPECT_TRUE(sent.ok()) << sent.error().message;
  EXPECT_EQ(reconnects, 1);
  for (const char* line : {"<30>h: one\n", "<30>h: two\n", "<30>h: three\n"}) EXPECT_EQ(next.receive(), line);
}

TEST(SyslogClient, DialFailuresAreErrors) {
  EXPECT_FALSE(rsyslog::dialSyslog("tcp", "127.0.0.1:1", 30, "T").ok());
  EXPECT_FALSE(rsyslog::dialSyslog("carrier-pigeon", "x:1", 30, "T").ok());
}

// A collector that is not there when the writer is opened (at boot the forwarder often
// starts after the daemon) is dialled again as lines come, with the lost connection's
// back-off; settings that can never work still fail at once.
TEST(SyslogClient, ACollectorThatStartsLaterIsDialledAgain) {
  char dir[] = "/tmp/syslog-later-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/collector";
  auto opened = rsyslog::openSyslog("unix", path, rsyslog::kFacilityDaemon | rsyslog::kInfo, "T");
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_FALSE(opened->connected.ok());
  EXPECT_FALSE(opened->writer->info("before").ok()) << "nobody listens yet";

  const int collector = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(collector, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(collector, 4), 0);
  bool delivered = false;
  for (int attempt = 0; attempt < 100 && !delivered; ++attempt) {
    delivered = opened->writer->info("after").ok();
    if (!delivered) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(delivered) << "never dialled again";
  const int connection = ::accept(collector, nullptr, nullptr);
  ASSERT_GE(connection, 0);
  timeval limit{5, 0};
  ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string received;
  char chunk[256];
  while (received.find('\n') == std::string::npos) {
    const ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    received.append(chunk, static_cast<std::size_t>(n));
  }
  EXPECT_NE(received.find("T["), std::string::npos) << received;
  EXPECT_NE(received.find("after"), std::string::npos) << received;
  ::close(connection);
  ::close(collector);
  ::unlink(path.c_str());
  ::rmdir(dir);

  EXPECT_FALSE(rsyslog::openSyslog("carrier-pigeon", "x:1", 30, "T").ok());
  EXPECT_FALSE(rsyslog::openCef("", "x:1", 30).ok());
  EXPECT_FALSE(rsyslog::openSyslog("tcp", "x:1", 999, "T").ok());
}

// Routing is process-wide and writers are never replaced, so the sequence runs in one test.
TEST(EventRouter, SetupFailuresThenForwardingOverUdp) {
  testing::internal::CaptureStderr();
  rsyslog::SyslogSettings cefWithoutProtocol;
  cefWithoutProtocol.auditEventsToSyslog = true;
  cefWithoutProtocol.eventsToStdout = true;
  cefWithoutProtocol.format = "cef";
  rsyslog::setup(cefWithoutProtocol);
  std::string out = support::capturedStderr();
  EXPECT_NE(out.find("Failed to contact syslog ceflogger: invalid network"), std::string::npos) << out;
  EXPECT_FALSE(rsyslog::hasAuditWriter());

  Listener server(SOCK_DGRAM);
  rsyslog::SyslogSettings udp;
  udp.protocol = "udp";
  udp.address = server.address();
  udp.eventsToSyslog = true;
  rsyslog::setup(udp);
  EXPECT_FALSE(rsyslog::getShouldWeLogToStdout());

  logging::SetLoggingLevel("INFO");
  logging::SetServiceName("SVC");
  testing::internal::CaptureStderr();
  logging::Infof("forwarded {}", 1);
  EXPECT_EQ(support::capturedStderr(), "");  // routed away from standard error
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
  rsyslog::setup(rsyslog::SyslogSettings{});
  ASSERT_FALSE(rsyslog::getShouldWeLogToStdout());
  logging::SetLoggingLevel("INFO");
  testing::internal::CaptureStderr();
  logging::Errorf("routed away");
  EXPECT_EQ(support::capturedStderr(), "");
  EXPECT_EXIT(logging::Fatalf("Service {}", "stopped"), testing::ExitedWithCode(1),
              R"([0-9]{2}:[0-9]{2}:[0-9]{2} \[FATAL\] Service stopped)");
}

}  // namespace
