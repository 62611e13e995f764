/*
 * Formats syslog lines and sends them over a connection that is dialled again after it is lost. A
 * send takes the writer's lock, fills the batch with header and message, and passes it to
 * deliver() along with a callback that reconnects within the limits of the back-off. Each new
 * connection also brings a new line header. The dial functions give up the writer when the first
 * connection fails, while the open functions return it together with the outcome of that dial.
 */
#include "rsyslog/syslog_client.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <iterator>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "rsyslog/connection.hpp"
#include "rsyslog/line_batch.hpp"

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
void appendRfc3339(std::string& out, std::chrono::system_clock::time_point when) {
  std::tm tm = localTime(when);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  out += stamp;
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  char sign = offset < 0 ? '-' : '+';
  // The sign is taken off first so that division and remainder work on a positive number: -12600
  // gives '-', then 3 hours and 1800 / 60 = 30 minutes, "-03:30".
  offset = offset < 0 ? -offset : offset;
  fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", sign, offset / 3600, (offset % 3600) / 60);
}

// "Jan _2 15:04:05": the day is padded with a blank.
void appendMonthDayTime(std::string& out, std::chrono::system_clock::time_point when) {
  std::tm tm = localTime(when);
  char month[8], time[16];
  std::strftime(month, sizeof month, "%b", &tm);
  std::strftime(time, sizeof time, "%H:%M:%S", &tm);
  fmt::format_to(std::back_inserter(out), "{} {:>2} {}", month, tm.tm_mday, time);
}


