#pragma once
// An allocator that wipes each block before giving it back, for a library container
// (a read buffer, say) that may hold a password: its growth and its end leave no copy.

#include <cstddef>
#include <memory>

#include "secret/bytes.hpp"

namespace secret {

template <class T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* block, std::size_t n) noexcept {
    wipe(block, n * sizeof(T));
    std::allocator<T>().deallocate(block, n);
  }

  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace secret
