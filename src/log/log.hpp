// Native log records. A record has a level, a target ("norvane::data::download_lock") and a
// message. The level test comes before any formatting, so a suppressed record costs one
// relaxed load. Where records go is decided by the installed sink (the Python layer installs
// one that forwards to `logging`); without a sink records are dropped.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace nv::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// 0 (off) until a sink is installed and sets its level.
extern std::atomic<int> max_level;

inline bool enabled(Level level) { return static_cast<int>(level) <= max_level.load(std::memory_order_relaxed); }

// The sink receives fully formatted records; it must be callable from any thread.
using Sink = void (*)(Level level, std::string_view target, std::string_view message);

// Installs the process sink once; false when one was installed already.
bool install_sink(Sink sink);
void set_max_level(Level level);
Level get_max_level();
std::string_view level_name(Level level);

void emit(Level level, std::string_view target, std::string_view message);

template <class... Args>
void write(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level)) return;
  emit(level, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace nv::log

#define NV_LOG(level, target, ...)                                               \
  do {                                                                           \
    if (::nv::log::enabled(level)) ::nv::log::write(level, target, __VA_ARGS__); \
  } while (0)
#define NV_ERROR(target, ...) NV_LOG(::nv::log::Level::Error, target, __VA_ARGS__)
#define NV_WARN(target, ...) NV_LOG(::nv::log::Level::Warn, target, __VA_ARGS__)
#define NV_INFO(target, ...) NV_LOG(::nv::log::Level::Info, target, __VA_ARGS__)
#define NV_DEBUG(target, ...) NV_LOG(::nv::log::Level::Debug, target, __VA_ARGS__)
#define NV_TRACE(target, ...) NV_LOG(::nv::log::Level::Trace, target, __VA_ARGS__)