// Waits after consecutive failures to connect or send: none after the first (a server
// that restarted is found again at once), then doubling up to the longest.
constexpr std::chrono::milliseconds kFirstRetry{250};
constexpr std::chrono::milliseconds kLongestRetry{30'000};

// The public operations that touch the connection or the batch take m_, and the functions ending
// in Locked expect it held. The mutex is not recursive, so a Locked function must not call a
// public one that locks.
class SyslogWriter final : public Writer {
 public:
  using Clock = std::chrono::steady_clock;

  // initialHeader() reads network_ and tag_, which works because both are declared before header_
  // and so are constructed first; keep that member order.
  SyslogWriter(std::string network, std::string address, int priority, std::string tag)
      : network_(std::move(network)), address_(std::move(address)), priority_(priority), tag_(std::move(tag)),
        header_(initialHeader()) {}

  // Dials without touching the back-off: dialSyslog discards the writer when this fails, so no
  // later attempt has to be planned.
  common::Result<void> connect() {
    std::lock_guard lock(m_);
    return connectLocked();
  }

  // The first dial, as a reconnection: when it fails, the next line dials again after the
  // back-off.
  common::Result<void> firstConnect() {
    std::lock_guard lock(m_);
    auto connected = reconnectLocked();
    if (!connected) return connected.error();
    return {};
  }

  common::Result<void> err(std::string_view m) override { return send(kErr, m); }
  common::Result<void> warning(std::string_view m) override { return send(kWarning, m); }
  common::Result<void> info(std::string_view m) override { return send(kInfo, m); }
  common::Result<void> debug(std::string_view m) override { return send(kDebug, m); }

  common::Result<size_t> write(std::string_view bytes) override {
    // Keeps only the severity bits, since priorityOf() puts the facility back: 182 & 7 is 6. The
    // size returned below counts the caller's bytes, not the header or an added line break.
    auto sent = send(priority_ & 7, bytes);
    if (!sent) return sent.error();
    return bytes.size();
  }

  common::Result<void> infoEach(std::span<const std::string> messages) override {
    std::lock_guard lock(m_);
    batch_.clear();
    // One time serves the whole batch, so header_ builds its text once here and add() copies it
    // for each message.
    const auto now = std::chrono::system_clock::now();
    for (const std::string& message : messages) batch_.add(header_.at(priorityOf(kInfo), now), message);
    return deliverLocked();
  }

  common::Result<void> sendEach(std::span<const Message> messages) override {
    std::lock_guard lock(m_);
    batch_.clear();
    const auto now = std::chrono::system_clock::now();
    // header_ remembers a single priority, so the text is rebuilt whenever the severity differs
    // from that of the message before.
    for (const Message& message : messages) batch_.add(header_.at(priorityOf(message.severity), now), message.text);
    return deliverLocked();
  }

  // Read without the lock, so asking for the count does not wait for a send in progress.
  std::uint64_t lost() const override { return lost_.load(std::memory_order_relaxed); }

  common::Result<void> close() override {
    std::lock_guard lock(m_);
    // Nothing marks the writer as closed: a later send still goes to deliver() with the callback
    // that reconnects.
    conn_.reset();
    return {};
  }

 private:
  // Swaps the severity and keeps the facility: 182 with kErr gives 176 | 3 = 179.
  int priorityOf(int severity) const { return (priority_ & ~7) | severity; }

  // The header of lines formatted before any connection is made (a collector that is not
  // there yet): the one its connection will most likely have.
  LineHeader initialHeader() const {
    if (network_.empty()) return LineHeader::local(tag_, ::getpid());
    const std::string host = systemHostname();
    return LineHeader::network(host.empty() ? "localhost" : host, tag_, ::getpid());
  }

  common::Result<void> connectLocked() {
    conn_.reset();
    if (network_.empty()) {
      // Up to six dials, the three paths as datagram sockets and then the same three as streams;
      // the first that succeeds is kept, and the separate errors give way to one general error.
      for (std::string_view kind : {"unixgram", "unix"}) {
        for (std::string_view path : kLocalSockets) {
          if (auto c = Connection::dial(kind, path)) {
            conn_.emplace(std::move(*c));
            hostname_ = "localhost";
            header_ = LineHeader::local(tag_, ::getpid());
            return {};
          }
        }
      }
      return common::Error{"Unix syslog delivery error"};
    }
    auto c = Connection::dial(network_, address_);
    if (!c) return c.error();
    conn_.emplace(std::move(*c));
    hostname_ = systemHostname();
    // The fallback asks the connection for its local host, so conn_ must be filled before this
    // point.
    if (hostname_.empty()) hostname_ = conn_->localHost();
    header_ = LineHeader::network(hostname_, tag_, ::getpid());
    return {};
  }

  // Remakes the connection unless the back-off says to wait.
  common::Result<Connection*> reconnectLocked() {
    // Dropped even when the back-off then refuses the dial. After a failure, a Connection pointer
    // taken earlier no longer points to a live object; only the returned one may be used.
    conn_.reset();
    const Clock::time_point now = Clock::now();
    if (now < nextAttempt_) return common::fail("syslog {} {}: waiting to reconnect", network_, address_);
    // Set before dialling, so the time the dial takes counts towards the wait. Starting from zero,
    // the first attempt allows another at once, the second after 250 ms, the third after 500 ms,
    // and so on to 16 s and then 30 s, where 32 s is cut to the longest.
    nextAttempt_ = now + backoff_;
    backoff_ = backoff_.count() == 0 ? kFirstRetry : std::min(backoff_ * 2, kLongestRetry);
    if (auto c = connectLocked(); !c) return c.error();
    return &*conn_;
  }

  common::Result<void> deliverLocked() {
    // A stream whose server closed it would swallow the next write without an error.
    if (conn_ && conn_->peerClosed()) conn_.reset();
    std::size_t lostLines = 0;
    auto sent = deliver(batch_, conn_ ? &*conn_ : nullptr, [this] { return reconnectLocked(); }, &lostLines);
    // Reset by a batch without losses, not by a successful dial, so a server that accepts
    // connections but loses lines still meets growing waits. nextAttempt_ stays as it was: a
    // connection lost again before that time waits for it.
    if (lostLines == 0) backoff_ = {};
    lost_.fetch_add(lostLines, std::memory_order_relaxed);
    return sent;
  }

  common::Result<void> send(int severity, std::string_view message) {
    std::lock_guard lock(m_);
    batch_.clear();
    batch_.add(header_.at(priorityOf(severity), std::chrono::system_clock::now()), message);
    return deliverLocked();
  }

  std::mutex m_;
  const std::string network_, address_;
  const int priority_;
  const std::string tag_;
  std::string hostname_;
  // Remade at each connection, whose host name it carries; the process's pid is taken then.
  LineHeader header_;
  std::optional<Connection> conn_;
  LineBatch batch_;  // reused from batch to batch
  // Starts at the clock's epoch, so the first attempt is not held back.
  Clock::time_point nextAttempt_{};
  std::chrono::milliseconds backoff_{0};
  std::atomic<std::uint64_t> lost_{0};
};

}  // namespace

