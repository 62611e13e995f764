#pragma once
// A connection to a syslog server: one operation per severity.

#include <cstddef>
#include <string_view>

#include "common/result.hpp"

namespace rsyslog {

class Writer {
 public:
  virtual ~Writer() = default;

  virtual common::Result<void> Err(std::string_view message) = 0;
  virtual common::Result<void> Warning(std::string_view message) = 0;
  virtual common::Result<void> Info(std::string_view message) = 0;
  virtual common::Result<void> Debug(std::string_view message) = 0;
  // Sends the bytes at the connection's own priority.
  virtual common::Result<size_t> Write(std::string_view bytes) = 0;
  virtual common::Result<void> Close() = 0;
};

}  // namespace rsyslog
