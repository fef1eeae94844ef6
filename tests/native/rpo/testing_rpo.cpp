// Test-only entry points of the RPO far field and the family insertion transfer: satellites flown
// by DP54 at 1e-12 under point-mass gravity (optionally with J2), so the Python tests can check
// re-aiming and the far-field composition against their own integration, and the transfer against
// their own matrix exponential.
#include <cmath>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "bindings/core/callable.hpp"
#include "bindings/core/module.hpp"
#include "bodies/satellite/satellite.hpp"
#include "rpo/far_field.hpp"
#include "rpo/insertion_transfer.hpp"
#include "rpo/lambert_legs.hpp"
#include "twobody/lambert.hpp"

namespace nv::py {
namespace {

// Earth's gravitational parameter in km^3/s^2, matching states in km and km/s. The same value
// feeds the force model, the Lambert solve, the re-aiming and the far field's mean motion, so the
// two-body formulas and the flown trajectories agree when J2 is off.
constexpr double TEST_MU = 398600.4418;
constexpr double TEST_J2 = 1.08262668e-3;
constexpr double TEST_RADIUS = 6378.137;

// The acceleration depends on position alone: settings, epoch, velocity, satellite properties and
// the last argument are ignored, so an independent integration needs just the state and the
// constants above. The position must be non-zero, because its norm is a divisor.
struct Gravity final : ForceModel {
  bool j2 = false;
  explicit Gravity(bool with_j2) : j2(with_j2) {}
  std::expected<Eigen::Vector3d, PropagationError> acceleration(const IntegratorSettings&, const ModifiedJulianDate&,
                                                                const Eigen::Vector3d& r, const Eigen::Vector3d&,
                                                                const SatellitePhysicalProperties&, double) override {
    const double rn = r.norm();
    // The point-mass term -mu r / |r|^3. At |r| = 7000 km it comes to about 0.00813 km/s^2 towards
    // the centre.
    Eigen::Vector3d a = -TEST_MU / (rn * rn * rn) * r;
    if (j2) {
      // The J2 terms share the factor k, which falls off with the fifth power of the radius. On
      // the equator z = 0 and zz = 0, so the extra term is -k x and adds to the central pull. Over
      // a pole zz = 5, so the z term becomes -k z (3 - 5) = +2 k z and weakens it.
      const double k = 1.5 * TEST_J2 * TEST_MU * TEST_RADIUS * TEST_RADIUS / std::pow(rn, 5);
      const double zz = 5.0 * r.z() * r.z() / (rn * rn);
      a += Eigen::Vector3d(-k * r.x() * (1.0 - zz), -k * r.y() * (1.0 - zz), -k * r.z() * (3.0 - zz));
    }
    return a;
  }
  // Identity makes the earth-fixed axes coincide with the inertial ones. The J2 term above
  // likewise takes the state's own z axis as the symmetry axis, with no rotation applied.
  std::expected<Eigen::Matrix3d, PropagationError> earth_fixed_rotation(const ModifiedJulianDate&) override {
    return Eigen::Matrix3d::Identity();
  }
};

// Shared time origin: satellite states are given here, and the offsets in seconds that go in or
// come out are measured from it.
const ModifiedJulianDate EPOCH(60000, 0, TimeSystem::TT);

ModifiedJulianDate at(double seconds) { return EPOCH + TimeSpan::from_seconds(seconds); }
// Reads three consecutive values starting at `offset`. The checked `at` throws on a list that is
// too short, and surplus values are ignored. A six-number state is split with offsets 0 and 3.
CartesianVector vector_of(const std::vector<double>& v, std::size_t offset = 0) {
  return {v.at(offset), v.at(offset + 1), v.at(offset + 2)};
}
std::vector<double> list_of(const CartesianVector& v) { return {v.x, v.y, v.z}; }

// From a TEME state at MJD 60000 TT.
Satellite gravity_satellite(const std::string& id, const std::vector<double>& state, bool j2) {
  Satellite satellite;
  satellite.id = id;
  // The preset fills the whole settings object first and the four lines below override it, so any
  // other setting keeps its balanced value.
  IntegratorSettings settings = IntegratorSettings::balanced();
  settings.integrator_type = IntegratorType::DormandPrince54;
  settings.step_size = 60.0;
  settings.absolute_tolerance = 1e-12;
  settings.relative_tolerance = 1e-12;
  // The flag is captured by value, so the factory stays valid after this function returns. A call
  // to it makes a new Gravity, so no model object is shared between the integrators it serves.
  satellite.integrator = SatelliteIntegrator(settings, [j2] { return std::make_unique<Gravity>(j2); });
  return std::move(satellite).with_cartesian_state(
      {EPOCH, vector_of(state), vector_of(state, 3), std::nullopt, ReferenceFrame::TEME});
}

// Labels six numbers as a RIC state, position first and then velocity, without converting
// anything. The caller must already supply them in that frame.
CartesianState ric(const std::vector<double>& s, const ModifiedJulianDate& epoch) {
  return {epoch, vector_of(s), vector_of(s, 3), std::nullopt, ReferenceFrame::RIC};
}

// (misses [km], departure Δv, arrival Δv, aim point, flights made before the leg was returned)
using ReAimOutcome = std::tuple<std::vector<double>, std::vector<double>, std::vector<double>, std::vector<double>>;

// (departure offset, arrival offset [s], departure Δv, arrival Δv, desired arrival, handoff
// offset [s], handoff relative state (6), separation ratio)
using FarFieldOutcome = std::tuple<double, double, std::vector<double>, std::vector<double>, std::vector<double>,
                                   double, std::vector<double>, double>;

}  // namespace

// The method records are static: they are built on the first call and reused afterwards, so the
// pointers given to the module stay valid for the life of the process.
bool fill_rpo(PyObject* m) {
  static PyMethodDef* reaim = function(
      "reaim_gravity_leg",
      {"state", "j2", "departure_offset", "arrival_offset", "desired_arrival", "arrival_velocity", "maximum_iterations",
       "tolerance"},
      [](std::vector<double> state, bool j2, double departure_offset, double arrival_offset,
         std::vector<double> desired_arrival, std::vector<double> arrival_velocity, std::uint64_t maximum_iterations,
         double tolerance) -> std::expected<ReAimOutcome, TargetingError> {
        const Satellite chaser = gravity_satellite("chaser", state, j2);
        // The two-body seed: the chaser's Keplerian state at departure to the desired point.
        Satellite query = chaser.clone();
        // The query runs on a clone because the call may modify its satellite; `chaser` itself
        // reaches reaim_leg as it was built.
        auto start = query.state_at_epoch_mut(at(departure_offset), ReferenceFrame::TEME);
        if (!start) return std::unexpected(TargetingError::TrialPropagationFailed{start.error().to_string()});
        // A Lambert solve needs a position and a time at the far end, so the aim has no velocity.
        // The time of flight comes from the two epochs: offsets 600 and 3000 give 2400 s.
        CartesianState aim{at(arrival_offset), vector_of(desired_arrival), std::nullopt, std::nullopt,
                           ReferenceFrame::TEME};
        auto transfer = solve_lambert(LambertIOD{*start, aim, TEST_MU, 100, true});
        if (!transfer) return std::unexpected(TargetingError::UnreachableDirections{});
        // Both burns are velocity after minus velocity before: the transfer's initial velocity
        // less the chaser's, then the wanted arrival velocity less the transfer's final one. If
        // the transfer needs 7.51 km/s along an axis where the chaser has 7.50, the departure burn
        // there is 0.01 km/s. The aim point starts out equal to the desired arrival.
        const LambertLeg leg{at(departure_offset),
                             at(arrival_offset),
                             transfer->v1 - *start->velocity,
                             vector_of(arrival_velocity) - transfer->v2,
                             vector_of(desired_arrival),
                             vector_of(arrival_velocity)};
        // The desired arrival is passed separately from the leg because the leg carries an aim
        // point of its own. The returned aim point goes back to the caller, who can compare it
        // with the fixed target.
        auto out = reaim_leg(chaser, leg, vector_of(desired_arrival), TEST_MU, maximum_iterations, tolerance);
        if (!out) return std::unexpected(out.error());
        return ReAimOutcome{out->misses, list_of(out->leg.departure_delta_v), list_of(out->leg.arrival_delta_v),
                            list_of(out->leg.aim_point)};
      },
      "Re-aims the two-body Lambert leg from a gravity-only chaser (TEME state at MJD 60000 TT, DP54 at 1e-12, "
      "with J2 when `j2`) to `desired_arrival` between the two offsets [s].");

  static PyMethodDef* transfer = function(
      "insertion_transfer", {"chaser_relative_state", "insertion_state", "insertion_offset", "mean_motion"},
      [](std::vector<double> chaser_relative, std::vector<double> insertion, double insertion_offset,
         double mean_motion) -> std::optional<std::tuple<std::vector<double>, std::vector<std::vector<double>>>> {
        // The chaser's state is pinned to the shared epoch and the insertion state to
        // `insertion_offset` seconds later, so the transfer's duration is carried by the two
        // epochs alone.
        const NearFieldStart start{EPOCH, ric(chaser_relative, EPOCH), mean_motion};
        auto plan = family_insertion_transfer(ric(insertion, at(insertion_offset)), start);
        if (!plan) return std::nullopt;
        std::vector<double> offsets;
        std::vector<std::vector<double>> impulses;
        // Burn epochs and impulses are parallel lists, so one index must serve both. Offsets are
        // relative to the shared epoch: a burn at that instant is reported as 0.
        for (std::size_t i = 0; i < plan->burn_epochs.size(); ++i) {
          offsets.push_back((plan->burn_epochs[i] - EPOCH).in_seconds());
          impulses.push_back(list_of(plan->delta_vs[i]));
        }
        return std::tuple{offsets, impulses};
      },
      "The two-burn insertion transfer from a RIC state at MJD 60000 TT into a geometry starting at "
      "`insertion_state` (RIC, static) `insertion_offset` seconds later: (burn offsets [s], RIC impulses [km/s]), "
      "or None when it fails.");

  static PyMethodDef* perch_insertion = function(
      "perch_insertion_state", {"in_track_offset", "hold_seconds", "mean_motion"},
      [](double in_track_offset, double hold_seconds,
         double mean_motion) -> std::expected<std::vector<double>, TargetingError> {
        auto parameters = PerchParameters::create(in_track_offset, TimeSpan::from_seconds(hold_seconds));
        // Any rejection by `create` is reported as a non-positive span carrying the hold time.
        if (!parameters) return std::unexpected(TargetingError::NonPositiveSpan{hold_seconds});
        auto insertion = build_family_insertion(FamilyParameters{*parameters}, EPOCH, mean_motion);
        if (!insertion) return std::unexpected(insertion.error());
        const CartesianState& s = insertion->insertion_state();
        return std::vector<double>{s.position.x,  s.position.y,  s.position.z,
                                   s.velocity->x, s.velocity->y, s.velocity->z};
      },
      "The insertion state of a perch built through the family dispatch at MJD 60000 TT.");

  static PyMethodDef* far_field = function(
      "compose_gravity_far_field",
      {"target_state", "chaser_state", "deadline_offset", "range_boundary", "maximum_range", "arc_step"},
      [](std::vector<double> target_state, std::vector<double> chaser_state, double deadline_offset,
         double range_boundary, double maximum_range,
         double arc_step) -> std::expected<FarFieldOutcome, RPOPlannerError> {
        // Both satellites fly without J2, which is what lets the target's mean motion be computed
        // below from two-body formulas.
        const Satellite target = gravity_satellite("target", target_state, false);
        const Satellite chaser = gravity_satellite("chaser", chaser_state, false);
        FarFieldInputs inputs;
        // The inputs hold a plain pointer, so `chaser` must stay alive until compose_far_field has
        // returned.
        inputs.chaser = &chaser;
        inputs.phasing.maximum_range = maximum_range;
        inputs.range_boundary = range_boundary;
        inputs.scan_step = TimeSpan::from_seconds(60.0);
        inputs.arc_step = TimeSpan::from_seconds(arc_step);
        const ModifiedJulianDate deadline = at(deadline_offset);
        // The target's arc is requested one step past the deadline, so that it still covers a
        // deadline lying between steps. With a step of 300 s and a deadline at 1000 s the request
        // runs to 1300 s, which includes the multiples of 300 on both sides, 900 and 1200.
        auto arc = propagate_teme_arc(target, EPOCH, deadline.add_span(inputs.arc_step), inputs.arc_step);
        if (!arc) return std::unexpected(RPOPlannerError::PropagationFailed{arc.error().to_string()});
        const CartesianState& t0 = *target.cartesian_state;
        const double r = t0.position.magnitude();
        const double v2 = t0.velocity->dot(*t0.velocity);
        // Semi-major axis from the orbital energy v^2/2 - mu/r. For a circular orbit at 7000 km,
        // v^2 is about 56.94 and the energy about -28.47, which gives a = 7000 km again and n of
        // about 0.001078 rad/s. The target must be on a bound orbit: a positive energy makes `a`
        // negative and the square root below NaN.
        const double a = -TEST_MU / (2.0 * (v2 / 2.0 - TEST_MU / r));
        const double n = std::sqrt(TEST_MU / (a * a * a));
        auto out = compose_far_field(inputs, *arc, EPOCH, deadline, n);
        if (!out) return std::unexpected(out.error());
        const CartesianState& rel = out->handoff.relative_state;
        return FarFieldOutcome{
            (out->leg.departure_epoch - EPOCH).in_seconds(),
            (out->leg.arrival_epoch - EPOCH).in_seconds(),
            list_of(out->leg.departure_delta_v),
            list_of(out->leg.arrival_delta_v),
            list_of(out->desired_arrival),
            (out->handoff.epoch - EPOCH).in_seconds(),
            {rel.position.x, rel.position.y, rel.position.z, rel.velocity->x, rel.velocity->y, rel.velocity->z},
            out->handoff.separation_ratio};
      },
      "Composes the far field of two point-mass satellites (TEME states at MJD 60000 TT) with the profile "
      "deadline `deadline_offset` seconds later, scan step 60 s, arcs at `arc_step` seconds; phasing gated only by "
      "`maximum_range` (+inf leaves it unconstrained).");

  // Registration stops at the first method that cannot be added, and the false result tells the
  // caller that filling the module failed.
  return add_function(m, reaim) && add_function(m, transfer) && add_function(m, perch_insertion) &&
         add_function(m, far_field);
}

}  // namespace nv::py