LineHeader LineHeader::network(std::string_view hostname, std::string_view tag, int pid) {
  return LineHeader(false, fmt::format(" {} {}[{}]: ", hostname, tag, pid));
}

LineHeader LineHeader::local(std::string_view tag, int pid) {
  return LineHeader(true, fmt::format(" {}[{}]: ", tag, pid));
}

std::string_view LineHeader::at(int priority, std::chrono::system_clock::time_point when) {
  const std::time_t second = std::chrono::system_clock::to_time_t(when);
  // The stamps show whole seconds, so the same priority within the same second gives the same
  // text. The starting priority of -1 keeps the first call from matching a valid priority.
  if (priority == priority_ && second == second_) return text_;
  text_.clear();
  fmt::format_to(std::back_inserter(text_), "<{}>", priority);
  if (local_) appendMonthDayTime(text_, when);
  else appendRfc3339(text_, when);
  text_ += afterStamp_;
  priority_ = priority;
  second_ = second;
  return text_;
}

std::string formatNetworkLine(int priority, std::chrono::system_clock::time_point when,
                              std::string_view hostname, std::string_view tag, int pid,
                              std::string_view message) {
  std::string line;
  // The temporary header lives until the end of this statement, long enough for appendLine to copy
  // the view that at() returns into it.
  appendLine(line, LineHeader::network(hostname, tag, pid).at(priority, when), message);
  return line;
}

std::string formatLocalLine(int priority, std::chrono::system_clock::time_point when, std::string_view tag,
                            int pid, std::string_view message) {
  std::string line;
  appendLine(line, LineHeader::local(tag, pid).at(priority, when), message);
  return line;
}

common::Result<std::unique_ptr<Writer>> dialSyslog(std::string_view protocol, std::string_view address,
                                                   int priority, std::string tag) {
  // The highest priority is facility 23 with severity 7: 184 | 7 = 191.
  if (priority < 0 || priority > ((23 << 3) | 7)) return common::Error{"log/syslog: invalid priority"};
  auto writer = std::make_unique<SyslogWriter>(std::string(protocol), std::string(address), priority, std::move(tag));
  if (auto c = writer->connect(); !c) return c.error();
  return std::unique_ptr<Writer>(std::move(writer));
}

common::Result<std::unique_ptr<Writer>> dialCef(std::string_view protocol, std::string_view address, int priority) {
  if (protocol.empty()) return common::Error{"ceflogger: invalid network"};
  return dialSyslog(protocol, address, priority, "CEF");
}

common::Result<OpenedWriter> openSyslog(std::string_view protocol, std::string_view address, int priority,
                                        std::string tag) {
  if (priority < 0 || priority > ((23 << 3) | 7)) return common::Error{"log/syslog: invalid priority"};
  static constexpr std::string_view kNetworks[] = {"", "udp", "udp4", "udp6", "tcp", "tcp4", "tcp6", "unix", "unixgram"};
  // Checked before the writer is made, because a failed first dial is not an error here: an
  // unknown network would otherwise pass for a collector that is not up yet and be dialled again
  // and again.
  if (std::find(std::begin(kNetworks), std::end(kNetworks), protocol) == std::end(kNetworks))
    return common::fail("dial {}: unknown network {}", protocol, protocol);
  auto writer = std::make_unique<SyslogWriter>(std::string(protocol), std::string(address), priority, std::move(tag));
  auto connected = writer->firstConnect();
  // A failed dial travels inside the result, so the caller gets a usable writer and the reason
  // side by side.
  return OpenedWriter{std::move(writer), std::move(connected)};
}

common::Result<OpenedWriter> openCef(std::string_view protocol, std::string_view address, int priority) {
  // openSyslog takes an empty protocol as the local socket, so it has to be refused before the
  // call.
  if (protocol.empty()) return common::Error{"ceflogger: invalid network"};
  return openSyslog(protocol, address, priority, "CEF");
}

}  // namespace rsyslog
