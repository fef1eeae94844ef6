// Population screening: every member of a constellation against one satellite, every pair of
// members, or every member against the members of a second constellation, for close approaches,
// proximity over the window and maneuvers against a constellation of post-maneuver twins.
//
// Members are screened in the order of their ids (bytes, a proper prefix first); pairs whose
// radius shells (perigee to apogee plus the threshold) cannot meet are never evaluated. Pairs
// whose cached arcs share one grid are scanned knot by knot: in the pair screens, through the
// spatial index of grid_pair_screen.hpp, which visits only the intervals where a pair's arcs
// come near and evaluates them as the scan of the pair does. The others fall back to the
// pairwise searches. Results never depend on the number of threads.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "bodies/constellation/constellation.hpp"
#include "bodies/satellite/satellite.hpp"
#include "enums/core_options.hpp"
#include "events/close_approach/departed_members.hpp"
#include "events/close_approach/event_records.hpp"
#include "propagation/propagation_error.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

// One satellite's cached knots over a screening window, borrowed from its ephemeris: knots
// [first, first + count) on a uniform grid, every one with a velocity.
struct ScreeningArc {
  const EphemerisKnots* knots = nullptr;
  std::size_t first = 0;
  std::size_t count = 0;
  double step_seconds = 0.0;
  ModifiedJulianDate start_epoch;
  double max_speed = 0.0;               // km/s, largest knot speed
  double interpolation_error_km = 0.0;  // bound of the cubic interpolation error of its positions

  Eigen::Vector3d position(std::size_t k) const { return knots->position(first + k).to_eigen(); }
  Eigen::Vector3d velocity(std::size_t k) const { return knots->velocity(first + k)->to_eigen(); }
};
// The arc of a cache over [start, end]; nothing without a cache, a uniform grid covering the
// window, or a velocity at every knot.
std::optional<ScreeningArc> screening_arc(const std::optional<SharedEphemeris>& cache, const ModifiedJulianDate& start,
                                          const ModifiedJulianDate& end);

// The single closest approach of two arcs on one grid (`start` and `step_seconds` those of the
// primary arc), within `threshold_km`; ties keep the earliest.
std::optional<CloseApproach> scan_arcs_for_close_approaches(const ScreeningArc& primary, const std::string& primary_id,
                                                            const ScreeningArc& secondary,
                                                            const std::string& secondary_id,
                                                            const ModifiedJulianDate& start, double step_seconds,
                                                            double threshold_km);

// (r_min, r_max) km that a cache's path reaches: its knots' bounds (stored, else one pass), widened
// by one pass over the knots to what the flight between them reaches (a perigee between two
// knots dips below both). Nothing without a cache or knots.
std::optional<std::pair<double, double>> ephemeris_radius_bounds(const std::optional<SharedEphemeris>& cache);
// False only when both bounds exist and the shells, widened by the threshold, do not overlap.
bool radius_bounds_may_meet(const std::optional<std::pair<double, double>>& a,
                            const std::optional<std::pair<double, double>>& b, double threshold_km);
bool radius_shells_may_meet(const std::optional<SharedEphemeris>& a, const std::optional<SharedEphemeris>& b,
                            double threshold_km);
// Whether a member may come within the threshold of a satellite whose shell is `other_bounds`:
// the shell it is then screened with (its knots' own when they meet, else the one its flight
// between knots reaches, nothing for no bounds), or nothing when it keeps apart.
std::optional<std::optional<std::pair<double, double>>> member_shell_meeting(
    const std::optional<SharedEphemeris>& member, const std::optional<std::pair<double, double>>& other_bounds,
    double threshold_km);

// A pair's closest approach within the window, named by the members' keys, located by the
// pairwise search on both satellites' propagators (whose error skips the pair). When both arcs
// exist on one grid (same step within 1 ms and the same first knot), their knot scan with the
// gate widened by the arcs' interpolation error first decides whether the pair is located.
std::expected<std::optional<CloseApproach>, PropagationError> evaluate_pair(
    const Satellite& primary, const std::string& primary_key, const std::optional<ScreeningArc>& primary_arc,
    const Satellite& secondary, const std::string& secondary_key, const std::optional<ScreeningArc>& secondary_arc,
    const ModifiedJulianDate& start, const ModifiedJulianDate& end, double threshold_km);

