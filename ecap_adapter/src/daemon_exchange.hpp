#pragma once
// One exchange with the daemon over its local socket: connect, send the request frame, shut
// down writing, read the reply to end of stream. Runs on the module's own threads, never
// on the proxy's, so it blocks; every wait is bounded by a deadline and can be cut short
// through a wake-up descriptor when the module shuts down. Nothing here writes to a log:
// the lines for the proxy's log are collected and written on the proxy's thread.

#include <chrono>
#include <string>

namespace Adapter {

struct ExchangeOutcome {
  std::string reply;        // the replacement body; empty for "NOPE", nothing, or a failure
  std::string diagnostics;  // log lines in the order they arose, each starting with "\n"
};

class DaemonExchange {
 public:
  using Clock = std::chrono::steady_clock;

  // cancelFd: a descriptor that turns readable when the exchange must give up at once
  // (the module is shutting down); -1 for none.
  DaemonExchange(Clock::time_point deadline, int cancelFd = -1)
      : deadline_(deadline), cancelFd_(cancelFd) {}

  // The whole exchange for one frame.
  ExchangeOutcome run(const std::string& frame);

  // 0 once connected (whatever happened next), -1 when no connection could be made.
  int sendToOlvane(const std::string& frame, std::string& reply);
  // Sends the whole frame and shuts down the writing direction.
  bool send_request(int sock, const std::string& frame);
  // Reads the reply to end of stream; true when it replaces the body (not exactly "NOPE").
  bool get_response(int sock, std::string& reply);

  const std::string& diagnostics() const { return diagnostics_; }

 private:
  enum class Wait { ready, timedOut, cancelled, failed };

  bool connectTo(int sock);
  Wait waitFor(int sock, short events);
  // Records why a wait ended early; the time-out is reported once per exchange.
  void noteEndedWait(Wait wait);
  void note(const char* line) { diagnostics_ += line; }

  Clock::time_point deadline_;
  int cancelFd_;
  std::string diagnostics_;
};

}  // namespace Adapter
