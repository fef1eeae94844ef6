// One spacecraft: its identity, the sources its state at any epoch is computed from (an element
// set with its analytic propagator, a Cartesian start state for numerical integration, a shared
// ephemeris cache and the last integrated state), its area and mass properties, its propulsion,
// hosted sensors and an optional covariance.
//
// Source replacement consumes the satellite and returns it changed; nothing here fails: a
// propagator or state that cannot be derived is left empty and the first state query reports
// the missing source.
#pragma once

#include <cstdint>
#include <memory>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "bodies/satellite/orbit_events.hpp"
#include "core/constants.hpp"
#include "sensors/sensor.hpp"
#include "elements/cartesian_state.hpp"
#include "elements/ephemeris.hpp"
#include "elements/geodetic.hpp"
#include "elements/keplerian_state.hpp"
#include "elements/orbit_plot.hpp"
#include "elements/tle/tle.hpp"
#include "covariance/covariance_matrix.hpp"
#include "propagation/integrator/integrator.hpp"
#include "propagation/ppt3/ppt3.hpp"
#include "propagation/propagation_error.hpp"
#include "propagation/xp_batch/batch_xp.hpp"
#include "propagation/satellite_physical_properties.hpp"
#include "propagation/sgp4/sgp4.hpp"
#include "propagation/targeting/maneuver_limits.hpp"
#include "propagation/targeting/propulsion.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

// The satellite's integrator: settings plus working memory (force-model workspace, multi-step
// history). A copy carries the settings, the corrector form and the force-model builder (with
// the shared force context it holds) and starts with empty working memory.
class SatelliteIntegrator {
 public:
  // The Balanced preset over the default force model.
  SatelliteIntegrator();
  SatelliteIntegrator(IntegratorSettings settings, ForceModelFactory force_model);
  SatelliteIntegrator(const SatelliteIntegrator& other);
  SatelliteIntegrator& operator=(const SatelliteIntegrator& other);
  SatelliteIntegrator(SatelliteIntegrator&&) noexcept = default;
  SatelliteIntegrator& operator=(SatelliteIntegrator&&) noexcept = default;

  const IntegratorSettings& settings() const { return integrator_->settings(); }
  Integrator& get() { return *integrator_; }
  // A fresh integrator with this one's settings, corrector form and force-model builder.
  Integrator fresh() const;

 private:
  ForceModelFactory force_model_;
  std::unique_ptr<Integrator> integrator_;
};

// The last state numerical integration reached, stamped with the epoch it was integrated to.
using IntegrationCheckpoint = CartesianState;

// The Earth gravitational parameter of the numerical models [km³/s²].
inline constexpr double NUMERICAL_EARTH_MU = constants::EGM96_MU;

struct Satellite {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::uint32_t> norad_id;
  std::optional<TLE> tle;
  std::optional<SGP4> sgp4;
  std::optional<PPT3> ppt3;
  std::optional<CartesianState> cartesian_state;
  SatelliteIntegrator integrator;
  std::optional<IntegrationCheckpoint> integration_checkpoint;
  std::optional<SharedEphemeris> ephemeris;
  // A satellite's own defaults, not the integrator's.
  SatellitePhysicalProperties physical_properties{10.0, 2.2, 10.0, 1.2, 1000.0};
  double dry_mass = 0.0;  // kg
  std::vector<Tank> tanks;
  std::vector<Thruster> thrusters;
  std::vector<Sensor> sensors;
  std::optional<CovarianceMatrix> covariance;
  std::optional<ManeuverLimits> maneuver_limits;

