#pragma once
// Writes the Prometheus text exposition format, version 0.0.4: per metric family one
// "# HELP" and one "# TYPE" line, then its samples with their labels.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "metrics/instruments.hpp"

namespace metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

class Page {
 public:
  // type: "counter", "gauge" or "histogram".
  void family(std::string_view name, std::string_view type, std::string_view help);
  void sample(std::string_view name, Labels labels, double value);
  void sample(std::string_view name, Labels labels, std::uint64_t value);
  void sample(std::string_view name, Labels labels, std::int64_t value);
  // The _bucket, _sum and _count samples of a histogram family.
  void histogram(std::string_view name, Labels labels, const LatencyHistogram::Snapshot& snapshot);

  const std::string& text() const { return text_; }

 private:
  void name(std::string_view name, Labels labels, std::string_view extraLabel = {}, std::string_view extraValue = {});
  std::string text_;
};

// A label value as the format writes it: backslash, double quote and line feed escaped.
std::string escapeLabelValue(std::string_view value);

}  // namespace metrics
