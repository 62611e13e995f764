#pragma once
// Bytes that may hold a password, or text with a password in it (an escaped form, a body
// after substitution). Their memory is wiped before it is given back: when they are
// destroyed, cleared, assigned over, and before every reallocation, so that growing
// leaves no stale copy behind on the heap.
//
// Unlike std::string there is no short-string buffer: the bytes always live in one heap
// block, and a move hands that block over, so the moved-from object never keeps a copy.

#include <cstddef>
#include <string>
#include <string_view>

namespace secret {

// Overwrites the bytes with zeros; the compiler may not drop the writes as dead stores.
void wipe(void* data, std::size_t size) noexcept;

// Wipes all of a string's storage, the unused capacity included, and leaves it empty;
// for a std::string that a library hands over and that held secret bytes.
void wipe(std::string& text) noexcept;

class Bytes {
 public:
  using value_type = char;

  Bytes() = default;
  explicit Bytes(std::string_view text);
  Bytes(const Bytes& other);
  Bytes(Bytes&& other) noexcept;
  Bytes& operator=(const Bytes& other);
  Bytes& operator=(Bytes&& other) noexcept;
  ~Bytes();

  const char* data() const noexcept { return data_; }
  char* data() noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  std::string_view view() const noexcept { return {data_, size_}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT: read like a string

  void reserve(std::size_t capacity);
  // Bytes added by growing are zero.
  void resize(std::size_t size);
  void append(std::string_view text);
  void push_back(char c);
  Bytes& operator+=(std::string_view text) {
    append(text);
    return *this;
  }
  // Wipes the bytes and keeps the block for reuse.
  void clear() noexcept;

  friend bool operator==(const Bytes& a, const Bytes& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const Bytes& a, std::string_view b) noexcept { return a.view() == b; }

 private:
  void reallocate(std::size_t capacity);
  void release() noexcept;

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace secret
