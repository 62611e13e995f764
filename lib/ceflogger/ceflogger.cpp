#include "ceflogger/ceflogger.hpp"

#include <unistd.h>

#include <chrono>
#include <mutex>

#include "rsyslog/connection.hpp"
#include "rsyslog/syslog_client.hpp"

namespace ceflogger {
namespace {

// Audit events are written as syslog lines whose text is the CEF record.
class CefWriter final : public rsyslog::Writer {
 public:
  CefWriter(rsyslog::Connection conn, int priority, std::string hostname)
      : conn_(std::move(conn)), priority_(priority), hostname_(std::move(hostname)) {}

  common::Result<void> Err(std::string_view m) override { return send(rsyslog::kErr, m); }
  common::Result<void> Warning(std::string_view m) override { return send(rsyslog::kWarning, m); }
  common::Result<void> Info(std::string_view m) override { return send(rsyslog::kInfo, m); }
  common::Result<void> Debug(std::string_view m) override { return send(rsyslog::kDebug, m); }

  common::Result<size_t> Write(std::string_view bytes) override {
    auto sent = send(priority_ & 7, bytes);
    if (!sent) return sent.error();
    return bytes.size();
  }

  common::Result<void> Close() override { return {}; }

 private:
  common::Result<void> send(int severity, std::string_view message) {
    std::string line = rsyslog::FormatNetworkLine((priority_ & ~7) | severity, std::chrono::system_clock::now(),
                                                  hostname_, "CEF", ::getpid(), message);
    std::lock_guard lock(m_);
    return conn_.Send(line);
  }

  std::mutex m_;
  rsyslog::Connection conn_;
  const int priority_;
  const std::string hostname_;
};

}  // namespace

common::Result<std::unique_ptr<rsyslog::Writer>> Dial(std::string_view protocol, std::string_view address,
                                                      int priority) {
  if (protocol.empty()) return common::Error{"ceflogger: invalid network"};
  auto conn = rsyslog::Connection::Dial(protocol, address);
  if (!conn) return conn.error();
  std::string hostname = rsyslog::SystemHostname();
  if (hostname.empty()) hostname = conn->LocalHost();
  return std::unique_ptr<rsyslog::Writer>(std::make_unique<CefWriter>(std::move(*conn), priority, hostname));
}

}  // namespace ceflogger
