// One day of low Earth orbit through the whole force model (36x36 field, NRLMSISE-00 drag, Sun
// and Moon, radiation pressure): the two methods against each other, the orbit's energy against
// what drag alone can remove, and the shared per-epoch cache against computing every epoch.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bodies/batch_integrator/batch_integrator.hpp"
#include "bodies/force_model/force_epoch_cache.hpp"
#include "bodies/force_model/force_model.hpp"
#include "bodies/satellite/satellite.hpp"
#include "eop_fixtures.hpp"
#include "propagation/integrator/integrator.hpp"

using nv::CartesianState;
using nv::CartesianVector;
using nv::Integrator;
using nv::IntegratorSettings;
using nv::IntegratorType;
using nv::ModifiedJulianDate;
using nv::TimeSpan;
using nv::TimeSystem;

namespace {

constexpr double MU = 398600.4415;
// Inside the EOP and space-weather fixtures.
const ModifiedJulianDate EPOCH(57750, 0, TimeSystem::UTC);
const ModifiedJulianDate ONE_DAY_LATER = EPOCH + TimeSpan::from_seconds(86400.0);

// About 420 km, 51.6 degrees, nearly circular.
CartesianState leo() {
  CartesianState s;
  s.epoch = EPOCH;
  s.position = {6798.137, 0.0, 0.0};
  const double v = std::sqrt(MU / 6798.137);
  const double inclination = 51.6 * M_PI / 180.0;
  s.velocity = CartesianVector{0.0, v * std::cos(inclination), v * std::sin(inclination)};
  s.reference_frame = nv::ReferenceFrame::TEME;
  return s;
}

nv::SatellitePhysicalProperties properties() {
  nv::SatellitePhysicalProperties p;
  p.drag_area = 10.0;
  p.drag_coefficient = 2.2;
  p.srp_area = 10.0;
  p.srp_coefficient = 1.3;
  p.mass = 500.0;
  return p;
}

IntegratorSettings full_model(IntegratorType method, double step) {
  IntegratorSettings s = IntegratorSettings::preset(nv::PerformancePriority::Balanced);
  s.integrator_type = method;
  s.step_size = step;
  auto& fm = s.force_model;
  fm.gravity_order = 36;
  fm.use_adaptive_gravity = false;
  fm.include_drag = true;
  fm.drag_model = nv::DragModel::NRLMSISE00;
  fm.use_srp = true;
  fm.use_shadow = true;
  fm.include_tides = false;
  fm.third_bodies = {nv::CelestialBody::Sun, nv::CelestialBody::Moon};
  fm.ephemeris_source = nv::EphemerisSource::Analytical;
  return s;
}

CartesianState propagate(Integrator& integrator, const ModifiedJulianDate& target = ONE_DAY_LATER) {
  auto out = integrator.propagate_to_epoch(target, leo(), properties());
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().to_string());
  return out ? *out : CartesianState{};
}

double distance(const CartesianState& a, const CartesianState& b) {
  return (a.position.to_eigen() - b.position.to_eigen()).norm();
}

double specific_energy(const CartesianState& s) {
  return s.velocity->to_eigen().squaredNorm() / 2.0 - MU / s.position.to_eigen().norm();
}

}  // namespace

class IntegratorPropagation : public ::testing::Test {
 protected:
  void SetUp() override { use_test_eop_tables(); }
};

TEST_F(IntegratorPropagation, MethodsAgreeOverOneDayOfFullForceLeo) {
  auto run = [](IntegratorType method, double step) {
    Integrator integrator(full_model(method, step), nv::force_workspace_factory());
    return propagate(integrator);
  };
  const CartesianState a = run(IntegratorType::RungeKutta4, 30.0);
  const CartesianState half = run(IntegratorType::RungeKutta4, 15.0);
  const CartesianState quarter = run(IntegratorType::RungeKutta4, 7.5);
  const CartesianState b = run(IntegratorType::GaussJackson8, 30.0);
  ASSERT_EQ(a.epoch, ONE_DAY_LATER);
  ASSERT_EQ(a.reference_frame, nv::ReferenceFrame::TEME);
  // The degree-36 terms vary over about 150 s along a low orbit, so RK4 at 30 s drifts by
  // some 80 m in a day; halving the step cuts that by more than 16 (fourth order).
  const double coarse = distance(a, half), finer = distance(half, quarter);
  EXPECT_LT(coarse, 0.15);
  EXPECT_GT(coarse / finer, 16.0);
  // Gauss-Jackson 8 at 30 s is as good as RK4 at 7.5 s: they agree within 1 m (2 cm seen),
  // and RK4 at 30 s within 150 m of both.
  EXPECT_LT(distance(b, quarter), 1e-3);
  EXPECT_LT(distance(a, b), 0.15);
  EXPECT_LT((quarter.velocity->to_eigen() - b.velocity->to_eigen()).norm(), 1e-6);

  // The orbit stays near 420 km and drag lowers its two-body energy; the 36x36 field alone
  // swings that energy by about 1e-3 km²/s² around the orbit, so the bound is loose.
  const double r = a.position.to_eigen().norm();
  EXPECT_GT(r, 6378.0 + 350.0);
  EXPECT_LT(r, 6378.0 + 500.0);
  EXPECT_LT(std::abs(specific_energy(a) - specific_energy(leo())), 5e-2);
}