  // ---- construction and source replacement ------------------------------------------------
  // id: the TLE's name unless it is blank after trimming (kept untrimmed), else the satellite
  // number in decimal; name: the TLE's name as stored.
  static Satellite from_tle(TLE tle);
  // Stores the TLE, drops the cache and derives the source its theory calls for: PPT3 for
  // type 3, a two-body Cartesian state (with the TLE's drag and radiation terms as the
  // physical properties) for osculating sets, SGP4 for the rest.
  Satellite with_tle(TLE tle) &&;
  // Sets the Cartesian state and clears every other source, the cache and the checkpoint.
  Satellite with_cartesian_state(CartesianState state) &&;
  // Flies on `other`'s orbit while keeping this satellite's identity and equipment.
  void copy_orbit_from(const Satellite& other);

  // ---- copies taken for other work ----------------------------------------------------------
  // Every field; the cache stays shared, the integrator's working memory starts empty.
  Satellite clone() const;
  // Also without the cache and the checkpoint.
  Satellite clone_without_caches() const;
  // Also without the TLE and the analytic propagators.
  Satellite integrator_only_copy() const;
  // Without the cache, the checkpoint and the analytic propagators; the TLE stays.
  Satellite copy_without_analytic_sources() const;

  // ---- physical properties ------------------------------------------------------------------
  // Each refuses a value no body can have and leaves the field as it was. The mass must be
  // finite and positive (with drag or radiation pressure on, in the force check's text); the dry
  // mass, the areas and the coefficients finite and not negative, zero meaning none (no dry mass
  // given, no drag or no radiation pressure, as an osculating element set without terms gives).
  std::expected<void, Error> set_mass(double kg);
  std::expected<void, Error> set_dry_mass(double kg);
  std::expected<void, Error> set_drag_area(double square_metres);
  std::expected<void, Error> set_drag_coefficient(double coefficient);
  std::expected<void, Error> set_srp_area(double square_metres);
  std::expected<void, Error> set_srp_coefficient(double coefficient);
  // A copy with another dry mass, refused as `set_dry_mass` refuses it.
  std::expected<Satellite, Error> with_dry_mass(double kg) const;

  // ---- derived quantities -------------------------------------------------------------------
  // Seconds: from consistent TLE elements, else the Cartesian state's two-body period.
  std::optional<double> period() const;
  // a(1+e) and a(1-e) of the TLE's elements [km].
  std::optional<double> apoapsis() const;
  std::optional<double> periapsis() const;
  // The TLE's stored elements, else the Cartesian state's osculating elements.
  std::expected<std::optional<KeplerianState>, std::string> keplerian_view() const;
  // From the Cartesian state, else from the TLE's epoch state.
  std::expected<std::optional<GeodeticPosition>, std::string> geodetic_view() const;
  // dry mass plus propellant when tanks exist, else the physical mass [kg].
  double wet_mass() const;
  std::optional<std::uint32_t> catalogue_number() const;

  // ---- state at an epoch --------------------------------------------------------------------
  // Why no source answers: the initialisation failure of the element set's propagator when
  // there is one, else MissingSatelliteState.
  PropagationError missing_source_error() const;
  // Cache bracketing the epoch, then SGP4, then PPT3, then numerical integration; the result
  // converted to `frame`. May advance the propagators' memory and the checkpoint.
  std::expected<CartesianState, PropagationError> state_at_epoch_mut(const ModifiedJulianDate& epoch,
                                                                     ReferenceFrame frame);
  // The same order on copies of the mutable sources: safe from many threads at once.
  std::expected<CartesianState, PropagationError> state_at_epoch(const ModifiedJulianDate& epoch,
                                                                 ReferenceFrame frame) const;
  std::expected<CartesianState, PropagationError> teme_state_prefer_cache(const ModifiedJulianDate& epoch) {
    return state_at_epoch_mut(epoch, ReferenceFrame::TEME);
  }

  // ---- orbit events -------------------------------------------------------------------------
  // Scans forward from the reference state's epoch (the Cartesian state, else the element
  // set's epoch state) in steps of 1/36 of its two-body period for a sign change of `value` in
  // `direction`, over at most two periods, then refines the crossing to the root of `value`
  // within a microsecond: Newton steps −value/rate in seconds, bisection where they would leave
  // the bracket or stall.
  std::expected<ModifiedJulianDate, PropagationError> next_orbit_event(OrbitEventFunction value,
                                                                       OrbitEventFunction rate,
                                                                       CrossingDirection direction);

