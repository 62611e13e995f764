#pragma once
// Bytes that may carry a password on its way through the proxy: the daemon's reply and the
// body it replaces. Their storage is wiped (explicit_bzero, which the compiler may not drop)
// before it is given back, before every move to a larger block and whenever bytes are
// dropped, so that neither the proxy's freed memory nor a core dump keeps a stale copy.
// Copies made outside (by the host, from what abContent hands out) are beyond its reach.

#include <string.h>  // explicit_bzero

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

namespace Adapter {

template <class Allocator = std::allocator<char>>
class BasicWipedBytes {
 public:
  BasicWipedBytes() = default;
  explicit BasicWipedBytes(const Allocator& allocator) : allocator_(allocator) {}
  BasicWipedBytes(BasicWipedBytes&& other) noexcept
      : allocator_(other.allocator_),
        data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  BasicWipedBytes& operator=(BasicWipedBytes&& other) noexcept {
    if (this != &other) {
      release();
      allocator_ = other.allocator_;
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  BasicWipedBytes(const BasicWipedBytes&) = delete;
  BasicWipedBytes& operator=(const BasicWipedBytes&) = delete;
  ~BasicWipedBytes() { release(); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const char* data() const { return data_; }
  std::string_view view() const { return {data_, size_}; }
  // The whole block, used or not: what a reader of the process's memory would find there.
  std::string_view storage() const { return {data_, capacity_}; }

  void append(const char* bytes, std::size_t count) {
    if (count == 0) return;
    std::memcpy(prepare(count), bytes, count);
    size_ += count;
  }
  // Room for at least `count` more bytes at the end; commit() then adds those written.
  char* prepare(std::size_t count) {
    if (capacity_ - size_ < count) grow(size_ + count);
    return data_ + size_;
  }
  void commit(std::size_t count) { size_ += count; }
  // Drops the first `count` bytes (all when fewer are held); the rest moves to the front.
  void eraseFront(std::size_t count) {
    if (count >= size_) return clear();
    std::memmove(data_, data_ + count, size_ - count);
    explicit_bzero(data_ + size_ - count, count);
    size_ -= count;
  }
  // Wipes `count` bytes from `offset` in place; the size stays.
  void wipe(std::size_t offset, std::size_t count) {
    if (offset < size_) explicit_bzero(data_ + offset, std::min(count, size_ - offset));
  }
  void clear() {
    if (data_) explicit_bzero(data_, size_);
    size_ = 0;
  }

 private:
  void grow(std::size_t needed) {
    std::size_t capacity = capacity_ < 64 ? 64 : capacity_;
    while (capacity < needed) capacity *= 2;
    char* const larger = allocator_.allocate(capacity);
    if (size_) std::memcpy(larger, data_, size_);
    release();  // wipes the old block before giving it back; the size stays
    data_ = larger;
    capacity_ = capacity;
  }
  void release() {
    if (!data_) return;
    explicit_bzero(data_, capacity_);
    allocator_.deallocate(data_, capacity_);
    data_ = nullptr;
    capacity_ = 0;
  }

  Allocator allocator_{};
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

using WipedBytes = BasicWipedBytes<>;

}  // namespace Adapter