TEST_F(IntegratorPropagation, DragIsWhatLowersTheOrbit) {
  // Mean radius over the last orbit, with and without drag: only drag removes energy steadily.
  auto mean_radius = [](IntegratorSettings s) {
    Integrator integrator(std::move(s), nv::force_workspace_factory());
    double sum = 0.0;
    for (int k = 0; k < 19; ++k) {
      const ModifiedJulianDate t = ONE_DAY_LATER - TimeSpan::from_seconds(300.0 * k);
      sum += propagate(integrator, t).position.to_eigen().norm();
    }
    return sum / 19.0;
  };
  IntegratorSettings with_drag = full_model(IntegratorType::GaussJackson8, 60.0);
  IntegratorSettings without = with_drag;
  without.force_model.include_drag = false;
  const double decay = mean_radius(without) - mean_radius(with_drag);
  // da/dt = −ρ (Cd A/m) √(μa): with ρ between 1e-12 and 5e-12 kg/m³ at 420 km (low solar
  // activity in the fixture) that is 0.2 to 1 km/day; the mean radius follows a (0.48 seen).
  EXPECT_GT(decay, 0.1);
  EXPECT_LT(decay, 1.0);
}

TEST_F(IntegratorPropagation, SharedCacheChangesNothing) {
  // RK4 at 30 s evaluates at whole and half steps: a 15 s grid holds every stage epoch.
  const auto cache = nv::build_force_epoch_cache(EPOCH, ONE_DAY_LATER, 15.0);
  for (IntegratorType method : {IntegratorType::RungeKutta4, IntegratorType::GaussJackson8}) {
    Integrator alone(full_model(method, 30.0), nv::force_workspace_factory());
    Integrator shared(full_model(method, 30.0), nv::force_workspace_factory());
    shared.set_shared_context(cache);
    ASSERT_EQ(shared.shared_cache(), cache);
    const CartesianState a = propagate(alone), b = propagate(shared);
    EXPECT_EQ(a.position.to_eigen(), b.position.to_eigen()) << static_cast<int>(method);
    EXPECT_EQ(a.velocity->to_eigen(), b.velocity->to_eigen()) << static_cast<int>(method);
    // Dropping the cache again gives the same answer once more.
    shared.set_shared_context(nullptr);
    shared.invalidate_gj8_cache();
    EXPECT_EQ(propagate(shared).position.to_eigen(), a.position.to_eigen());
  }
}

