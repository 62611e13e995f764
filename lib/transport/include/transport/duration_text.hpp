#pragma once
// Durations in log lines read the way operators know them from the platform's logs:
// "1m30s", "1h0m0s", "50ms", "1.5µs", "0s".

#include <chrono>
#include <string>

namespace transport {

std::string DurationText(std::chrono::nanoseconds d);

}  // namespace transport
