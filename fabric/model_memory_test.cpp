#include "fabric/model_memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

// Run as its own process by CTest, so the heap is this test's alone.
TEST(ModelMemory, GrowsTheHeapAheadForLargeInputsOnlyAndAllocationStillWorks) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's allocator does not use the heap";
#endif
  char* const start = static_cast<char*>(sbrk(0));
  prepareModelMemory(1 << 20);
  EXPECT_EQ(static_cast<char*>(sbrk(0)), start);

  prepareModelMemory(size_t{1} << 30);
  EXPECT_GE(static_cast<char*>(sbrk(0)) - start, (1 << 30) / 16);

  // Small blocks from several threads, as the table reader allocates.
  std::vector<std::thread> threads;
  std::vector<std::vector<std::vector<char>>> made(3);
  for (auto& blocks : made)
    threads.emplace_back([&blocks] {
      for (int i = 0; i < 2000; ++i) blocks.emplace_back(1000 + i, static_cast<char>(i));
    });
  for (std::thread& t : threads) t.join();
  for (const auto& blocks : made) {
    ASSERT_EQ(blocks.size(), 2000u);
    EXPECT_EQ(blocks[1999].size(), 2999u);
    EXPECT_EQ(blocks[1999][2998], static_cast<char>(1999));
  }
}
