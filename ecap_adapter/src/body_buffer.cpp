/*
 * Keeps pending bytes in one string behind a start mark: appending adds at the back, slices count
 * their offset from the mark, and consuming moves it forward.
 */
#include "body_buffer.hpp"

#include <algorithm>

namespace Adapter {

void BodyBuffer::append(const char* data, std::size_t size) {
  if (start_ > 0 && start_ >= bytes_.size() / 2) {
    bytes_.erase(0, start_);
    start_ = 0;
  }
  bytes_.append(data, size);
}

std::string_view BodyBuffer::slice(std::size_t offset, std::size_t size) const {
  const std::string_view kept = std::string_view(bytes_).substr(start_);
  if (offset >= kept.size()) return {};
  return kept.substr(offset, size);
}

void BodyBuffer::consume(std::size_t size) {
  // Clamped, so asking for more than is left just empties the buffer.
  start_ += std::min(size, this->size());
  if (start_ == bytes_.size()) {
    bytes_.clear();
    start_ = 0;
  }
}

void BodyBuffer::replace(std::string bytes) {
  bytes_ = std::move(bytes);
  start_ = 0;
}

}  // namespace Adapter
