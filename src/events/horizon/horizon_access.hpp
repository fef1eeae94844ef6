// When a satellite is above a ground site: horizon states of a satellite seen from a site, the
// bisection that times an elevation crossing, and the one-minute elevation scan of a search
// range with its three report assemblies (one site, one satellite over many sites, every member
// of a constellation over many sites). Horizon access tests the elevation only; the sensor
// constraints are the business of the access scans.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "bodies/constellation/constellation.hpp"
#include "bodies/satellite/satellite.hpp"
#include "core/error.hpp"
#include "elements/cartesian_state.hpp"
#include "access/earth_fixed_observer.hpp"
#include "elements/geodetic.hpp"
#include "elements/horizon_state.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

inline constexpr const char* HORIZON_CONSTELLATION_LOG_TARGET = "norvane::bodies::constellation";

// Observers of one horizon-access request. Each carries a table of its states over the whole
// window and a scan of every target across it: a hundred thousand sites (a one-degree grid over
// the globe is 64,800) already hold gigabytes for a day's window, so a longer list is refused by
// its length before a single observer is read.
inline constexpr std::size_t MAX_HORIZON_OBSERVERS = 100'000;

// A satellite's TEME states at chosen epochs, keyed by epoch_cache_key, for the cached forms of
// the state query and the crossing timer below.
using EpochStateCache = std::unordered_map<std::uint64_t, CartesianState>;

// The bit pattern of days + nanoseconds / 8.64e13 as a double; the time system is ignored, so
// only an identical pattern hits.
std::uint64_t epoch_cache_key(const ModifiedJulianDate& epoch);

// The cached TEME state when the cache holds the epoch, else the satellite's shared-borrow query.
std::expected<CartesianState, Error> state_at_epoch_cached(const EpochStateCache* cache, const Satellite& satellite,
                                                           const ModifiedJulianDate& epoch);
// The TEME state from the exclusive query of a private copy, which may advance its checkpoint.
std::expected<CartesianState, Error> state_at_epoch_or_message(Satellite& satellite, const ModifiedJulianDate& epoch);

// The satellite seen from the site at `epoch` (site placed in TEME through the frame hub).
std::expected<HorizonState, Error> horizon_state_of_propagated_target_at(const GeodeticPosition& site,
                                                                         Satellite& satellite,
                                                                         const ModifiedJulianDate& epoch);
std::expected<HorizonState, Error> horizon_state_of_cached_target_at(const GeodeticPosition& site,
                                                                     const Satellite& satellite,
                                                                     const EpochStateCache* cache,
                                                                     const ModifiedJulianDate& epoch);

// Times the crossing of `threshold` elevation [rad] inside lo < hi by up to twenty halvings;
// `setting` says the satellite goes down through it. The bracket ends lie on the two sides of
// the threshold; the first failed evaluation ends the search with its error.
std::expected<ModifiedJulianDate, Error> refine_elevation_crossing(const GeodeticPosition& site, Satellite& satellite,
                                                                   const ModifiedJulianDate& lo,
                                                                   const ModifiedJulianDate& hi, bool setting,
                                                                   double threshold);
std::expected<ModifiedJulianDate, Error> refine_elevation_crossing_cached(
    const GeodeticPosition& site, const Satellite& satellite, const EpochStateCache* cache,
    const ModifiedJulianDate& lo, const ModifiedJulianDate& hi, bool setting, double threshold);

// One window of one satellite over one site, with the snapshots at ingress and egress.
struct HorizonAccess {
  std::string target_id;
  std::optional<std::string> target_name;
  std::string observer_id;
  std::optional<std::string> observer_name;
  HorizonState start;
  HorizonState end;
};

struct HorizonAccessReport {
  std::vector<HorizonAccess> accesses;
  ModifiedJulianDate start;
  ModifiedJulianDate end;
  double elevation_threshold = 0.0;  // rad; a window needs elevation >= this
  TimeSpan duration_threshold;       // a window needs a duration >= this
};

// The parameters of one scan; the scan appends its windows to `accesses`.
using HorizonAccessRequest = HorizonAccessReport;

// The reports below scan the one-minute samples start, start + 60 s, ..., end. When the
// satellite is element-set propagated or its cached arcs cover the range, its states at the
// samples (the cached arcs' where they bracket a sample, else the element set's) are worked out
// once per call and read by the scans of every site; otherwise each site's scan propagates a
// private copy in time order.

// One site and one satellite; the windows in time order.
std::expected<HorizonAccessReport, Error> site_horizon_access_report(const GeodeticPosition& site,
                                                                     const Satellite& satellite,
                                                                     const ModifiedJulianDate& start,
                                                                     const ModifiedJulianDate& end,
                                                                     double min_elevation, TimeSpan min_duration);
// One satellite over the observers (nothing for none); windows grouped by observer in the given
// order; the first failure in observer order is the result.
std::expected<std::optional<HorizonAccessReport>, Error> satellite_horizon_access_report(
    const Satellite& satellite, std::span<const GeodeticPosition> observers, const ModifiedJulianDate& start,
    const ModifiedJulianDate& end, double min_elevation, TimeSpan min_duration);
// Every member over the observers; a member whose scan fails is skipped and logged; windows
// sorted by target id, observer id and ingress epoch.
std::expected<HorizonAccessReport, Error> constellation_horizon_access_report(
    const Constellation& constellation, std::span<const GeodeticPosition> observers, const ModifiedJulianDate& start,
    const ModifiedJulianDate& end, double min_elevation, TimeSpan min_duration);

}  // namespace nv
