#pragma once
// Body bytes on their way through a transaction: appended at the back, handed out by offset
// from the front and consumed from there. Consuming only moves a mark; the consumed bytes
// are dropped when they are at least half of what is kept, so each byte is moved at most a
// bounded number of times however the body is cut into pieces.

#include <cstddef>
#include <string>
#include <string_view>

namespace Adapter {

class BodyBuffer {
 public:
  std::size_t size() const { return bytes_.size() - start_; }
  bool empty() const { return size() == 0; }

  void append(const char* data, std::size_t size);
  // Up to `size` bytes from `offset`; fewer (or none) near the end.
  std::string_view slice(std::size_t offset, std::size_t size) const;
  std::string_view all() const { return slice(0, size()); }
  // Drops up to `size` bytes from the front.
  void consume(std::size_t size);
  // The whole content becomes `bytes`.
  void replace(std::string bytes);

 private:
  std::string bytes_;
  std::size_t start_ = 0;  // bytes_ before this have been consumed
};

}  // namespace Adapter
