#pragma once
// Syslog lines that go out together, kept in one buffer: a stream connection writes the
// buffer at once, a datagram connection sends each line as a datagram of its own. Cleared
// and refilled batch after batch, it allocates only while batches grow.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace rsyslog {

// Appends one line: header and message, and a line break unless the message ends with one.
void appendLine(std::string& out, std::string_view header, std::string_view message);

class LineBatch {
 public:
  // Appends a line (appendLine).
  void add(std::string_view header, std::string_view message);
  void clear();

  std::size_t size() const { return ends_.size(); }
  std::string_view line(std::size_t i) const;
  // Offset in text() where line i starts.
  std::size_t start(std::size_t i) const { return i == 0 ? 0 : ends_[i - 1]; }
  // The line that holds byte `offset` of text(); size() past the end.
  std::size_t lineAt(std::size_t offset) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::vector<std::size_t> ends_;  // each line's end offset in text_
};

}  // namespace rsyslog
