// Sensor access as one signed number: the access margin of an observer and a target under the
// gates of a SensorConstraints, zero or positive exactly when every gate holds. Margins mix
// units (radians, km, km²); only their sign and zero crossings mean anything. Missing data and
// degenerate geometry give negative infinity, never NaN.
//
// The expensive geometry of a long span (observer, Sun, Moon, shadow, transmitter sites) is
// sampled once a minute into a grid; the margins at grid samples read it, and the margins
// between samples interpolate the Sun and the Moon from it. A SharedAccessGrid is built once
// for many observers (sensor_access/access_grid_build.hpp builds both kinds); each observer's
// SensorAccessGrid view borrows its columns.
//
// All positions are geocentric, km, in the TEME frame of the ephemerides.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "sensors/sensor_constraints.hpp"
#include "access/earth_fixed_observer.hpp"
#include "elements/ephemeris.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

inline constexpr std::int64_t ACCESS_GRID_STEP_SECONDS = 60;

// The bistatic detection gate of a passive receiver: one entry per transmitter in each list.
struct BistaticGate {
  std::vector<Eigen::Vector3d> itrf_positions;  // Earth-fixed transmitter sites [km]
  std::vector<double> max_range_products;       // largest Rt·Rr at which the link closes [km²]
  std::vector<double> minimum_elevations;       // each transmitter's horizon mask [rad]
};

// The observer-independent samples of a span, built once for many observers.
struct SharedAccessGrid {
  std::vector<ModifiedJulianDate> epochs;
  std::vector<EarthFixedRotation> rotations;  // per sample, at its UTC
  std::vector<std::optional<Eigen::Vector3d>> sun_positions;
  std::vector<std::optional<Eigen::Vector3d>> moon_positions;
  // One list per input ephemeris, in input order: its position at every sample, NaN where the
  // ephemeris has no state at all.
  std::vector<std::vector<Eigen::Vector3d>> body_positions;
  // Per sample, every transmitter site rotated into TEME; empty without transmitters.
  std::vector<std::vector<Eigen::Vector3d>> transmitter_positions;
  ModifiedJulianDate start;
  ModifiedJulianDate end;
};

// One observer's samples: its own columns, or the shared grid's columns borrowed (a view lives no
// longer than its SharedAccessGrid). Both forms give identical margins.
class SensorAccessGrid {
 public:
  std::vector<Eigen::Vector3d> observer_positions;
  std::vector<double> shadow_clearances;  // empty unless requested
  ModifiedJulianDate start;
  ModifiedJulianDate end;

  std::span<const ModifiedJulianDate> epochs() const { return epochs_; }
  std::span<const std::optional<Eigen::Vector3d>> sun_positions() const { return sun_; }
  std::span<const std::optional<Eigen::Vector3d>> moon_positions() const { return moon_; }
  std::span<const std::vector<Eigen::Vector3d>> transmitter_positions() const { return transmitters_; }
  std::size_t size() const { return epochs_.size(); }

  // A grid over columns it owns.
  static SensorAccessGrid owned(std::vector<Eigen::Vector3d> observer_positions, std::vector<double> shadow_clearances,
                                std::vector<ModifiedJulianDate> epochs,
                                std::vector<std::optional<Eigen::Vector3d>> sun_positions,
                                std::vector<std::optional<Eigen::Vector3d>> moon_positions,
                                std::vector<std::vector<Eigen::Vector3d>> transmitter_positions,
                                const ModifiedJulianDate& start, const ModifiedJulianDate& end);

  // The observer's view of a shared grid: its positions over the shared epochs up to the first
  // one its ephemeris cannot answer (none for an ephemeris without states, every one otherwise),
  // and its Earth-shadow clearances when `shadow` is set. The transmitter column is borrowed
  // only with a gate.
  static SensorAccessGrid sample_shadow(const Ephemeris& observer, const SharedAccessGrid& grid,
                                        const BistaticGate* gate, bool shadow);

  SensorAccessGrid(SensorAccessGrid&&) noexcept = default;
  SensorAccessGrid& operator=(SensorAccessGrid&&) noexcept = default;
  // Views into owned columns would dangle in a copy.
  SensorAccessGrid(const SensorAccessGrid&) = delete;
  SensorAccessGrid& operator=(const SensorAccessGrid&) = delete;

 private:
  SensorAccessGrid() = default;
  // Owned storage (moving a vector keeps its buffer, so the views survive a move).
  std::vector<ModifiedJulianDate> own_epochs_;
  std::vector<std::optional<Eigen::Vector3d>> own_sun_;
  std::vector<std::optional<Eigen::Vector3d>> own_moon_;
  std::vector<std::vector<Eigen::Vector3d>> own_transmitters_;
  std::span<const ModifiedJulianDate> epochs_;
  std::span<const std::optional<Eigen::Vector3d>> sun_;
  std::span<const std::optional<Eigen::Vector3d>> moon_;
  std::span<const std::vector<Eigen::Vector3d>> transmitters_;
};

// The epochs of the one-minute sampling rule: start, start + 60 s, … while before end, then end
// itself (so a whole number of minutes ends on a regular sample without a duplicate); the single
// sample start when end is not after start. Epochs compare as stored.
std::vector<ModifiedJulianDate> access_sample_epochs(const ModifiedJulianDate& start, const ModifiedJulianDate& end);
// Samples of that rule, counted from the spans as stored; saturates for absurd spans.
std::uint64_t access_sample_count(const ModifiedJulianDate& start, const ModifiedJulianDate& end);