TEST_F(IntegratorPropagation, IntegratorsOnManyThreadsShareOneCache) {
  const ModifiedJulianDate target = EPOCH + TimeSpan::from_seconds(6 * 3600.0);
  const auto cache = nv::build_force_epoch_cache(EPOCH, target, 15.0);
  Integrator reference(full_model(IntegratorType::RungeKutta4, 30.0), nv::force_workspace_factory());
  const CartesianState expected = propagate(reference, target);
  constexpr int kThreads = 6;
  std::vector<CartesianState> out(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      Integrator integrator(full_model(IntegratorType::RungeKutta4, 30.0), nv::force_workspace_factory());
      integrator.set_shared_context(cache);
      out[i] = *integrator.propagate_to_epoch(target, leo(), properties());
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(out[i].position.to_eigen(), expected.position.to_eigen()) << i;
}

namespace {

// The full force model, counting its evaluations.
class CountingWorkspace final : public nv::ForceModel {
 public:
  explicit CountingWorkspace(int& count) : count_(count) {}
  std::expected<Eigen::Vector3d, nv::PropagationError> acceleration(const IntegratorSettings& settings,
                                                                    const ModifiedJulianDate& epoch,
                                                                    const Eigen::Vector3d& r, const Eigen::Vector3d& v,
                                                                    const nv::SatellitePhysicalProperties& properties,
                                                                    double mass_kg) override {
    ++count_;
    return inner_.acceleration(settings, epoch, r, v, properties, mass_kg);
  }
  std::expected<Eigen::Matrix3d, nv::PropagationError> earth_fixed_rotation(const ModifiedJulianDate& epoch) override {
    return inner_.earth_fixed_rotation(epoch);
  }
  std::expected<void, nv::PropagationError> check_settings(const IntegratorSettings& settings) const override {
    return inner_.check_settings(settings);
  }

 private:
  int& count_;
  nv::ForceWorkspace inner_;
};

}  // namespace

// Without its density table Harris-Priester drag would be no drag at all: every entry of the
// integrator refuses it before its first force evaluation, whatever the method; with drag off
// the model is never read and the propagation runs.
TEST_F(IntegratorPropagation, HarrisPriesterDragIsRefusedBeforeTheFirstStep) {
  const std::string text =
      "DragModel.HarrisPriester is not available: its 50 x 15 Harris-Priester density table is not supplied";
  const ModifiedJulianDate later = EPOCH + TimeSpan::from_seconds(600.0);
  for (IntegratorType method :
       {IntegratorType::RungeKutta4, IntegratorType::DormandPrince54, IntegratorType::GaussJackson8}) {
    IntegratorSettings s = full_model(method, 30.0);
    s.force_model.drag_model = nv::DragModel::HarrisPriester;
    int evaluations = 0;
    Integrator integrator(s, [&] { return std::make_unique<CountingWorkspace>(evaluations); });

    auto single = integrator.propagate_to_epoch(later, leo(), properties());
    ASSERT_FALSE(single);
    EXPECT_EQ(single.error().to_string(), text);

    nv::FiniteBurn burn;
    burn.thrust = 1.0, burn.isp = 300.0, burn.initial_mass = 500.0, burn.duration = 60.0;
    burn.start = EPOCH + TimeSpan::from_seconds(120.0);
    auto burned = integrator.propagate_with_finite_burn(later, leo(), properties(), burn);
    ASSERT_FALSE(burned);
    EXPECT_EQ(burned.error().to_string(), text);

    std::vector<CartesianState> out;
    const nv::IntegrationState start{leo().position.to_eigen(), leo().velocity->to_eigen(), EPOCH};
    auto walked = integrator.state_at_signed_offset(later, start, 30.0, false, properties(), out);
    ASSERT_FALSE(walked);
    EXPECT_EQ(walked.error().to_string(), text);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(evaluations, 0);

    // The batch integrator refuses it for every member, on either device, with the same text.
    nv::BatchIntegrator batch(s);
    nv::Satellite member;
    member.id = "hp";
    member.cartesian_state = leo();
    ASSERT_TRUE(batch.add_satellite(member));
    for (nv::DevicePreference device : {nv::DevicePreference::CPU, nv::DevicePreference::GPU}) {
      const auto results =
          batch.propagate_ephemeris(EPOCH, later, TimeSpan::from_seconds(60.0), nv::ReferenceFrame::TEME, device);
      ASSERT_EQ(results.size(), 1u);
      ASSERT_FALSE(results[0].outcome);
      EXPECT_EQ(results[0].outcome.error().to_string(), text);
    }

    s.force_model.include_drag = false;
    Integrator without_drag(s, nv::force_workspace_factory());
    EXPECT_TRUE(without_drag.propagate_to_epoch(later, leo(), properties()));
  }
}

// Drag and radiation pressure divide by the mass: a NaN, infinite, zero or negative one would
// make them vanish, blow up or push the wrong way. Every entry refuses it before its first force
// evaluation while either force is on; with both off the mass is never read.
TEST_F(IntegratorPropagation, UnusableMassIsRefusedBeforeTheFirstStepWhileDragOrRadiationPressureIsOn) {
  const ModifiedJulianDate later = EPOCH + TimeSpan::from_seconds(600.0);
  const std::pair<double, std::string> cases[] = {
      {0.0, "0"}, {-5.0, "-5"}, {std::nan(""), "NaN"}, {INFINITY, "inf"}, {-INFINITY, "-inf"}};
  for (const auto& [mass, shown] : cases) {
    const std::string text =
        "mass must be finite and positive where drag or radiation pressure is on, got " + shown + " kg";
    nv::SatellitePhysicalProperties p = properties();
    p.mass = mass;
    for (auto [drag, srp] : {std::pair{true, true}, std::pair{true, false}, std::pair{false, true}}) {
      IntegratorSettings s = full_model(IntegratorType::GaussJackson8, 30.0);
      s.force_model.include_drag = drag;
      s.force_model.use_srp = srp;
      int evaluations = 0;
      Integrator integrator(s, [&] { return std::make_unique<CountingWorkspace>(evaluations); });

      auto single = integrator.propagate_to_epoch(later, leo(), p);
      ASSERT_FALSE(single) << shown;
      EXPECT_EQ(single.error().to_string(), text);

      nv::FiniteBurn burn;
      burn.thrust = 1.0, burn.isp = 300.0, burn.initial_mass = 500.0, burn.duration = 60.0;
      burn.start = EPOCH + TimeSpan::from_seconds(120.0);
      auto burned = integrator.propagate_with_finite_burn(later, leo(), p, burn);
      ASSERT_FALSE(burned);
      EXPECT_EQ(burned.error().to_string(), text);

      std::vector<CartesianState> out;
      const nv::IntegrationState start{leo().position.to_eigen(), leo().velocity->to_eigen(), EPOCH};
      auto walked = integrator.state_at_signed_offset(later, start, 30.0, false, p, out);
      ASSERT_FALSE(walked);
      EXPECT_EQ(walked.error().to_string(), text);
      EXPECT_TRUE(out.empty());
      EXPECT_EQ(evaluations, 0);
    }

    IntegratorSettings s = full_model(IntegratorType::GaussJackson8, 30.0);
    s.force_model.include_drag = false;
    s.force_model.use_srp = false;
    Integrator gravity_only(s, nv::force_workspace_factory());
    auto flown = gravity_only.propagate_to_epoch(later, leo(), p);
    ASSERT_TRUE(flown) << flown.error().to_string();
    EXPECT_TRUE(flown->position.to_eigen().allFinite());
  }
}

TEST_F(IntegratorPropagation, AFixedStepThatWouldFlingALowOrbitIsRefusedOnEveryPath) {
  // 120 km circular: a 240 s Runge-Kutta 4 step puts its third stage some 70 km lower, in air
  // thousands of times denser, and flung it to 8,000 km height within 600 s as success.
  CartesianState low = leo();
  low.position = {6498.137, 0.0, 0.0};
  const double v = std::sqrt(MU / 6498.137);
  low.velocity = CartesianVector{0.0, v * std::cos(0.9), v * std::sin(0.9)};
  const ModifiedJulianDate target = EPOCH + TimeSpan::from_seconds(600.0);
  const auto refused = [](const auto& result) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, nv::PropagationErrorKind::InvalidStepSize);
    const std::string text = result.error().to_string();
    EXPECT_EQ(text.rfind("Integrator step size 240 (the Runge-Kutta 4 step from ", 0), 0u) << text;
    EXPECT_NE(text.find("the step is too long to hold this orbit; try a step of 30 s or less) is not valid"),
              std::string::npos)
        << text;
  };
  for (double step : {240.0, 30.0}) {
    const IntegratorSettings settings = full_model(IntegratorType::RungeKutta4, step);
    Integrator integrator(settings, nv::force_workspace_factory());
    const auto direct = integrator.propagate_to_epoch(target, low, properties());
    // A burn after the target leaves the propagation one coast.
    nv::FiniteBurn later;
    later.direction = Eigen::Vector3d(0.0, 1.0, 0.0);
    later.thrust = 10.0;
    later.isp = 300.0;
    later.initial_mass = 500.0;
    later.duration = 60.0;
    later.start = EPOCH + TimeSpan::from_seconds(3600.0);
    later.frame = nv::ReferenceFrame::RIC;
    const auto coast = integrator.propagate_with_finite_burn(target, low, properties(), later);
    // A satellite carrying these settings, its state and the ephemeris of its window.
    nv::Satellite satellite = nv::Satellite().with_cartesian_state(low);
    satellite.id = "low";
    satellite.physical_properties = properties();
    satellite.integrator = nv::SatelliteIntegrator(settings, nv::force_workspace_factory());
    nv::Satellite other = satellite.clone();
    const auto state = satellite.state_at_epoch(target, nv::ReferenceFrame::TEME);
    // Its grid is as coarse as the step: each hop between samples is flown in 240 s steps.
    const auto window = other.propagate_window(EPOCH, target, TimeSpan::from_seconds(600.0), nv::ReferenceFrame::TEME);
    if (step == 240.0) {
      refused(direct);
      refused(coast);
      refused(state);
      refused(window);
    } else {
      ASSERT_TRUE(direct.has_value() && coast.has_value() && state.has_value() && window.has_value());
      const double height = direct->position.to_eigen().norm() - 6378.137;
      EXPECT_GT(height, 100.0);
      EXPECT_LT(height, 140.0);
      EXPECT_LT((coast->position.to_eigen() - direct->position.to_eigen()).norm(), 1e-6);
      EXPECT_LT((state->position.to_eigen() - direct->position.to_eigen()).norm(), 1e-6);
    }
  }
}
