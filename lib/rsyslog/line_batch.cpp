/*
 * Keeps lines end to end in one string and notes where each one ends, so the start of a line is
 * simply the end of the line before it.
 */
#include "rsyslog/line_batch.hpp"

#include <algorithm>

namespace rsyslog {

void appendLine(std::string& out, std::string_view header, std::string_view message) {
  out += header;
  out += message;
  if (message.empty() || message.back() != '\n') out.push_back('\n');
}

void LineBatch::add(std::string_view header, std::string_view message) {
  appendLine(text_, header, message);
  ends_.push_back(text_.size());
}

void LineBatch::clear() {
  text_.clear();
  ends_.clear();
}

std::string_view LineBatch::line(std::size_t i) const {
  return std::string_view(text_).substr(start(i), ends_[i] - start(i));
}

std::size_t LineBatch::lineAt(std::size_t offset) const {
  // The first end greater than offset marks the line: with ends 5 and 9, offset 4 gives 0, offset
  // 5 gives 1, and offset 9 gives 2, which is size().
  return static_cast<std::size_t>(std::upper_bound(ends_.begin(), ends_.end(), offset) - ends_.begin());
}

}  // namespace rsyslog