// Signed clearance [km] of `position` from the Earth's shadow, a cylinder of the WGS-84
// equatorial radius along the anti-Sun axis capped by the terminator plane: positive in
// sunlight, negative inside (minus the distance to the nearest boundary), +inf when the Sun
// vector is zero or not finite.
double earth_shadow_clearance_km(const Eigen::Vector3d& position, const Eigen::Vector3d& sun);

// The gates of one instant, each its own signed margin: +inf where a gate does not apply, NaN
// where its geometry degenerates. The access margin is their minimum; the scans also follow each
// gate alone, because one can dip below zero between two samples while another decides the
// margin at both.
inline constexpr std::size_t ACCESS_TERM_COUNT = 8;
struct AccessTerms {
  enum Index : std::size_t { TARGET_ANGLE, RANGE, SUN, MOON, EARTH, TARGET_SHADOW, SENSOR_SHADOW, BISTATIC };
  std::array<double, ACCESS_TERM_COUNT> values{};
  // The minimum; −inf when any term is NaN.
  double margin() const;
};

// Which terms to form; the others are left at +inf (or NaN for a rate).
using AccessTermMask = std::bitset<ACCESS_TERM_COUNT>;
inline const AccessTermMask ALL_ACCESS_TERMS = AccessTermMask().set();

// The terms of access_constraint_margin (its arguments); a zero or non-finite line of sight or
// bore gives −inf as the target-angle term and +inf for the others.
AccessTerms access_constraint_terms(const Eigen::Vector3d& observer, const Eigen::Vector3d& target,
                                    const Eigen::Vector3d& sun, const Eigen::Vector3d& moon,
                                    const Eigen::Vector3d& bore, const SensorConstraints& constraints,
                                    const BistaticGate* gate, std::span<const Eigen::Vector3d> transmitter_positions,
                                    std::optional<double> observer_shadow, AccessTermMask wanted = ALL_ACCESS_TERMS);

// One instant's geometry with the rate of every vector [km/s, or per second for the bore].
struct AccessMotion {
  Eigen::Vector3d observer, observer_rate, target, target_rate, sun, sun_rate, moon, moon_rate, bore, bore_rate;
  std::span<const Eigen::Vector3d> sites;
  std::span<const Eigen::Vector3d> site_rates;
};

// The time derivative of every term along that motion (per second); NaN or infinite where a term
// is absent or not finite.
AccessTerms access_term_rates(const AccessMotion& motion, const SensorConstraints& constraints,
                              const BistaticGate* gate, AccessTermMask wanted = ALL_ACCESS_TERMS);

// The margin of one observer-target instant. Without a gate the range gate applies; with one,
// `transmitter_positions` are the gate's sites at this instant (TEME) and the bistatic gate
// replaces the range gate. `observer_shadow` is the observer's precomputed clearance, when given.
double access_constraint_margin(const Eigen::Vector3d& observer, const Eigen::Vector3d& target,
                                const Eigen::Vector3d& sun, const Eigen::Vector3d& moon, const Eigen::Vector3d& bore,
                                const SensorConstraints& constraints, const BistaticGate* gate,
                                std::span<const Eigen::Vector3d> transmitter_positions,
                                std::optional<double> observer_shadow);

// What a margin at a grid sample needs.
struct SampleMarginContext {
  const SensorAccessGrid& grid;
  // The target at the grid epochs (a body_positions list of the shared grid), else null and the
  // target ephemeris is looked up at each sample.
  const std::vector<Eigen::Vector3d>* target_positions = nullptr;
  const Ephemeris* target = nullptr;
  std::span<const std::optional<Eigen::Vector3d>> bores;  // one per grid sample
  const BistaticGate* gate = nullptr;
  const SensorConstraints& constraints;
};

// The margin at sample `i` (below the grid's size); negative infinity where the target, the Sun,
// the Moon or the bore is missing there.
double margin_at_sample(const SampleMarginContext& context, std::size_t i);

// The terms at sample `i` and their rates (NaN where a rate cannot be formed or is not needed):
// the terms of margin_at_sample, whose minimum it equals, and their derivatives along the bodies'
// motion, the velocities taken from the neighbouring samples (the target's from its ephemeris when
// looked up). Where the margin is negative only the deciding term's rate is formed.
struct SampleTerms {
  AccessTerms values;
  AccessTerms rates;
};
SampleTerms terms_at_sample(const SampleMarginContext& context, std::size_t i);

// A body between grid samples: the cubic Hermite position between the two samples around
// `epoch` with central-difference tangents, the stored sample at a sample epoch; nothing in the
// first and last intervals, next to a missing sample, or with fewer than two samples.
std::optional<Eigen::Vector3d> interpolate_body_at_epoch(std::span<const ModifiedJulianDate> epochs,
                                                         std::span<const std::optional<Eigen::Vector3d>> positions,
                                                         const ModifiedJulianDate& epoch);

// An Earth-fixed position in TEME at one epoch: Rᵀ(Wᵀ x), each component summed in index order.
Eigen::Vector3d rotate_itrf_to_teme(const Eigen::Vector3d& x, const EarthFixedRotation& rotation);
// The same for each of several positions.
std::vector<Eigen::Vector3d> rotate_itrf_positions_to_teme(std::span<const Eigen::Vector3d> positions,
                                                           const EarthFixedRotation& rotation);

// A horizon bore (azimuth clockwise from north, elevation) of an observer at `position`, in
// TEME: the east-north-up frame with up along the position and east ∝ (−y, x, 0). Nothing when
// the position is zero or not finite, or lies on the polar axis.
std::optional<Eigen::Vector3d> horizon_bore_in_teme(const Eigen::Vector3d& position, double azimuth, double elevation);

}  // namespace nv
