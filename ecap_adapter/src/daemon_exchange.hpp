#pragma once
// One exchange with the daemon over its local socket, as steps that never block: connect,
// send the request frame, shut down writing, read the reply to end of stream. The module's
// event loop (ExchangeLoop) runs each step when the socket is ready and ends the exchange at
// its deadline. Nothing here writes to a log: the lines for the proxy's log are collected
// and written on the proxy's thread.

#include <chrono>
#include <cstddef>
#include <string>

#include "wiped_bytes.hpp"

namespace Adapter {

struct ExchangeOutcome {
  WipedBytes reply;         // the replacement body; empty for "NOPE", nothing, or a failure
  std::string diagnostics;  // log lines in the order they arose, each starting with "\n"
};

// The longest reply taken from the daemon: four times the largest body it is sent, plus
// room for a longer password. A longer reply is no substitution the daemon meant; reading
// it whole would let one exchange hold any amount of the proxy's memory.
std::size_t replyCeiling();

class DaemonExchange {
 public:
  using Clock = std::chrono::steady_clock;

  // What the exchange waits for before its next step.
  enum class Wait {
    writable,  // the socket: connected, or room to send
    readable,  // the socket: reply bytes or end of stream
    pause,     // nothing: the daemon's accept queue was full; connect again shortly
    finished,  // nothing more: the outcome is ready
  };

  DaemonExchange(std::string frame, Clock::time_point deadline);
  ~DaemonExchange();
  DaemonExchange(const DaemonExchange&) = delete;
  DaemonExchange& operator=(const DaemonExchange&) = delete;

  // Creates the socket and starts connecting.
  Wait sendToOlvane();
  // Takes the next step once the socket is ready, or the pause is over.
  Wait proceed();
  // The deadline came first: the exchange ends with the body unchanged.
  void timeOut();
  // Something went wrong outside the steps; the line says what.
  void fail(const char* line);

  int fd() const { return fd_; }
  Clock::time_point deadline() const { return deadline_; }
  ExchangeOutcome takeOutcome();

 private:
  enum class Stage { connecting, sending, receiving, done };

  Wait connectTo();
  // Sends what the socket takes; once the whole frame is out, shuts down writing.
  Wait send_request();
  // Reads what has arrived; at end of stream, keeps the reply if it replaces the body.
  Wait get_response();
  Wait finish(const char* line = nullptr);
  void close();
  void wipeFrame();

  std::string frame_;  // wiped once sent: it carries the body
  std::size_t sent_ = 0;
  WipedBytes collected_;
  Clock::time_point deadline_;
  Stage stage_ = Stage::connecting;
  int fd_ = -1;
  ExchangeOutcome outcome_;
};

}  // namespace Adapter
