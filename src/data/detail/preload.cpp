/*
 * Runs four table loaders side by side and judges their outcomes only after all threads are
 * joined, so the reported result follows the table order and not which thread ended first.
 */
#include "data/detail/preload.hpp"

#include <array>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "data/body_table_files.hpp"
#include "eop/finals.hpp"
#include "eop/leap_seconds.hpp"
#include "eop/space_weather.hpp"

namespace nv::data::detail {

std::optional<std::string> preload_eop_tables() {
  struct Slot {
    std::optional<std::string> error;
    bool panicked = false;
  };
  std::array<Slot, 4> slots;
  auto run = [](Slot& slot, auto load) {
    try {
      if (auto loaded = load(); !loaded) slot.error = loaded.error().to_string();
    } catch (...) {
      // An exception leaving a thread function would end the process, so it is noted here and
      // raised again on the calling thread.
      slot.panicked = true;
    }
  };
  std::array<std::thread, 4> threads;
  std::size_t started = 0;
  try {
    threads[0] = std::thread([&] { run(slots[0], eop::load_leap_seconds); });
    ++started;
    threads[1] = std::thread([&] { run(slots[1], eop::load_finals_1980); });
    ++started;
    threads[2] = std::thread([&] { run(slots[2], eop::load_finals_2000); });
    ++started;
    threads[3] = std::thread([&] { run(slots[3], eop::load_space_weather); });
    ++started;
  } catch (const std::system_error& error) {
    // Destroying a joinable std::thread calls std::terminate, and the running loaders write to
    // slots in this stack frame, so those already started are joined before the throw.
    for (std::size_t i = 0; i < started; ++i) threads[i].join();
    throw std::runtime_error(fmt::format("failed to spawn thread: {}", error.what()));
  }
  for (auto& t : threads) t.join();
  for (const auto& slot : slots) {
    if (slot.panicked) throw std::runtime_error("loader thread panicked");
    if (slot.error) return slot.error;
  }
  return std::nullopt;
}

std::optional<std::string> preload_ephemeris_tables() {
  // With no preload installed there is nothing to load, and that counts as success.
  if (auto preload = body_table_preload()) return preload();
  return std::nullopt;
}

}  // namespace nv::data::detail
