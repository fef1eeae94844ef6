// The six option sets of the foundation with their member tables: the time system and the
// reference frame (declared with the epoch and the state records) and the core options.
#pragma once

#include <array>
#include <cstddef>

#include "core/reference_frame.hpp"
#include "core/time_system.hpp"
#include "enums/core_options.hpp"
#include "enums/enum_traits.hpp"

namespace nv {

namespace detail {

// A member table whose names and texts are both the enumeration's own names.
template <class E, std::size_t N, class NameOf>
constexpr std::array<EnumMember, N> members_named_by(NameOf name_of) {
  std::array<EnumMember, N> members{};
  for (std::size_t code = 0; code < N; ++code) {
    auto name = name_of(static_cast<E>(code));
    members[code] = EnumMember{name, name};
  }
  return members;
}

}  // namespace detail

template <>
struct EnumTraits<TimeSystem> {
  static constexpr std::string_view type_name = "TimeSystem";
  static constexpr auto members = detail::members_named_by<TimeSystem, ALL_TIME_SYSTEMS.size()>(time_system_name);
};

template <>
struct EnumTraits<ReferenceFrame> {
  static constexpr std::string_view type_name = "ReferenceFrame";
  static constexpr auto members = detail::members_named_by<ReferenceFrame, REFERENCE_FRAME_COUNT>(reference_frame_name);
};

}  // namespace nv