  // ---- window propagation and the ephemeris cache (window.cpp) ------------------------------
  // Fills the cache with the states over [start, end] in `frame` and returns it. A cache that
  // already covers the window in `frame` is returned as it is, whatever the step. A
  // Gauss-Jackson 8 Cartesian source without SGP4 is integrated once across the window at its
  // own step (the table may reach slightly past the window); PPT3 and every other source are
  // walked on the grid start, start + step, ..., end (end once). A failure leaves the previous
  // cache and the integration checkpoint in place. A window of more epochs than the bounds of
  // work_limits.hpp allow is refused before anything is allocated, and a stop request ends
  // the walk with PropagationErrorKind::Interrupted.
  std::expected<const Ephemeris*, PropagationError> propagate_window(const ModifiedJulianDate& start,
                                                                     const ModifiedJulianDate& end, TimeSpan step,
                                                                     ReferenceFrame frame);
  // The states of such a window and the checkpoint a dense run reached, nothing installed.
  std::expected<std::pair<EphemerisKnots, std::optional<CartesianState>>, PropagationError> window_states(
      const ModifiedJulianDate& start, const ModifiedJulianDate& end, TimeSpan step, ReferenceFrame frame);
  // Plot columns over the TEME window cache, sampled from its first to its last knot at `step`
  // (the whole cached span when a wider covering cache answered). Fails with the propagation
  // error's or the sample's text.
  std::expected<OrbitPlotData, std::string> orbit_plot_data(const ModifiedJulianDate& start,
                                                            const ModifiedJulianDate& end, TimeSpan step);
  // The integration step a window of an integrator-only satellite would be walked at; nothing
  // when an analytic source answers, there is no Cartesian state with a velocity, or the cache
  // already covers the window.
  std::optional<TimeSpan> integrator_window_step(const ModifiedJulianDate& start, const ModifiedJulianDate& end) const;
  // The text of the failure a window propagation of a copy meets, when one would run and fails.
  std::optional<std::string> window_propagation_error(const ModifiedJulianDate& start,
                                                      const ModifiedJulianDate& end) const;
  // The copy a window job works on: without caches when the window will be integrated afresh,
  // else a plain clone (sharing the cache).
  Satellite copy_for_window(const ModifiedJulianDate& start, const ModifiedJulianDate& end) const;

  // ---- one ephemeris from an element-set history (stitched.cpp) ----------------------------
  // Each set is trusted around its own epoch: the window is cut at the set epochs, every set in
  // the run around the window propagates its stretch, and the overlapping stretches are merged
  // and resampled onto one grid. The satellite's sources come from the freshest set.
  static std::expected<Satellite, PropagationError> from_tles(std::string satellite_id, std::vector<TLE> tles,
                                                              const ModifiedJulianDate& start,
                                                              const ModifiedJulianDate& end, TimeSpan step,
                                                              ReferenceFrame frame);
};

// The cached state at `epoch` in TEME, or nothing when the cache is absent, empty, does not
// bracket the epoch, or the state cannot be converted.
std::optional<CartesianState> ephemeris_cache_state_at(const std::optional<SharedEphemeris>& cache,
                                                       PerformancePriority priority, const ModifiedJulianDate& epoch);

// Seconds per cached interval over the requested window: (end − start) / (knots − 1), when the
// cache holds two knots or more and covers [start, end]; nothing for an empty window or a
// quotient that is not a positive finite number.
std::optional<double> ephemeris_cache_window_step(const std::optional<SharedEphemeris>& cache,
                                                  const ModifiedJulianDate& start, const ModifiedJulianDate& end);

}  // namespace nv
