// The check that the members' cached arcs can serve association: association interpolates every
// state from the caches and never propagates, so they must be TEME and span the epochs.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "bodies/constellation/constellation.hpp"
#include "elements/ephemeris_span.hpp"
#include "log/log.hpp"

namespace nv {

std::optional<std::string> Constellation::members_missing_teme_cache(const ModifiedJulianDate& first,
                                                                     const ModifiedJulianDate& last) const {
  bool teme = true;
  if (cache_window.reference_frame) {
    teme = *cache_window.reference_frame == ReferenceFrame::TEME;
  } else {
    // No recorded frame: the members' own arcs tell.
    for (const auto& [id, member] : member_refs()) {
      if (member->ephemeris && !(*member->ephemeris)->knots.empty() &&
          (*member->ephemeris)->knots.frame(0) != ReferenceFrame::TEME) {
        teme = false;
        break;
      }
    }
  }
  if (!teme) {
    return fmt::format(
        "constellation ephemeris cache is not in TEME; association requires TEME states (re-cache with "
        "ReferenceFrame::TEME over {} to {})",
        first, last);
  }
  std::vector<std::string> missing;
  for (const auto& [id, member] : member_refs()) {
    const bool spans = member->ephemeris && spans_instants((*member->ephemeris)->knots, first, last);
    if (!spans) missing.push_back(*id);
  }
  if (missing.empty()) return std::nullopt;
  NV_DEBUG(CONSTELLATION_LOG_TARGET, "Association cache validation failed for {} satellites: {}", missing.size(),
           fmt::join(missing, ", "));
  return fmt::format("{} satellites missing valid ephemeris cache bounds for association range {} to {}",
                     missing.size(), first, last);
}

}  // namespace nv
