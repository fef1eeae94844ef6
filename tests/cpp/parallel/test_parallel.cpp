#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <string>

#include "core/format.hpp"
#include "core/hash.hpp"
#include "parallel/pool.hpp"

TEST(Parallel, MapKeepsInputOrder) {
  auto squares = nv::parallel::map(10000, [](std::size_t i) { return i * i; });
  ASSERT_EQ(squares.size(), 10000u);
  for (std::size_t i = 0; i < squares.size(); ++i) ASSERT_EQ(squares[i], i * i);
  EXPECT_TRUE(nv::parallel::map(0, [](std::size_t i) { return i; }).empty());
}

TEST(Parallel, FirstErrorInInputOrderWins) {
  for (int repeat = 0; repeat < 20; ++repeat) {
    auto result = nv::parallel::try_map(5000, [](std::size_t i) -> std::expected<int, std::string> {
      if (i == 4321 || i == 17 || i == 2500) return std::unexpected("bad " + std::to_string(i));
      return static_cast<int>(i);
    });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "bad 17");
  }
}

TEST(Parallel, ForEachVisitsEveryIndexOnceAndPoolIsBuiltOnce) {
  std::vector<std::atomic<int>> visits(20000);
  nv::parallel::for_each(visits.size(), [&](std::size_t i) { visits[i].fetch_add(1); });
  for (auto& v : visits) ASSERT_EQ(v.load(), 1);
  EXPECT_GE(nv::parallel::thread_count(), 1u);
  auto again = nv::parallel::build_global_pool(2);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), nv::Error::failure("The global thread pool has already been initialized."));
  bool inside = false;
  nv::parallel::for_each(2, [&](std::size_t) {
    if (!nv::parallel::build_global_pool(1)) inside = true;
  });
  EXPECT_TRUE(inside);
}

TEST(Parallel, NestedLoopsComplete) {
  auto sums = nv::parallel::map(64, [](std::size_t i) {
    auto inner = nv::parallel::map(64, [i](std::size_t j) { return i * j; });
    std::size_t total = 0;
    for (auto v : inner) total += v;
    return total;
  });
  for (std::size_t i = 0; i < 64; ++i) ASSERT_EQ(sums[i], i * 2016);
}

TEST(Parallel, StopFlagReachesEveryBodyOfTheLoopsItsScopeStarts) {
  EXPECT_FALSE(nv::parallel::stop_requested());
  nv::parallel::StopFlag flag;
  std::vector<char> seen_before(256, 0), seen_after(256, 0);
  {
    nv::parallel::StopScope scope(&flag);
    nv::parallel::for_each(256, [&](std::size_t i) { seen_before[i] = nv::parallel::stop_requested() ? 1 : 0; });
    flag.request();
    // Nested loops on pool threads answer the same flag.
    nv::parallel::for_each(16, [&](std::size_t i) {
      nv::parallel::for_each(16,
                             [&](std::size_t j) { seen_after[i * 16 + j] = nv::parallel::stop_requested() ? 1 : 0; });
    });
  }
  EXPECT_EQ(std::count(seen_before.begin(), seen_before.end(), 1), 0);
  EXPECT_EQ(std::count(seen_after.begin(), seen_after.end(), 1), 256);
  // Outside the scope, on this thread and in the pool, nothing is stopped.
  EXPECT_FALSE(nv::parallel::stop_requested());
  std::vector<char> later(256, 1);
  nv::parallel::for_each(256, [&](std::size_t i) { later[i] = nv::parallel::stop_requested() ? 1 : 0; });
  EXPECT_EQ(std::count(later.begin(), later.end(), 1), 0);
}

TEST(Hash, SipHash13AndFnv1aKnownValues) {
  // FNV-1a 64 of "LEO" and the SipHash-1-3 of the empty input with zero keys.
  EXPECT_EQ(nv::fnv1a64("LEO"), 0x2582ab19b8ff189fULL);
  EXPECT_EQ(nv::siphash13("", 0), 0xd1fba762150c532cULL);
  EXPECT_EQ(nv::FieldHasher().add(-0.0).finish(), nv::FieldHasher().add(0.0).finish());
}

TEST(Format, DisplayDebugAndFixed) {
  EXPECT_EQ(nv::format_display(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(nv::format_display(-0.0), "-0");
  EXPECT_EQ(nv::format_debug(1e-4), "0.0001");
  EXPECT_EQ(nv::format_debug(9.9e-5), "9.9e-5");
  EXPECT_EQ(nv::format_fixed(12.3456, 1), "12.3");
  // Shortest round-trip digits, not the exact binary value, and no exponent.
  EXPECT_EQ(nv::format_display(1e23), "100000000000000000000000");
  EXPECT_EQ(nv::format_display(-1.5e-7), "-0.00000015");
  EXPECT_EQ(nv::format_debug(123456789012.0), "123456789012.0");
  EXPECT_EQ(nv::format_fixed(-1e300, 40).size(), 1u + 301u + 1u + 40u);
  EXPECT_EQ(nv::format_debug_string("a\"b\n"), "\"a\\\"b\\n\"");
}
