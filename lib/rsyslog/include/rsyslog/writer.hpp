#pragma once
// A connection to a syslog server: one operation per severity.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace rsyslog {

// A message and the syslog severity it is sent with.
struct Message {
  int severity;
  std::string text;
};

// Every operation waits at most about a second per try on a server that does not read
// (kSendLimit). A broken connection is remade on the next send, but not sooner than its
// back-off allows after consecutive failures; what cannot be sent meanwhile is lost and
// counted (lost()). Meant for one sending thread at a time: the writer's own lock is held
// while it sends.
class Writer {
 public:
  virtual ~Writer() = default;

  virtual common::Result<void> err(std::string_view message) = 0;
  virtual common::Result<void> warning(std::string_view message) = 0;
  virtual common::Result<void> info(std::string_view message) = 0;
  virtual common::Result<void> debug(std::string_view message) = 0;
  // Sends the bytes at the connection's own priority.
  virtual common::Result<size_t> write(std::string_view bytes) = 0;
  // Sends each message as a line of its own, in order, at the informational severity, as
  // few system calls as the transport allows (one batch of datagrams, or one write of all
  // the lines on a stream). A message that cannot be sent is lost and the rest still go;
  // fails with why the last lost one was lost.
  virtual common::Result<void> infoEach(std::span<const std::string> messages) = 0;
  // As infoEach, each message at its own severity.
  virtual common::Result<void> sendEach(std::span<const Message> messages) = 0;
  // Messages lost since the writer was made.
  virtual std::uint64_t lost() const = 0;
  virtual common::Result<void> close() = 0;
};

}  // namespace rsyslog
