/*
 * Sends audit texts as syslog lines over one connection that Dial opens and hands to the writer.
 * Single messages go out through send, while infoEach gathers a span of them into one batch. Both
 * paths hold the same mutex from building the header until the delivery returns, so threads may
 * share a writer but wait for each other's sends.
 */
#include "ceflogger/ceflogger.hpp"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <span>
#include <string>

#include "rsyslog/connection.hpp"
#include "rsyslog/line_batch.hpp"
#include "rsyslog/syslog_client.hpp"

namespace ceflogger {
namespace {

// Audit events are written as syslog lines whose text is the CEF record. The connection is
// not remade: a send that fails loses its line.
class CefWriter final : public rsyslog::Writer {
 public:
  CefWriter(rsyslog::Connection conn, int priority, std::string_view hostname)
      : conn_(std::move(conn)),
        priority_(priority),
        header_(rsyslog::LineHeader::network(hostname, "CEF", ::getpid())) {}

  common::Result<void> err(std::string_view m) override { return send(rsyslog::kErr, m); }
  common::Result<void> warning(std::string_view m) override { return send(rsyslog::kWarning, m); }
  common::Result<void> info(std::string_view m) override { return send(rsyslog::kInfo, m); }
  common::Result<void> debug(std::string_view m) override { return send(rsyslog::kDebug, m); }

  // Takes the severity from the low three bits of priority_: 134 gives 134 & 7 = 6, which
  // priorityOf turns back into 128 | 6 = 134. Success reports the caller's byte count, without the
  // header.
  common::Result<size_t> write(std::string_view bytes) override {
    auto sent = send(priority_ & 7, bytes);
    if (!sent) return sent.error();
    return bytes.size();
  }

  common::Result<void> infoEach(std::span<const std::string> messages) override {
    std::lock_guard lock(m_);
    batch_.clear();
    // One header, and so one time stamp, serves the whole batch.
    const std::string_view header = header_.at(priorityOf(rsyslog::kInfo), std::chrono::system_clock::now());
    for (const std::string& message : messages) batch_.add(header, message);
    return rsyslog::deliver(batch_, &conn_, nullptr);
  }

  // Does nothing and succeeds; conn_ lives until the writer is destroyed.
  common::Result<void> close() override { return {}; }

 private:
  int priorityOf(int severity) const { return (priority_ & ~7) | severity; }

  common::Result<void> send(int severity, std::string_view message) {
    std::lock_guard lock(m_);
    line_.clear();
    rsyslog::appendLine(line_, header_.at(priorityOf(severity), std::chrono::system_clock::now()), message);
    return conn_.send(line_);
  }

  std::mutex m_;
  rsyslog::Connection conn_;
  const int priority_;
  // The buffers below are reused from send to send; all guarded by m_.
  rsyslog::LineHeader header_;
  std::string line_;
  rsyslog::LineBatch batch_;
};

}  // namespace

common::Result<std::unique_ptr<rsyslog::Writer>> Dial(std::string_view protocol, std::string_view address,
                                                      int priority) {
  if (protocol.empty()) return common::Error{"ceflogger: invalid network"};
  auto conn = rsyslog::Connection::dial(protocol, address);
  if (!conn) return conn.error();
  std::string hostname = rsyslog::systemHostname();
  // Must come before conn is moved into the writer below.
  if (hostname.empty()) hostname = conn->localHost();
  // The base pointer is spelled out because Result takes exactly that type, and a return allows
  // only one user-defined conversion.
  return std::unique_ptr<rsyslog::Writer>(std::make_unique<CefWriter>(std::move(*conn), priority, hostname));
}

}  // namespace ceflogger
