#include "fabric/guid_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "fabric/fabric.h"

namespace {

// GUIDs of one vendor differ in their low bytes only; the table must keep
// every one through its growth from the smallest size.
TEST(GuidIndex, FindsEveryGuidThroughGrowth) {
  GuidIndex index;
  std::vector<uint64_t> guids;
  auto guidOf = [&](uint32_t i) { return guids[i]; };
  constexpr uint32_t kCount = 5000;
  auto guid = [](uint32_t i) { return 0x0c42a10300000000ull | (uint64_t{i} << 8); };
  for (uint32_t i = 0; i < kCount; ++i) {
    bool added = false;
    EXPECT_EQ(index.findOrAdd(guid(i), i, guidOf, &added), i);
    EXPECT_TRUE(added);
    guids.push_back(guid(i));
  }
  bool added = true;
  EXPECT_EQ(index.findOrAdd(guid(7), 99999, guidOf, &added), 7u);
  EXPECT_FALSE(added);
  for (uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(index.find(guid(i), guidOf), i);
  EXPECT_EQ(index.find(guid(kCount), guidOf), GuidIndex::kAbsent);
  EXPECT_EQ(index.find(0, guidOf), GuidIndex::kAbsent);
  EXPECT_EQ(index.findOrAdd(0, kCount, guidOf, &added), kCount);
  guids.push_back(0);
  EXPECT_EQ(index.find(0, guidOf), kCount);
}

// Keys chosen so that a fixed multiplicative hash sends them all to one
// slot (multiples of the inverse of its multiplier), and keys that share
// every low bit, as an identity hash modulo a power of two would bucket
// them: the keyed mix must still spread both over the table's top bits.
TEST(GuidHash, SpreadsKeysCraftedAgainstFixedHashes) {
  uint64_t inverse = 0x9E3779B97F4A7C15ull;  // Newton's iteration for the inverse mod 2^64
  for (int i = 0; i < 5; ++i) inverse *= 2 - 0x9E3779B97F4A7C15ull * inverse;
  ASSERT_EQ(inverse * 0x9E3779B97F4A7C15ull, 1u);
  constexpr uint32_t kKeys = 4096;
  for (int form = 0; form < 2; ++form) {
    std::vector<uint16_t> top;
    for (uint64_t i = 1; i <= kKeys; ++i)
      top.push_back(static_cast<uint16_t>(guidHash(form == 0 ? i * inverse : i << 32) >> 48));
    std::sort(top.begin(), top.end());
    size_t distinct = static_cast<size_t>(std::unique(top.begin(), top.end()) - top.begin());
    // 4096 random values among 65536 are about 3970 distinct.
    EXPECT_GT(distinct, 3800u) << form;
  }
}

// 16-byte names that all share one value of the standard library's fixed
// string hash (libstdc++'s: a MurmurHash2 step per 8 bytes, each step
// invertible, so a second block can steer any first one to a chosen value).
// Node naming must take them in time near that of as many plain names.
TEST(NameHash, NamesCraftedAgainstTheFixedHashAreNamedInLinearTime) {
  constexpr uint64_t kMul = 0xc6a4a7935bd1e995ull;
  uint64_t inverse = kMul;  // Newton's iteration for the inverse mod 2^64
  for (int i = 0; i < 5; ++i) inverse *= 2 - kMul * inverse;
  auto block = [&](uint64_t w) {
    uint64_t x = w * kMul;
    return (x ^ x >> 47) * kMul;
  };
  auto unblock = [&](uint64_t d) {
    uint64_t y = d * inverse;
    return (y ^ y >> 47) * inverse;
  };
  constexpr size_t kNames = 20000;
  std::vector<NodeDecl> crafted, plain;
  for (uint64_t i = 0; crafted.size() < kNames; ++i) {
    char name[17];
    std::snprintf(name, 9, "n%07llu", static_cast<unsigned long long>(i));
    uint64_t w1;
    std::memcpy(&w1, name, 8);
    const uint64_t h1 = ((0xc70f6907ull ^ 16 * kMul) ^ block(w1)) * kMul;
    const uint64_t w2 = unblock(h1 ^ 0x1234567ull * inverse);
    std::memcpy(name + 8, &w2, 8);
    const std::string text(name, 16);
    if (text.find_first_of(std::string_view(" \t\0", 3)) != std::string::npos) continue;
    crafted.push_back({IB_SW_NODE, "", text, i + 1, 0, 1, 0});
    plain.push_back({IB_SW_NODE, "", "plain-" + std::to_string(i) + "-0123456", i + 1, 0, 1, 0});
  }
  const size_t fixed = std::hash<std::string_view>{}(crafted[0].description);
  if (std::hash<std::string_view>{}(crafted[1].description) != fixed)
    GTEST_SKIP() << "not the standard library this test crafts names against";
  auto seconds = [](std::vector<NodeDecl> decls) {
    const auto start = std::chrono::steady_clock::now();
    nameNodes(decls);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  const double plainTime = seconds(plain), craftedTime = seconds(crafted);
  EXPECT_LT(craftedTime, 10 * plainTime + 0.05) << craftedTime << " s against " << plainTime;
}

}  // namespace
