// Test-only entry point that raises one sample of each targeting error kind, so the Python tests
// can check every text and the exception class each kind becomes.
#include <cstdint>
#include <expected>
#include <limits>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "bindings/core/callable.hpp"
#include "bindings/core/module.hpp"
#include "bodies/satellite/satellite.hpp"
#include "core/constants.hpp"
#include "propagation/targeting/targeting_error.hpp"
#include "targeting/plan_corrector.hpp"

namespace nv::py {
namespace {

// Turns a tag into one fully built error. Tags 0 to 13 have a case each and every other tag
// reaches the default, so 14 and 99 give the same error and no tag is refused. The literals are
// part of what the Python tests compare, so a changed number or word here can change an expected
// text there. A new kind needs its own case, since nothing warns that a tag fell through to the
// default.
TargetingError sample(std::uint64_t tag) {
  using E = TargetingError;
  using D = TargetDirection;
  switch (tag) {
    case 0:
      return E::InvalidMeanMotion{-0.001};
    case 1:
      return E::MissingVelocity{};
    case 2:
      return E::NotRelativeState{"TEME"};
    case 3:
      return E::UnknownThruster{"main"};
    case 4:
      return E::EmptySchedule{};
    case 5:
      return E::NonPositiveSpan{0.0};
    case 6:
      return E::BurnOutsideSpan{0, 90.0};
    case 7:
      return E::BurnOutOfOrder{2, 12.5};
    case 8:
      return E::Overdetermined{6, 3};
    case 9:
      return E::NoRelativeEvent{RelativeEvent::NODE};
    case 10:
      return E::UnreachableDirections{{D::CROSS_TRACK}};
    case 11:
      return E::ChiefPropagationFailed{"decayed"};
    case 12:
      return E::TrialPropagationFailed{"no thrust"};
    case 13:
      return E::CorrectorStalled{3, 2.5, 2.6};
    default:
      // Zero and infinity are the extreme payload here, so the error is also tried with a number
      // that is not finite.
      return E::CorrectorStillConverging{0, std::numeric_limits<double>::infinity()};
  }
}

// Gravity of a single point at the origin. The settings, epoch, velocity, satellite properties and
// last argument are ignored, so the motion depends on position alone and a test can compare it
// with two-body results.
struct PointMass final : ForceModel {
  std::expected<Eigen::Vector3d, PropagationError> acceleration(const IntegratorSettings&, const ModifiedJulianDate&,
                                                                const Eigen::Vector3d& r, const Eigen::Vector3d&,
                                                                const SatellitePhysicalProperties&, double) override {
    // Dividing by the cube of the distance and multiplying by the full vector r leaves a magnitude
    // of mu over distance squared, pointing to the origin. At twice the distance the result is a
    // quarter as large. r must not be the zero vector, for which the quotient is infinite and the
    // product NaN.
    return -NUMERICAL_EARTH_MU / std::pow(r.norm(), 3) * r;
  }
  // The interface asks for a rotation, but the acceleration above uses none, so the identity is
  // enough.
  std::expected<Eigen::Matrix3d, PropagationError> earth_fixed_rotation(const ModifiedJulianDate&) override {
    return Eigen::Matrix3d::Identity();
  }
};

// A satellite flown by DP54 at 1e-12 under point-mass gravity alone, from `state` at MJD 60000 TT,
// with a 400 N, 300 s thruster "main" fed by one 100 kg tank when `engine` is set.
Satellite point_mass_satellite(const std::string& id, const std::vector<double>& state, bool engine) {
  Satellite satellite;
  satellite.id = id;
  // Starts from a preset and replaces four fields; those not named below keep the preset's values.
  IntegratorSettings settings = IntegratorSettings::balanced();
  settings.integrator_type = IntegratorType::DormandPrince54;
  settings.step_size = 60.0;
  settings.absolute_tolerance = 1e-12;
  settings.relative_tolerance = 1e-12;
  // The integrator is given a factory and not a model, so each call of the lambda makes a separate
  // PointMass. The lambda captures nothing and can outlive this function.
  satellite.integrator = SatelliteIntegrator(settings, [] { return std::make_unique<PointMass>(); });
  // The same instant is written again in the corrector_point_mass entry below. Both must change
  // together, or the satellites' states and the relative state would belong to different times.
  const ModifiedJulianDate epoch(60000, 0, TimeSystem::TT);
  // `at` throws std::out_of_range when the list holds fewer than six values; values past the sixth
  // are ignored.
  satellite = std::move(satellite).with_cartesian_state({epoch,
                                                         {state.at(0), state.at(1), state.at(2)},
                                                         CartesianVector{state.at(3), state.at(4), state.at(5)},
                                                         std::nullopt,
                                                         ReferenceFrame::TEME});
  // With the engine the vehicle weighs 500 + 100 = 600 kg, the mass named in the entry's help
  // text. Without it there is neither tank nor thruster, and only the 500 kg remain.
  satellite.dry_mass = 500.0;
  if (engine) {
    satellite.tanks.push_back({"tank", 100.0});
    // The feed refers to the tank by name, so "tank" must match the entry pushed just before.
    // "main" is likewise the name that with_thruster asks for later.
    satellite.thrusters.push_back(Thruster{"main", {{"tank", 1.0}}, 400.0, 300.0});
  }
  return satellite;
}

// (impulses [[x, y, z] per burn, RIC km/s], stage text, iterations, truth propagations, residual
// ratio, fuel consumed, chief propagations after two corrections)
using CorrectionOutcome = std::tuple<std::vector<std::vector<double>>, std::string, std::uint64_t, std::uint64_t,
                                     double, double, std::uint64_t>;

}  // namespace

bool fill_targeting(PyObject* m) {
  // The method definitions are static because a Python function object keeps a pointer to its
  // PyMethodDef, which must therefore live as long as the module does.
  static PyMethodDef* correct = function(
      "corrector_point_mass",
      {"chief", "chaser", "relative_state", "burn_offsets", "arrival_offset", "center", "velocity", "tolerances",
       "finite", "maximum_iterations"},
      [](std::vector<double> chief_state, std::vector<double> chaser_state, std::vector<double> relative,
         std::vector<double> burn_offsets, double arrival_offset, std::vector<double> center,
         std::optional<std::vector<double>> velocity, std::vector<double> tolerances, bool finite,
         std::uint64_t maximum_iterations) -> std::expected<CorrectionOutcome, TargetingError> {
        const ModifiedJulianDate epoch(60000, 0, TimeSystem::TT);
        const Satellite chief = point_mass_satellite("chief", chief_state, false);
        // Just the chaser can get an engine, and only for a finite correction; the chief coasts in
        // every case.
        const Satellite chaser = point_mass_satellite("chaser", chaser_state, finite);
        // The closed-form model takes the same gravitational constant as PointMass. With two
        // different constants the corrector would also have to remove an error that comes from the
        // test setup.
        auto model = ClohessyWiltshireModel::from_chief_state(*chief.cartesian_state, NUMERICAL_EARTH_MU);
        if (!model) return std::unexpected(model.error());
        // The first tolerance serves all three position axes. The second is read only when a
        // velocity is given, so a list of one value is enough for a target without a velocity
        // constraint.
        RelativeWaypointTarget target =
            RelativeWaypointTarget::from_center({center.at(0), center.at(1), center.at(2)})
                .with_position_tolerance({tolerances.at(0), tolerances.at(0), tolerances.at(0)});
        if (velocity)
          target = target.with_velocity_constraint(
              RelativeVelocityConstraint::from_center({velocity->at(0), velocity->at(1), velocity->at(2)})
                  .with_tolerance({tolerances.at(1), tolerances.at(1), tolerances.at(1)}));
        // Offsets are seconds after the common epoch: 0 and 600 give a burn at the epoch and one
        // ten minutes later. They are passed on in the order given, without sorting, so a test can
        // also send a wrong order.
        std::vector<ModifiedJulianDate> burns;
        for (double offset : burn_offsets) burns.push_back(epoch + TimeSpan::from_seconds(offset));
        const CartesianState start{epoch,
                                   {relative.at(0), relative.at(1), relative.at(2)},
                                   CartesianVector{relative.at(3), relative.at(4), relative.at(5)},
                                   std::nullopt,
                                   ReferenceFrame::RIC};
        const auto assembler =
            ManeuverPlanAssembler::create(*model, start, burns, target, epoch + TimeSpan::from_seconds(arrival_offset));
        auto corrector = ManeuverPlanCorrector::create(assembler, chaser, chief);
        if (!corrector) return std::unexpected(corrector.error());
        ManeuverPlanCorrector chosen = corrector->with_maximum_iterations(maximum_iterations);
        if (finite) {
          // This thruster exists on the chaser only because the same `finite` flag built it above,
          // so the two conditions must stay alike.
          auto with_engine = chosen.with_thruster("main");
          if (!with_engine) return std::unexpected(with_engine.error());
          chosen = *with_engine;
        }
        // Both corrections run on the same `chosen` object, because the chief's propagation count
        // is read from that object at the end. A fresh corrector for the second run would hide a
        // repeated propagation. The reported numbers come from this first plan; the second one is
        // tested for success and dropped.
        auto plan = chosen.correct();
        if (!plan) return std::unexpected(plan.error());
        // A second correction must not propagate the chief again.
        if (auto again = chosen.correct(); !again) return std::unexpected(again.error());
        std::vector<std::vector<double>> impulses;
        for (const auto& dv : plan->delta_vs) impulses.push_back({dv.x, dv.y, dv.z});
        const ManeuverPlanCorrection& c = *plan->correction;
        // The order must follow CorrectionOutcome. Several neighbours share a type, such as the
        // iterations and the truth propagations, so swapping them would still compile and give the
        // tests wrong numbers.
        return CorrectionOutcome{impulses,
                                 std::string(enum_text(c.stage)),
                                 c.iterations,
                                 c.truth_propagations,
                                 c.residual_ratio,
                                 c.fuel_consumed,
                                 chosen.chief_arc().propagation_count()};
      },
      "Corrects a plan for point-mass chief and chaser satellites (TEME states at MJD 60000 TT, DP54 at 1e-12) "
      "from the closed-form seed of the given relative state, burns and target; with `finite`, stage 2 flies a 400 N, "
      "300 s thruster on a 600 kg vehicle.");
  // Always takes the error path, so a call from Python never returns normally. The binding layer
  // turns the sample into its exception.
  static PyMethodDef* raise_kind = function(
      "targeting_error", {"tag"},
      [](std::uint64_t tag) -> std::expected<void, TargetingError> { return std::unexpected(sample(tag)); },
      "Fails with a sample targeting error of the given kind (0 to 14).");
  return add_function(m, raise_kind) && add_function(m, correct);
}

}  // namespace nv::py
