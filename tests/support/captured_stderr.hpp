#pragma once
// What GoogleTest captured of the standard error stream, once the log lines logged so far
// have been written: they reach the stream through their sink's thread.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "logging/flush.hpp"
#include "logging/logging.hpp"

namespace support {

inline std::string capturedStderr() {
  logging::Flush(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  return testing::internal::GetCapturedStderr();
}

}  // namespace support
