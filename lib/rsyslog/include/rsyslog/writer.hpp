#pragma once
// A connection to a syslog server: one operation per severity.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace rsyslog {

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
  virtual common::Result<void> close() = 0;
};

}  // namespace rsyslog
