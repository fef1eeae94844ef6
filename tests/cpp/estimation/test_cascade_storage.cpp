// The cascade tracker's storage: index lists that live in place or in a shared pool must behave
// as vectors do (order kept through growth, erasure and reuse of given-back room, one list's
// growth never touching another's entries), and the slots of the fit store keep their values
// while others are taken and given back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "estimation/tracklets/detail/cascade_storage.hpp"

namespace {

using nv::detail::cascade::IndexList;
using nv::detail::cascade::ListPool;
using nv::detail::cascade::SlotStore;

void expect_same(const IndexList& list, const std::vector<std::size_t>& model, std::size_t which) {
  ASSERT_EQ(list.size(), model.size()) << "list " << which;
  EXPECT_TRUE(std::equal(list.begin(), list.end(), model.begin())) << "list " << which;
  if (!model.empty()) {
    EXPECT_EQ(list.front(), model.front()) << "list " << which;
    EXPECT_EQ(list.back(), model.back()) << "list " << which;
  }
}

// Random operations on many lists sharing one pool, against vectors. Lists grow past the room in
// place and through several pooled sizes, shrink, and give room back that others then reuse: a
// run handed out twice, or copied short when a list moves to a larger one, shows up as a
// difference.
TEST(CascadeStorage, ListsSharingAPoolBehaveAsVectors) {
  for (const unsigned seed : {1u, 2u, 3u}) {
    std::mt19937_64 rng(seed);
    ListPool pool;
    constexpr std::size_t LISTS = 64;
    std::vector<IndexList> lists(LISTS);
    std::vector<std::vector<std::size_t>> models(LISTS);
    std::size_t next_value = 0;
    for (int round = 0; round < 3; ++round) {
      for (int step = 0; step < 40000; ++step) {
        const std::size_t which = rng() % LISTS;
        IndexList& list = lists[which];
        auto& model = models[which];
        const unsigned op = static_cast<unsigned>(rng() % 100);
        if (op < 60 || model.empty()) {
          list.push_back(next_value, pool);
          model.push_back(next_value++);
        } else if (op < 72) {
          list.pop_back();
          model.pop_back();
        } else if (op < 84) {
          const std::size_t at = rng() % model.size();
          list.erase_at(at);
          model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
        } else if (op < 90) {
          const std::size_t value = model[rng() % model.size()];
          list.erase_value(value);
          std::erase(model, value);
        } else if (op < 96) {
          const std::size_t modulus = 2 + rng() % 3;
          list.erase_if([&](std::size_t x) { return x % modulus == 0; });
          std::erase_if(model, [&](std::size_t x) { return x % modulus == 0; });
        } else {
          list.clear();
          model.clear();
        }
        ASSERT_NO_FATAL_FAILURE(expect_same(list, model, which)) << "seed " << seed << " step " << step;
      }
      for (std::size_t i = 0; i < LISTS; ++i) ASSERT_NO_FATAL_FAILURE(expect_same(lists[i], models[i], i));
      // A new pass: every list starts afresh and the pool's room is all free again.
      pool.reset();
      for (std::size_t i = 0; i < LISTS; ++i) {
        lists[i] = IndexList{};
        models[i].clear();
      }
    }
  }
}

// A list far longer than a chunk of the pool, beside short ones cut from the chunks around it.
TEST(CascadeStorage, AListLongerThanAChunkStaysWhole) {
  ListPool pool;
  IndexList longest, before, after;
  for (std::size_t i = 0; i < 5; ++i) before.push_back(i, pool);
  for (std::size_t i = 0; i < 200000; ++i) longest.push_back(7 * i, pool);
  for (std::size_t i = 0; i < 5; ++i) after.push_back(100 + i, pool);
  ASSERT_EQ(longest.size(), 200000U);
  for (std::size_t i = 0; i < longest.size(); ++i) ASSERT_EQ(longest[i], 7 * i);
  EXPECT_EQ(before.size(), 5U);
  EXPECT_EQ(before.back(), 4U);
  EXPECT_EQ(after.front(), 100U);
  EXPECT_EQ(after.back(), 104U);
}

// Slots given back are reused before new ones are made, and a slot's value stays while others
// come and go, across many blocks.
TEST(CascadeStorage, FitSlotsKeepTheirValuesWhileOthersAreReused) {
  SlotStore<double> store;
  std::mt19937_64 rng(5);
  std::vector<std::pair<std::uint32_t, double>> live;
  std::vector<char> in_use;
  for (int step = 0; step < 60000; ++step) {
    if (live.empty() || rng() % 3 != 0) {
      const std::uint32_t slot = store.take();
      if (slot >= in_use.size()) in_use.resize(slot + 1, 0);
      ASSERT_FALSE(in_use[slot]) << "slot " << slot << " handed out twice";
      in_use[slot] = 1;
      const double value = static_cast<double>(step) + 0.5;
      store[slot] = value;
      live.emplace_back(slot, value);
    } else {
      const std::size_t at = rng() % live.size();
      const std::uint32_t slot = live[at].first;
      store.give(slot);
      in_use[slot] = 0;
      live[at] = live.back();
      live.pop_back();
      // The next slot taken is the one just given back.
      const std::uint32_t again = store.take();
      EXPECT_EQ(again, slot);
      store.give(again);
    }
  }
  EXPECT_GT(in_use.size(), 3 * 4096U);
  for (const auto& [slot, value] : live) ASSERT_EQ(store[slot], value);
  store.clear();
  EXPECT_EQ(store.take(), 0U);
}

#if defined(__SANITIZE_ADDRESS__)
// The pools keep their memory allocated, so only their own marks let the address checker see a
// view kept past its list's growth, room read after a new pass began, or a fit slot read after
// it was given back.
TEST(CascadeStorageDeathTest, StaleViewsOfPooledRoomAreReportedByTheAddressChecker) {
  const auto read = [](const auto& value) {
    volatile std::size_t sink = static_cast<std::size_t>(value);
    (void)sink;
  };
  ListPool pool;
  IndexList list;
  for (std::size_t i = 0; i < 5; ++i) list.push_back(i, pool);
  const IndexList grown_past = list;  // a view of the room the next growth gives back
  for (std::size_t i = 5; i < 10; ++i) list.push_back(i, pool);
  read(list[7]);
  EXPECT_DEATH(read(grown_past[1]), "use-after-poison");
  pool.reset();
  EXPECT_DEATH(read(list[7]), "use-after-poison");

  SlotStore<double> store;
  const std::uint32_t kept = store.take();
  const std::uint32_t given = store.take();
  store[kept] = 1.0;
  store[given] = 2.0;
  store.give(given);
  read(store[kept]);
  EXPECT_DEATH(read(store[given]), "use-after-poison");
}
#endif

}  // namespace
