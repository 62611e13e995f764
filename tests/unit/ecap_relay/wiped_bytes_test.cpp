// The module's copies of a password (the daemon's reply, the body on its way) leave no
// trace: every block given back is all zeros, and bytes the host has taken are wiped while
// the block is still in use.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "body_buffer.hpp"
#include "wiped_bytes.hpp"

namespace {

// Hands out blocks and keeps what each held when it came back.
struct ReturnedBlocks {
  std::vector<std::string> contents;
  std::size_t outstanding = 0;
};

struct RecordingAllocator {
  using value_type = char;
  ReturnedBlocks* returned = nullptr;

  char* allocate(std::size_t size) {
    ++returned->outstanding;
    char* const block = new char[size];
    std::fill(block, block + size, 'U');  // never zero by chance
    return block;
  }
  void deallocate(char* block, std::size_t size) {
    returned->contents.emplace_back(block, size);
    --returned->outstanding;
    delete[] block;
  }
};

bool allZero(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0'; });
}

const std::string password = "REAL-PASSWORD-VALUE!";

TEST(WipedBytes, EveryBlockGivenBackIsWiped) {
  ReturnedBlocks returned;
  {
    Adapter::BasicWipedBytes<RecordingAllocator> bytes(RecordingAllocator{&returned});
    for (int i = 0; i < 40; ++i) bytes.append(password.data(), password.size());  // grows
    bytes.eraseFront(password.size() * 3);
    EXPECT_EQ(bytes.view().substr(0, password.size()), password);
    // What moved to the front left nothing behind the end.
    EXPECT_TRUE(allZero(bytes.storage().substr(bytes.size(), password.size() * 3)));
    Adapter::BasicWipedBytes<RecordingAllocator> moved = std::move(bytes);
    EXPECT_EQ(moved.size(), password.size() * 37);
  }
  EXPECT_EQ(returned.outstanding, 0u);
  ASSERT_GE(returned.contents.size(), 3u) << "the test should have made the buffer grow";
  for (const auto& block : returned.contents) EXPECT_TRUE(allZero(block));
}

// The adapted body as the host takes it: what it has taken is wiped at once, all of it once
// it has taken everything, and a replaced body's block is wiped before it goes.
TEST(WipedBytes, BodyBufferWipesWhatTheHostHasTaken) {
  ReturnedBlocks returned;
  {
    Adapter::BasicBodyBuffer<RecordingAllocator> buffer(RecordingAllocator{&returned});
    const std::string collected = "user=alice&password=PLACEHOLDER-MARK";
    buffer.append(collected.data(), collected.size());

    Adapter::BasicWipedBytes<RecordingAllocator> reply(RecordingAllocator{&returned});
    const std::string substituted = "user=alice&password=" + password;
    reply.append(substituted.data(), substituted.size());
    buffer.replace(std::move(reply));
    ASSERT_EQ(returned.contents.size(), 1u);
    EXPECT_TRUE(allZero(returned.contents[0]));  // the collected body's block

    buffer.consume(20);
    EXPECT_TRUE(allZero(buffer.storage().substr(0, 20)));
    EXPECT_EQ(buffer.all(), password);
    buffer.consume(password.size());
    EXPECT_TRUE(buffer.empty());
    EXPECT_TRUE(allZero(buffer.storage().substr(0, substituted.size())))
        << "the block is still the buffer's, and wiped";
  }
  EXPECT_EQ(returned.outstanding, 0u);
  for (const auto& block : returned.contents) EXPECT_TRUE(allZero(block));
}

}  // namespace