// Makes the satellite carry a TEME cache covering [start, end] (a 300 s arc when it has none);
// on failure the previous cache is put back.
std::expected<void, PropagationError> ensure_teme_arc_cache(Satellite& satellite, const ModifiedJulianDate& start,
                                                            const ModifiedJulianDate& end);
// Whether the constellation's cache covers the window in a frame other than TEME.
bool constellation_cache_is_non_teme_over(const Constellation& constellation, const ModifiedJulianDate& start,
                                          const ModifiedJulianDate& end);
// Re-caches the members over [start, end] at 300 s in TEME unless the recorded window already
// serves it in TEME; members that fail to propagate are removed, and handed back with what they
// flew of the window, each named in a warning with why (`copy`: the constellation is a screen's
// copy of the caller's, which keeps its members).
std::vector<DepartedMember> ensure_constellation_teme_cache(Constellation& constellation,
                                                            const ModifiedJulianDate& start,
                                                            const ModifiedJulianDate& end, DevicePreference device,
                                                            bool copy = false);

// Pointers to the entries of a member table, in table order.
std::vector<std::pair<const std::string*, const Satellite*>> collect_table_entry_refs(
    const ConstellationMembers& members);

// Walks `ids` in order and yields the members of both tables under each id, skipping ids that
// are not keys of both.
class CommonMemberPairs {
 public:
  CommonMemberPairs(const std::vector<std::string>& ids, const ConstellationMembers& first,
                    const ConstellationMembers& second)
      : ids_(ids), first_(first), second_(second) {}
  std::optional<std::pair<const Satellite*, const Satellite*>> common_member_pairs_next();

 private:
  const std::vector<std::string>& ids_;
  const ConstellationMembers& first_;
  const ConstellationMembers& second_;
  std::size_t next_ = 0;
};

// Every member (other than one with the other's id) against one satellite. The satellite is
// the caller's copy and may receive a TEME arc over the window, which only screens: approaches
// are located on the propagators. Only its propagation failure fails the call; a member that
// stops flying inside the window is screened up to its first failure.
std::expected<CloseApproachReport, PropagationError> close_approaches_vs_one(
    const Constellation& constellation, Satellite& other, const ModifiedJulianDate& start,
    const ModifiedJulianDate& end, DevicePreference device, double threshold_km);
// Every pair within the constellation, or every member against every member of `other` (pairs
// under one key skipped). Members are re-cached in TEME over the window first; a pair whose
// evaluation fails is skipped and counted. A member the re-caching removes (it cannot be flown
// over the whole window) is screened over the part of the window it flew.
CloseApproachReport close_approaches_vs_many(Constellation& constellation, Constellation* other,
                                             const ModifiedJulianDate& start, const ModifiedJulianDate& end,
                                             DevicePreference device, double threshold_km);

std::expected<ProximityReport, PropagationError> proximity_vs_one(const Constellation& constellation, Satellite& other,
                                                                  const ModifiedJulianDate& start,
                                                                  const ModifiedJulianDate& end, double threshold_km);
// Every pair within the constellation, or every member against every member of `other`, that
// stays within the threshold; re-caching and removed members as in close_approaches_vs_many (a
// pair with a removed member is judged over the part of the window both flew).
ProximityReport proximity_vs_many(Constellation& constellation, Constellation* other, const ModifiedJulianDate& start,
                                  const ModifiedJulianDate& end, DevicePreference device, double threshold_km);

// Each member against the member of the same id in `future` (both re-cached in TEME first), in
// ascending id order; a pair whose search fails is skipped and counted. A member the re-caching
// removes on either side is compared over the part of the window both flew.
ManeuverReport maneuver_events(Constellation& constellation, Constellation& future, const ModifiedJulianDate& start,
                               const ModifiedJulianDate& end, double distance_threshold, double velocity_threshold,
                               DevicePreference device);

}  // namespace nv
