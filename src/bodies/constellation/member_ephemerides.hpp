// One TEME arc per member over a window for reports: built without touching the members, or
// shared from the constellation's cache when that already covers the window in TEME.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bodies/constellation/constellation.hpp"
#include "enums/core_options.hpp"

namespace nv {

// Per member: the arc made for the report, or the arc's failure text.
using MemberEphemerisOutcome = std::pair<std::string, std::expected<Ephemeris, std::string>>;

// Every member gets an entry; the members' caches are read, never written.
std::vector<MemberEphemerisOutcome> build_member_ephemerides(const ConstellationMembers& members,
                                                             const ModifiedJulianDate& start,
                                                             const ModifiedJulianDate& end, TimeSpan step,
                                                             DevicePreference device);

struct MemberEphemerisFailed {
  std::string message;
};
// A fresh arc, a member's cached arc shared as is (it may span more than the window), or a failure.
using MemberEphemeris = std::variant<Ephemeris, SharedEphemeris, MemberEphemerisFailed>;

std::vector<std::pair<std::string, MemberEphemeris>> member_ephemerides_over_window(const Constellation& c,
                                                                                    const ModifiedJulianDate& start,
                                                                                    const ModifiedJulianDate& end,
                                                                                    TimeSpan step);

}  // namespace nv
