// Lazily loaded tables whose loaders run parallel loops, first needed from inside parallel loops:
// the shape that hung the integrator and the constellation when the Sun table was loaded on
// first use. A hang ends the test process after a deadline rather than the CI run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "eop/detail/table_cell.hpp"
#include "parallel/load_gate.hpp"
#include "parallel/pool.hpp"

namespace {

using nv::ReferenceDataError;
using nv::eop::detail::TableCell;

struct Table {
  std::size_t sum;
};

// Runs `scenario` and ends the process when it has not returned within the deadline.
template <class Scenario>
void within_deadline(Scenario scenario) {
  std::packaged_task<void()> task(scenario);
  auto finished = task.get_future();
  std::thread runner(std::move(task));
  if (finished.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    std::fprintf(stderr, "deadlock: the scenario did not finish within 60 s\n");
    std::fflush(stderr);
    std::_Exit(1);
  }
  runner.join();
  finished.get();
}

// A loader that runs a parallel loop of its own, as the Sun table's loader does.
std::expected<Table, ReferenceDataError> parallel_load(std::atomic<int>& loads) {
  ++loads;
  const auto parts = nv::parallel::map(4096, [](std::size_t i) {
    std::this_thread::sleep_for(std::chrono::microseconds(i % 64 == 0 ? 200 : 0));
    return i;
  });
  std::size_t sum = 0;
  for (std::size_t part : parts) sum += part;
  return Table{sum};
}

constexpr std::size_t EXPECTED_SUM = 4096 * 4095 / 2;

TEST(LoadGate, TableFirstNeededByEveryBodyOfALoopLoadsOnce) {
  within_deadline([] {
    static TableCell<Table> cell;  // a table, once filled, lives as long as the process
    std::atomic<int> loads{0};
    // Some bodies need the table, the others keep the pool threads free to take part in the
    // loader's own loop, so the loader waits for work that other threads hold.
    std::vector<const Table*> seen(4096, nullptr);
    nv::parallel::for_each(seen.size(), [&](std::size_t i) {
      if (i % 16 != 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
        return;
      }
      auto table = cell.get_or_load([&] { return parallel_load(loads); });
      seen[i] = table ? *table : nullptr;
    });
    // A loader on a pool thread is waited for, never copied.
    EXPECT_EQ(loads.load(), 1);
    for (std::size_t i = 0; i < seen.size(); i += 16) {
      ASSERT_NE(seen[i], nullptr);
      EXPECT_EQ(seen[i], seen.front());
      EXPECT_EQ(seen[i]->sum, EXPECTED_SUM);
    }
  });
}

TEST(LoadGate, AFailedLoadInsideALoopIsTriedAgainByTheNextUse) {
  within_deadline([] {
    static TableCell<Table> cell;
    std::atomic<int> attempts{0};
    std::vector<int> failed(256, 0);
    nv::parallel::for_each(failed.size(), [&](std::size_t i) {
      auto table = cell.get_or_load([&]() -> std::expected<Table, ReferenceDataError> {
        std::atomic<int> unused{0};
        (void)parallel_load(unused);
        if (attempts.fetch_add(1) < 3) return std::unexpected(ReferenceDataError::LeapSecondsNotLoaded{});
        return Table{7};
      });
      failed[i] = table ? 0 : 1;
    });
    int failures = 0;
    for (int f : failed) failures += f;
    EXPECT_EQ(failures, 3);
    ASSERT_NE(cell.peek(), nullptr);
    EXPECT_EQ(cell.peek()->sum, 7u);
  });
}

TEST(LoadGate, LoadStartedOutsideThePoolWhileEveryPoolThreadNeedsTheTable) {
  within_deadline([] {
    static TableCell<Table> cell;
    std::atomic<int> loads{0};
    std::atomic<bool> claimed{false};
    // The outside thread claims the load, lets the loop fill every pool thread with bodies that
    // need the table, and only then starts its own parallel loop.
    std::thread outside([&] {
      auto table = cell.get_or_load([&] {
        claimed = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return parallel_load(loads);
      });
      EXPECT_TRUE(table.has_value());
    });
    while (!claimed) std::this_thread::yield();
    std::vector<const Table*> seen(256, nullptr);
    nv::parallel::for_each(seen.size(), [&](std::size_t i) {
      auto table = cell.get_or_load([&] { return parallel_load(loads); });
      seen[i] = table ? *table : nullptr;
    });
    outside.join();
    for (const Table* table : seen) {
      ASSERT_NE(table, nullptr);
      EXPECT_EQ(table, cell.peek());
      EXPECT_EQ(table->sum, EXPECTED_SUM);
    }
  });
}

TEST(LoadGate, IsolatedWorkRunsNoBodyOfTheOuterLoop) {
  within_deadline([] {
    thread_local bool in_isolated_work = false;
    std::atomic<int> intrusions{0};
    nv::parallel::for_each(256, [&](std::size_t i) {
      if (in_isolated_work) ++intrusions;
      if (i % 32 != 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        return;
      }
      nv::parallel::isolated([&] {
        in_isolated_work = true;
        nv::parallel::for_each(
            512, [](std::size_t j) { std::this_thread::sleep_for(std::chrono::microseconds(j % 16 == 0 ? 100 : 0)); });
        in_isolated_work = false;
      });
    });
    EXPECT_EQ(intrusions.load(), 0);
  });
}

}  // namespace
