/*
 * Holds the process-wide level and the single sink, and passes formatted records on. One caller
 * claims the sink slot by compare-and-swap, writes the pointer, then publishes state 2 with a
 * release store; the acquire load in emit pairs with it, so the plain pointer is read only after
 * it is set.
 */
#include "log/log.hpp"

namespace nv::log {

std::atomic<int> max_level{0};

namespace {
// 0 = none, 1 = installing, 2 = installed; only ever moves forward.
std::atomic<int> sink_state{0};
Sink installed_sink = nullptr;
}  // namespace

bool install_sink(Sink sink) {
  int expected = 0;
  if (!sink_state.compare_exchange_strong(expected, 1)) {
    // A losing caller waits while the winner is in state 1, so false means a sink is ready for
    // use.
    while (sink_state.load(std::memory_order_acquire) == 1) {
    }
    return false;
  }
  installed_sink = sink;
  sink_state.store(2, std::memory_order_release);
  return true;
}

void set_max_level(Level level) { max_level.store(static_cast<int>(level), std::memory_order_relaxed); }

Level get_max_level() { return static_cast<Level>(max_level.load(std::memory_order_relaxed)); }

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Off:
      return "off";
    case Level::Error:
      return "error";
    case Level::Warn:
      return "warn";
    case Level::Info:
      return "info";
    case Level::Debug:
      return "debug";
    case Level::Trace:
      return "trace";
  }
  return "off";
}

void emit(Level level, std::string_view target, std::string_view message) {
  // The level is not tested here; write does that before it formats.
  if (sink_state.load(std::memory_order_acquire) != 2) return;
  installed_sink(level, target, message);
}

}  // namespace nv::log
