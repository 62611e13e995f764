// Every block secret::Bytes gives back must be free of the secret. The program replaces
// the array allocation functions (which secret::Bytes uses) so that each block is looked
// at just before it is freed.

#include "secret/bytes.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kSecret = "pa$$w0rd-in-memory";

// The allocation's size sits in a header in front of the block.
constexpr std::size_t kHeader = alignof(std::max_align_t);

// inspect raises the two counts only while watching is true, so a test decides which stretch of
// its run is measured.
struct FreedBlocks {
  bool watching = false;
  int freed = 0;
  int withSecret = 0;
};
FreedBlocks g_freed;  // the replaced operators are free functions: they can only reach a global

// Searches the whole allocated size, so remains in unused capacity count as well. Finding the
// first six characters, "pa$$w0", is enough, so a block wiped only from some later position on is
// still counted.
void inspect(const char* block, std::size_t size) {
  if (!g_freed.watching) return;
  ++g_freed.freed;
  if (std::string_view(block, size).find(kSecret.substr(0, 6)) != std::string_view::npos) ++g_freed.withSecret;
}

}  // namespace

// The unsized delete is given no size, so it is kept in front of the block. With a 16-byte header,
// a request for 18 bytes takes 34 from malloc and returns the address 16 bytes in. A header as
// long as the strictest alignment keeps that address aligned for ordinary types.
void* operator new[](std::size_t size) {
  auto* raw = static_cast<char*>(std::malloc(size + kHeader));
  if (raw == nullptr) throw std::bad_alloc();
  std::memcpy(raw, &size, sizeof size);
  return raw + kHeader;
}

void operator delete[](void* block) noexcept {
  // Deleting null is legal, and there is no header in front of it to read.
  if (block == nullptr) return;
  char* raw = static_cast<char*>(block) - kHeader;
  std::size_t size = 0;
  std::memcpy(&size, raw, sizeof size);
  inspect(static_cast<const char*>(block), size);
  std::free(raw);
}

// The compiler may pick this sized form instead; forwarding keeps those blocks inspected too, with
// the size taken from the header.
void operator delete[](void* block, std::size_t) noexcept { operator delete[](block); }

namespace {

using secret::Bytes;

TEST(SecretBytes, NoFreedBlockKeepsTheSecret) {
  struct Case {
    const char* what;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"destroyed", [] { Bytes b(kSecret); }},
      {"grown by appends", [] {
         Bytes b(kSecret);
         for (int i = 0; i < 200; ++i) b.append("more bytes ");
       }},
      {"grown by push_back", [] {
         Bytes b(kSecret);
         for (int i = 0; i < 500; ++i) b.push_back('x');
       }},
      {"grown by reserve", [] {
         Bytes b(kSecret);
         b.reserve(4096);
       }},
      {"grown by resize", [] {
         Bytes b(kSecret);
         b.resize(4096);
       }},
      {"shrunk, then destroyed", [] {
         Bytes b(kSecret);
         b.resize(2);
       }},
      {"copied", [] {
         Bytes b(kSecret);
         Bytes c(b);
         Bytes d;
         d = c;
       }},
      {"assigned over by a move", [] {
         Bytes b(kSecret);
         b = Bytes("other");
       }},
      {"assigned over by a copy", [] {
         Bytes b(kSecret);
         const Bytes other("a longer text than the secret, so that the block is reused");
         b = other;
       }},
  };
  for (const Case& c : cases) {
    // Reset for each case. The Bytes objects are locals of the lambda, so their final blocks are
    // freed inside run and counted.
    g_freed = {true, 0, 0};
    c.run();
    const FreedBlocks seen = g_freed;
    // Switched off before the expectations, so that arrays freed by the test framework are not
    // counted.
    g_freed.watching = false;
    // Without a single inspected free, a zero in withSecret would prove nothing.
    EXPECT_GT(seen.freed, 0) << c.what;
    EXPECT_EQ(seen.withSecret, 0) << c.what;
  }
}

TEST(SecretBytes, KeepsItsContentThroughGrowthAndMoves) {
  Bytes b(kSecret);
  for (int i = 0; i < 100; ++i) b.push_back(static_cast<char>('a' + i % 26));
  EXPECT_EQ(b.view().substr(0, kSecret.size()), kSecret);
  EXPECT_EQ(b.size(), kSecret.size() + 100);
  EXPECT_EQ(b.view().substr(kSecret.size(), 3), "abc");

  Bytes moved(std::move(b));
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move): the hand-over is what is tested
  EXPECT_EQ(b.data(), nullptr);
  EXPECT_EQ(moved.view().substr(0, kSecret.size()), kSecret);

  moved.resize(kSecret.size());
  EXPECT_EQ(moved, kSecret);
  moved.resize(kSecret.size() + 2);
  // The two bytes held 'a' and 'b' before the shrink and must come back as zeros. The explicit
  // length is needed, since a view of the bare literal would end at its first null.
  EXPECT_EQ(moved.view().substr(kSecret.size()), std::string_view("\0\0", 2));
}

TEST(SecretBytes, ClearWipesTheBlockItKeeps) {
  Bytes b(kSecret);
  const char* block = b.data();
  b.clear();
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.data(), block);
  EXPECT_EQ(std::string_view(block, kSecret.size()), std::string(kSecret.size(), '\0'));
}

TEST(SecretBytes, WipingAStringClearsItsWholeCapacity) {
  std::string text(kSecret);
  text.reserve(100);
  text.resize(3);  // the secret's tail now lies beyond the size, within the capacity
  const char* block = text.data();
  const std::size_t capacity = text.capacity();
  secret::wipe(text);
  EXPECT_TRUE(text.empty());
  // Stops here if the string has moved to another block, because the old pointer must not be read
  // then.
  ASSERT_EQ(text.data(), block);
  EXPECT_EQ(std::string_view(block, capacity), std::string(capacity, '\0'));
}

}  // namespace
