// The once-only slot behind every reference table.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "eop/detail/table_cell.hpp"
#include "test_hooks.hpp"

namespace {

using nv::ReferenceDataError;
using nv::eop::detail::TableCell;
using nv::testing::forget_loaded_tables_for_testing;

struct Table {
  int value;
};

TEST(TableCell, ConcurrentFirstUsesLoadOnce) {
  static TableCell<Table> cell;  // a table, once filled, lives as long as the process
  std::atomic<int> loads{0};
  // Sized before the threads start, so the vector never reallocates under them and each thread
  // writes its own element without a lock.
  std::vector<const Table*> seen(16, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      auto table = cell.get_or_load([&]() -> std::expected<Table, ReferenceDataError> {
        ++loads;
        // Holds the first load open long enough for the other threads to arrive, so a cell that
        // let two callers load at once would give a count above 1.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return Table{42};
      });
      seen[i] = table ? *table : nullptr;
    });
  }
  // Joining first makes the plain writes to seen visible here and ends the threads' use of the
  // captured locals.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(loads.load(), 1);
  for (const Table* table : seen) {
    ASSERT_NE(table, nullptr);
    // Compares addresses, not values: sixteen separate tables holding 42 would pass a value check
    // but fail this one.
    EXPECT_EQ(table, seen.front());
    EXPECT_EQ(table->value, 42);
  }
  EXPECT_TRUE(cell.loaded_at().has_value());
}

TEST(TableCell, FailedLoadStoresNothingAndIsRetried) {
  static TableCell<Table> cell;  // a table, once filled, lives as long as the process
  const auto failing = []() -> std::expected<Table, ReferenceDataError> {
    return std::unexpected(ReferenceDataError::LeapSecondsNotLoaded{});
  };
  EXPECT_FALSE(cell.get_or_load(failing));
  EXPECT_EQ(cell.peek(), nullptr);
  EXPECT_FALSE(cell.loaded_at().has_value());
  auto table = cell.get_or_load([]() -> std::expected<Table, ReferenceDataError> { return Table{7}; });
  ASSERT_TRUE(table);
  EXPECT_EQ((*table)->value, 7);
  // Taken before the failing loader is passed again; if that loader ran, the call below would
  // return an error instead of the stored table.
  const auto first_load = cell.loaded_at();
  // Later calls return the same table without loading.
  EXPECT_EQ(*cell.get_or_load(failing), *table);
  EXPECT_EQ(cell.loaded_at(), first_load);
}

TEST(TableCell, ForgettingForTestsMakesTheNextUseLoadAgain) {
  static TableCell<Table> loaded;
  // Stays empty throughout, so the forget call also meets a cell that has nothing to drop.
  static TableCell<Table> never_loaded;
  auto first = loaded.get_or_load([]() -> std::expected<Table, ReferenceDataError> { return Table{1}; });
  ASSERT_TRUE(first);
  forget_loaded_tables_for_testing();
  EXPECT_EQ(loaded.peek(), nullptr);
  EXPECT_FALSE(loaded.loaded_at().has_value());
  EXPECT_EQ(never_loaded.peek(), nullptr);
  EXPECT_EQ((*first)->value, 1);  // a reader that still holds the old table may keep using it
  auto second = loaded.get_or_load([]() -> std::expected<Table, ReferenceDataError> { return Table{2}; });
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->value, 2);
  EXPECT_TRUE(loaded.loaded_at().has_value());
}

}  // namespace
