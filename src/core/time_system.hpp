// The six time scales an epoch can be counted in. The numeric values are part of the
// interface (Python enum values, ordering of otherwise equal epochs, serialised forms).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace nv {

enum class TimeSystem : std::uint8_t {
  UTC = 0,  // Coordinated Universal Time
  TAI = 1,  // International Atomic Time
  TT = 2,   // Terrestrial Time
  UT1 = 3,  // Universal Time UT1
  TDB = 4,  // Barycentric Dynamical Time
  GPS = 5,  // GPS time
};

inline constexpr std::array<TimeSystem, 6> ALL_TIME_SYSTEMS = {TimeSystem::UTC, TimeSystem::TAI, TimeSystem::TT,
                                                               TimeSystem::UT1, TimeSystem::TDB, TimeSystem::GPS};

// "UTC", "TAI", "TT", "UT1", "TDB", "GPS".
constexpr std::string_view time_system_name(TimeSystem system) {
  switch (system) {
    case TimeSystem::UTC:
      return "UTC";
    case TimeSystem::TAI:
      return "TAI";
    case TimeSystem::TT:
      return "TT";
    case TimeSystem::UT1:
      return "UT1";
    case TimeSystem::TDB:
      return "TDB";
    case TimeSystem::GPS:
      return "GPS";
  }
  return "UTC";
}

// Case-sensitive inverse of time_system_name.
constexpr std::optional<TimeSystem> time_system_from_name(std::string_view name) {
  for (TimeSystem system : ALL_TIME_SYSTEMS) {
    if (time_system_name(system) == name) return system;
  }
  return std::nullopt;
}

// Inverse of the numeric value; nothing for a value outside 0..5.
constexpr std::optional<TimeSystem> time_system_from_value(int value) {
  if (value < 0 || value > 5) return std::nullopt;
  return static_cast<TimeSystem>(value);
}

}  // namespace nv
