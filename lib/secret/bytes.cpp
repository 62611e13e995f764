#include "secret/bytes.hpp"

#include <string.h>  // explicit_bzero

#include <algorithm>
#include <cstring>
#include <utility>

namespace secret {

void wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) explicit_bzero(data, size);
}

void wipe(std::string& text) noexcept {
  // Growing to the capacity never reallocates, and makes every byte of the block one the
  // string owns and may overwrite.
  text.resize(text.capacity());
  wipe(text.data(), text.size());
  text.clear();
}

Bytes::Bytes(std::string_view text) { append(text); }

Bytes::Bytes(const Bytes& other) { append(other.view()); }

Bytes::Bytes(Bytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Bytes& Bytes::operator=(const Bytes& other) {
  if (this != &other) {
    clear();
    append(other.view());
  }
  return *this;
}

Bytes& Bytes::operator=(Bytes&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

Bytes::~Bytes() { release(); }

void Bytes::reserve(std::size_t capacity) {
  if (capacity > capacity_) reallocate(capacity);
}

void Bytes::resize(std::size_t size) {
  if (size > capacity_) reallocate(std::max(size, 2 * capacity_));
  if (size > size_) std::memset(data_ + size_, 0, size - size_);
  else wipe(data_ + size, size_ - size);
  size_ = size;
}

void Bytes::append(std::string_view text) {
  if (text.empty()) return;
  if (size_ + text.size() > capacity_) reallocate(std::max(size_ + text.size(), 2 * capacity_));
  std::memcpy(data_ + size_, text.data(), text.size());
  size_ += text.size();
}

void Bytes::push_back(char c) { append(std::string_view(&c, 1)); }

void Bytes::clear() noexcept {
  wipe(data_, size_);
  size_ = 0;
}

// The new block is filled before the old one is wiped and freed: a failed allocation
// leaves the bytes as they were.
void Bytes::reallocate(std::size_t capacity) {
  char* grown = new char[capacity];
  if (size_ != 0) std::memcpy(grown, data_, size_);
  const std::size_t size = size_;
  release();
  data_ = grown;
  size_ = size;
  capacity_ = capacity;
}

void Bytes::release() noexcept {
  wipe(data_, size_);
  delete[] data_;
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

}  // namespace secret
