#pragma once
// Body bytes on their way through a transaction: appended at the back, handed out by offset
// from the front and consumed from there. Consuming wipes the bytes the host has taken at
// once (they may be a password the daemon put in) and moves a mark; the consumed bytes are
// dropped when they are at least half of what is kept, so each byte is moved at most a
// bounded number of times however the body is cut into pieces. The storage is wiped before
// it is given back or outgrown (WipedBytes).

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

#include "wiped_bytes.hpp"

namespace Adapter {

template <class Allocator = std::allocator<char>>
class BasicBodyBuffer {
 public:
  using Bytes = BasicWipedBytes<Allocator>;

  BasicBodyBuffer() = default;
  explicit BasicBodyBuffer(const Allocator& allocator) : bytes_(allocator) {}

  std::size_t size() const { return bytes_.size() - start_; }
  bool empty() const { return size() == 0; }

  void append(const char* data, std::size_t size) {
    if (start_ > 0 && start_ >= bytes_.size() / 2) {
      bytes_.eraseFront(start_);
      start_ = 0;
    }
    bytes_.append(data, size);
  }
  // Up to `size` bytes from `offset`; fewer (or none) near the end.
  std::string_view slice(std::size_t offset, std::size_t size) const {
    const std::string_view kept = bytes_.view().substr(start_);
    if (offset >= kept.size()) return {};
    return kept.substr(offset, size);
  }
  std::string_view all() const { return slice(0, size()); }
  // Drops up to `size` bytes from the front, wiping them.
  void consume(std::size_t size) {
    const std::size_t taken = std::min(size, this->size());
    bytes_.wipe(start_, taken);
    start_ += taken;
    if (start_ == bytes_.size()) {
      bytes_.clear();
      start_ = 0;
    }
  }
  // The whole content becomes `bytes`; the old content is wiped.
  void replace(Bytes bytes) {
    bytes_ = std::move(bytes);
    start_ = 0;
  }
  // What the storage holds, used or not (for the tests that look for stale bytes).
  std::string_view storage() const { return bytes_.storage(); }

 private:
  Bytes bytes_;
  std::size_t start_ = 0;  // bytes_ before this have been consumed (and wiped)
};

using BodyBuffer = BasicBodyBuffer<>;

}  // namespace Adapter
