// Members a population screen's re-caching removed because they could not be flown over the
// whole window (an element set that decays part-way, a perigee below the surface at its epoch):
// what each flew of the window before it failed, so that the screens still report what it met
// there.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bodies/constellation/constellation.hpp"
#include "bodies/satellite/satellite.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

// A member removed from a screened population: its record, why it was removed, the last instant
// of the window it flew (nothing when it flew none of it) and the TEME arc of what it flew on the
// screen's grid (start, start + step, ...). A member with a propagator of its own carries that
// arc as its cache; one whose cache is its only source keeps its cache.
struct DepartedMember {
  std::string key;
  Satellite satellite;
  std::string reason;
  std::optional<ModifiedJulianDate> flown_until;
  std::optional<SharedEphemeris> flown_arc;
};

// The part of [start, end] each removed member flew, walked on its own propagator at the caching
// grid (an element set's theory probed every few seconds in between) until its first failure,
// whose instant is then narrowed to a millisecond. The reason is
// that failure's text (naming the member and the epoch), else the caching failure's. In key order.
std::vector<DepartedMember> departed_members(std::vector<PurgedMember> removed, const ModifiedJulianDate& start,
                                             const ModifiedJulianDate& end, TimeSpan step);

}  // namespace nv
