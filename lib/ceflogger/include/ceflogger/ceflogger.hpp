#pragma once
// Writer for audit events in the Common Event Format, over a network syslog transport.

#include <memory>
#include <string_view>

#include "common/result.hpp"
#include "rsyslog/writer.hpp"

namespace ceflogger {

// Dials protocol/address directly; an empty protocol fails with "ceflogger: invalid network".
common::Result<std::unique_ptr<rsyslog::Writer>> Dial(std::string_view protocol, std::string_view address,
                                                      int priority);

}  // namespace ceflogger
