/*
 * Builds a Prometheus text page by appending to one string. A caller writes a family's header
 * lines and then its samples; each sample writes its name and label set first and then the value
 * with the closing line feed. Nothing checks that order or the names, so the caller must keep
 * samples under their family.
 */
#include "metrics/exposition.hpp"

#include <fmt/format.h>

namespace metrics {

std::string escapeLabelValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out.push_back(c);
  }
  return out;
}

void Page::family(std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(text_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

void Page::name(std::string_view name, Labels labels, std::string_view extraLabel, std::string_view extraValue) {
  text_.append(name);
  // With no labels the braces are left out altogether; otherwise the first label brings '{' as its
  // separator and the later ones ','.
  if (labels.size() == 0 && extraLabel.empty()) return;
  char separator = '{';
  for (const auto& [label, value] : labels) {
    fmt::format_to(std::back_inserter(text_), "{}{}=\"{}\"", separator, label, escapeLabelValue(value));
    separator = ',';
  }
  if (!extraLabel.empty())
    fmt::format_to(std::back_inserter(text_), "{}{}=\"{}\"", separator, extraLabel, escapeLabelValue(extraValue));
  text_.push_back('}');
}

void Page::sample(std::string_view n, Labels labels, double value) {
  name(n, labels);
  fmt::format_to(std::back_inserter(text_), " {}\n", value);
}

void Page::sample(std::string_view n, Labels labels, std::uint64_t value) {
  name(n, labels);
  fmt::format_to(std::back_inserter(text_), " {}\n", value);
}

void Page::sample(std::string_view n, Labels labels, std::int64_t value) {
  name(n, labels);
  fmt::format_to(std::back_inserter(text_), " {}\n", value);
}

void Page::histogram(std::string_view n, Labels labels, const LatencyHistogram::Snapshot& snapshot) {
  const std::string bucket = fmt::format("{}_bucket", n);
  for (std::size_t i = 0; i < LatencyHistogram::kBoundsNs.size(); ++i) {
    // Bounds are stored in nanoseconds and written in seconds, so 50'000 becomes le="5e-05".
    name(bucket, labels, "le", fmt::format("{}", static_cast<double>(LatencyHistogram::kBoundsNs[i]) / 1e9));
    fmt::format_to(std::back_inserter(text_), " {}\n", snapshot.cumulative[i]);
  }
  name(bucket, labels, "le", "+Inf");
  fmt::format_to(std::back_inserter(text_), " {}\n", snapshot.cumulative.back());
  sample(fmt::format("{}_sum", n), labels, snapshot.sumSeconds);
  // The count is taken from the +Inf bucket, so the two agree within one page.
  sample(fmt::format("{}_count", n), labels, snapshot.cumulative.back());
}

}  // namespace metrics
