#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/format.hpp"
#include "core/hash.hpp"
#include "parallel/pool.hpp"
#include "parallel/stoppable_sort.hpp"
#include "parallel/until_error.hpp"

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

TEST(Parallel, TryMapUntilErrorKeepsOrderAcrossBlocksAndReportsTheFirstFailure) {
  // Sizes around the block length, so that partial and exact final blocks both run.
  for (std::size_t n : {0u, 1u, 4095u, 4096u, 4097u, 20000u}) {
    auto doubled = nv::parallel::try_map_until_error(
        n, [](std::size_t i) -> std::expected<std::string, int> { return std::to_string(2 * i); }, [] { return -1; });
    ASSERT_TRUE(doubled.has_value()) << n;
    ASSERT_EQ(doubled->size(), n);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ((*doubled)[i], std::to_string(2 * i));
  }
  std::atomic<std::size_t> past_failing_block{0};
  auto failed = nv::parallel::try_map_until_error(
      20000,
      [&](std::size_t i) -> std::expected<int, std::size_t> {
        if (i >= 8192) past_failing_block.fetch_add(1);
        if (i == 5000 || i == 19000) return std::unexpected(i);
        return 0;
      },
      [] { return std::size_t{0}; });
  ASSERT_FALSE(failed.has_value());
  // With one thread the first failure in input order; with more, one of those that ran, never
  // one of a later block (none of which starts).
  EXPECT_EQ(failed.error(), 5000u);
  EXPECT_EQ(past_failing_block.load(), 0u);
}

TEST(Parallel, TryMapUntilErrorEndsBetweenBlocksOnAStop) {
  nv::parallel::StopFlag flag;
  nv::parallel::StopScope scope(&flag);
  std::atomic<std::size_t> ran{0};
  auto result = nv::parallel::try_map_until_error(
      100000,
      [&](std::size_t) -> std::expected<int, std::string> {
        // The body itself does not look at the flag: the pass must end between blocks.
        if (ran.fetch_add(1) == 10) flag.request();
        return 1;
      },
      [] { return std::string("stopped"); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "stopped");
  EXPECT_LE(ran.load(), 4096u);
}

TEST(Parallel, StableSortUntilStoppedMatchesStableSort) {
  std::mt19937 rng(7);
  // Few distinct keys, so stability decides most of the order; sizes around the short lists
  // sorted by insertion and around the run length.
  for (std::size_t n : {0u, 1u, 2u, 5u, 16u, 17u, 4096u, 4097u, 8192u, 12289u, 50000u}) {
    std::vector<std::pair<int, std::size_t>> items(n);
    for (std::size_t i = 0; i < n; ++i) items[i] = {static_cast<int>(rng() % 17), i};
    auto expected = items;
    const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
    std::stable_sort(expected.begin(), expected.end(), by_key);
    ASSERT_TRUE(nv::parallel::stable_sort_until_stopped(items, by_key));
    ASSERT_EQ(items, expected) << n;
  }
  nv::parallel::StopFlag flag;
  nv::parallel::StopScope scope(&flag);
  flag.request();
  std::vector<int> values(10000, 1);
  EXPECT_FALSE(nv::parallel::stable_sort_until_stopped(values, std::less<int>()));
  EXPECT_EQ(values.size(), 10000u);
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
