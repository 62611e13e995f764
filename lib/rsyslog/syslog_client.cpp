#include "rsyslog/syslog_client.hpp"

#include <unistd.h>

#include <ctime>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "rsyslog/connection.hpp"

namespace rsyslog {
namespace {

constexpr std::string_view kLocalSockets[] = {"/dev/log", "/var/run/syslog", "/var/run/log"};

std::tm localTime(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// RFC 3339 with the local offset; "Z" for UTC.
std::string rfc3339(std::chrono::system_clock::time_point when) {
  std::tm tm = localTime(when);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  long offset = tm.tm_gmtoff;
  if (offset == 0) return std::string(stamp) + "Z";
  char sign = offset < 0 ? '-' : '+';
  offset = offset < 0 ? -offset : offset;
  return fmt::format("{}{}{:02}:{:02}", stamp, sign, offset / 3600, (offset % 3600) / 60);
}

// "Jan _2 15:04:05": the day is padded with a blank.
std::string monthDayTime(std::chrono::system_clock::time_point when) {
  std::tm tm = localTime(when);
  char month[8], time[16];
  std::strftime(month, sizeof month, "%b", &tm);
  std::strftime(time, sizeof time, "%H:%M:%S", &tm);
  return fmt::format("{} {:>2} {}", month, tm.tm_mday, time);
}

std::string_view lineEnd(std::string_view message) {
  return (!message.empty() && message.back() == '\n') ? "" : "\n";
}

class SyslogWriter final : public Writer {
 public:
  SyslogWriter(std::string network, std::string address, int priority, std::string tag)
      : network_(std::move(network)), address_(std::move(address)), priority_(priority), tag_(std::move(tag)) {}

  common::Result<void> connect() {
    std::lock_guard lock(m_);
    return connectLocked();
  }

  common::Result<void> Err(std::string_view m) override { return send(kErr, m); }
  common::Result<void> Warning(std::string_view m) override { return send(kWarning, m); }
  common::Result<void> Info(std::string_view m) override { return send(kInfo, m); }
  common::Result<void> Debug(std::string_view m) override { return send(kDebug, m); }

  common::Result<size_t> Write(std::string_view bytes) override {
    auto sent = send(priority_ & 7, bytes);
    if (!sent) return sent.error();
    return bytes.size();
  }

  common::Result<void> Close() override {
    std::lock_guard lock(m_);
    conn_.reset();
    return {};
  }

 private:
  common::Result<void> connectLocked() {
    conn_.reset();
    if (network_.empty()) {
      for (std::string_view kind : {"unixgram", "unix"}) {
        for (std::string_view path : kLocalSockets) {
          if (auto c = Connection::Dial(kind, path)) {
            conn_.emplace(std::move(*c));
            hostname_ = "localhost";
            return {};
          }
        }
      }
      return common::Error{"Unix syslog delivery error"};
    }
    auto c = Connection::Dial(network_, address_);
    if (!c) return c.error();
    conn_.emplace(std::move(*c));
    hostname_ = SystemHostname();
    if (hostname_.empty()) hostname_ = conn_->LocalHost();
    return {};
  }

  std::string format(int priority, std::string_view message) const {
    const auto now = std::chrono::system_clock::now();
    if (network_.empty()) return FormatLocalLine(priority, now, tag_, ::getpid(), message);
    return FormatNetworkLine(priority, now, hostname_, tag_, ::getpid(), message);
  }

  // One reconnect and retry when a send fails.
  common::Result<void> send(int severity, std::string_view message) {
    const int priority = (priority_ & ~7) | severity;
    std::lock_guard lock(m_);
    if (conn_) {
      if (conn_->Send(format(priority, message))) return {};
    }
    if (auto c = connectLocked(); !c) return c;
    return conn_->Send(format(priority, message));
  }

  std::mutex m_;
  const std::string network_, address_;
  const int priority_;
  const std::string tag_;
  std::string hostname_;
  std::optional<Connection> conn_;
};

}  // namespace

std::string FormatNetworkLine(int priority, std::chrono::system_clock::time_point when,
                              std::string_view hostname, std::string_view tag, int pid,
                              std::string_view message) {
  return fmt::format("<{}>{} {} {}[{}]: {}{}", priority, rfc3339(when), hostname, tag, pid, message,
                     lineEnd(message));
}

std::string FormatLocalLine(int priority, std::chrono::system_clock::time_point when, std::string_view tag,
                            int pid, std::string_view message) {
  return fmt::format("<{}>{} {}[{}]: {}{}", priority, monthDayTime(when), tag, pid, message, lineEnd(message));
}

common::Result<std::unique_ptr<Writer>> DialSyslog(std::string_view protocol, std::string_view address,
                                                   int priority, std::string tag) {
  if (priority < 0 || priority > ((23 << 3) | 7)) return common::Error{"log/syslog: invalid priority"};
  auto writer = std::make_unique<SyslogWriter>(std::string(protocol), std::string(address), priority, std::move(tag));
  if (auto c = writer->connect(); !c) return c.error();
  return std::unique_ptr<Writer>(std::move(writer));
}

}  // namespace rsyslog
