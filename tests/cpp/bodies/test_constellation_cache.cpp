// Constellation caching and report arcs for the members Python cannot build (integrators other
// than Gauss-Jackson 8, Gauss-Jackson members with settings outside the batch group): each
// member's arc against its own window propagation, the group rule, and the force-epoch cache
// that the CPU stage shares and takes back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "bodies/constellation/constellation.hpp"
#include "bodies/constellation/detail/member_groups.hpp"
#include "bodies/constellation/member_ephemerides.hpp"
#include "bodies/force_model/force_model.hpp"
#include "eop_fixtures.hpp"

namespace {

using nv::CartesianState;
using nv::CartesianVector;
using nv::Constellation;
using nv::DevicePreference;
using nv::IntegratorSettings;
using nv::IntegratorType;
using nv::ModifiedJulianDate;
using nv::ReferenceFrame;
using nv::Satellite;
using nv::TimeSpan;
using nv::TimeSystem;

const std::filesystem::path kData = std::filesystem::path(NORVANE_TEST_DATA) / "datadir";
// Inside the Sun and Moon tables and the Earth-orientation and space-weather fixtures.
const ModifiedJulianDate EPOCH(58700, 0, TimeSystem::UTC);
const ModifiedJulianDate START = EPOCH + TimeSpan::from_seconds(600.0);
const ModifiedJulianDate END = START + TimeSpan::from_seconds(1800.0);
const TimeSpan STEP = TimeSpan::from_seconds(60.0);

class ConstellationCache : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    use_eop_tables_in(kData);
    ::setenv("NORVANE_ASSET_DIRECTORY", kData.c_str(), 1);
  }
  static void TearDownTestSuite() { ::unsetenv("NORVANE_ASSET_DIRECTORY"); }
};

Satellite vector(const std::string& id, double radius, double inclination, IntegratorSettings settings,
                 const ModifiedJulianDate& epoch = EPOCH) {
  const double speed = std::sqrt(398600.4415 / radius);
  Satellite s = Satellite().with_cartesian_state(
      {epoch,
       {radius, 0.0, 0.0},
       CartesianVector{0.0, speed * std::cos(inclination), speed * std::sin(inclination)},
       std::nullopt,
       ReferenceFrame::TEME});
  s.id = id;
  s.integrator = nv::SatelliteIntegrator(std::move(settings), nv::force_workspace_factory());
  return s;
}

IntegratorSettings with_type(IntegratorType type) {
  IntegratorSettings settings = IntegratorSettings::balanced();
  settings.integrator_type = type;
  return settings;
}

IntegratorSettings with_step(double step) {
  IntegratorSettings settings = IntegratorSettings::balanced();
  settings.step_size = step;
  return settings;
}

// The group's first member (table order is hash order) decides the group's settings, so the
// population has one settings variant per kind: two agreeing Gauss-Jackson members, one with
// a finer step cap, one starting inside the window (a batch arc begins at the start state, so
// it cannot cover the window), and Runge-Kutta 4 and Dormand-Prince members. All but the late
// one are given at `epoch`.
std::map<std::string, Satellite> population(const ModifiedJulianDate& epoch = EPOCH) {
  std::map<std::string, Satellite> members;
  members.emplace("gj-a", vector("gj-a", 6878.0, 0.9, IntegratorSettings::balanced(), epoch));
  members.emplace("gj-b", vector("gj-b-own-id", 7300.0, 1.7, IntegratorSettings::balanced(), epoch));
  members.emplace("gj-fine", vector("gj-fine", 7000.0, 0.3, with_step(20.0), epoch));
  members.emplace(
      "gj-late", vector("gj-late", 6950.0, 0.7, IntegratorSettings::balanced(), START + TimeSpan::from_seconds(300.0)));
  members.emplace("rk4", vector("rk4", 7100.0, 0.5, with_type(IntegratorType::RungeKutta4), epoch));
  members.emplace("dp54", vector("dp54", 6900.0, 1.1, with_type(IntegratorType::DormandPrince54), epoch));
  return members;
}

Constellation constellation_of(const std::map<std::string, Satellite>& members) {
  Constellation c = Constellation::create();
  for (const auto& [key, member] : members) c.add_satellite(key, member.clone());
  return c;
}

// Positions within `tolerance` km state by state; the epochs equal.
void expect_same_arc(const nv::Ephemeris& got, const nv::Ephemeris& own, double tolerance, const std::string& key) {
  ASSERT_EQ(got.knots.size(), own.knots.size()) << key;
  for (std::size_t i = 0; i < got.knots.size(); ++i) {
    EXPECT_EQ(got.knots[i].epoch, own.knots[i].epoch) << key << " " << i;
    EXPECT_LE((got.knots[i].position.to_eigen() - own.knots[i].position.to_eigen()).norm(), tolerance)
        << key << " " << i;
  }
}

// Auto reads the GPU thresholds of the configuration, which is loaded once per process; running
// it in a child keeps that load out of the process the configuration tests fork from.
template <class Body>
[[noreturn]] void in_child(Body body) {
  body();
  std::fflush(stdout);
  std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

nv::Ephemeris own_window(const Satellite& member) {
  Satellite own = member.clone_without_caches();
  auto arc = own.propagate_window(START, END, STEP, ReferenceFrame::TEME);
  EXPECT_TRUE(arc.has_value()) << member.id << ": " << (arc ? "" : arc.error().to_string());
  return arc ? **arc : nv::Ephemeris{};
}

TEST(ConstellationGroups, BatchSettingsCompareTheForceAndStepFieldsOnly) {
  using Edit = void (*)(IntegratorSettings&);
  const IntegratorSettings base = IntegratorSettings::balanced();
  const std::pair<Edit, bool> cases[] = {
      {[](IntegratorSettings& s) { s.integrator_type = IntegratorType::RungeKutta4; }, false},
      {[](IntegratorSettings& s) { s.step_size += 1e-8; }, false},
      {[](IntegratorSettings& s) { s.step_size += 5e-10; }, true},
      {[](IntegratorSettings& s) { s.force_model.gravity_model = nv::EarthGravityModel::EGM2008; }, false},
      {[](IntegratorSettings& s) { s.force_model.gravity_order = 12; }, false},
      {[](IntegratorSettings& s) { s.force_model.gravity_order.reset(); }, false},
      {[](IntegratorSettings& s) { s.force_model.include_drag = !s.force_model.include_drag; }, false},
      {[](IntegratorSettings& s) { s.force_model.drag_model = nv::DragModel::JacchiaBowman2008; }, false},
      {[](IntegratorSettings& s) { s.force_model.use_srp = !s.force_model.use_srp; }, false},
      {[](IntegratorSettings& s) { s.force_model.use_shadow = !s.force_model.use_shadow; }, false},
      {[](IntegratorSettings& s) { s.force_model.ephemeris_source = nv::EphemerisSource::Analytical; }, false},
      {[](IntegratorSettings& s) {
         s.force_model.third_bodies = {nv::CelestialBody::Moon, nv::CelestialBody::Sun};
       },
       false},
      {[](IntegratorSettings& s) { s.force_model.third_bodies.pop_back(); }, false},
      // Copied from the group's first member without comparing.
      {[](IntegratorSettings& s) { s.force_model.use_adaptive_gravity = !s.force_model.use_adaptive_gravity; }, true},
      {[](IntegratorSettings& s) { s.force_model.include_tides = !s.force_model.include_tides; }, true},
      {[](IntegratorSettings& s) { s.force_model.atmosphere_radius = 9000.0; }, true},
      {[](IntegratorSettings& s) { s.force_model.frame_transform_priority = nv::PerformancePriority::Precision; },
       true},
      {[](IntegratorSettings& s) { s.absolute_tolerance = 1e-3; }, true},
      {[](IntegratorSettings& s) { s.relative_tolerance = 1e-3; }, true},
      {[](IntegratorSettings& s) { s.performance_priority = nv::PerformancePriority::Speed; }, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    IntegratorSettings edited = base;
    cases[i].first(edited);
    EXPECT_EQ(nv::detail::same_batch_settings(base, edited), cases[i].second) << "case " << i;
    EXPECT_EQ(nv::detail::same_batch_settings(edited, base), cases[i].second) << "case " << i;
  }
}

TEST(ConstellationGroups, TheGroupTakesTheFirstVectorsSettingsAndTheMembersThatAgree) {
  const Satellite first = vector("first", 7000.0, 0.3, with_step(60.0));
  const Satellite same = vector("same", 7100.0, 0.3, with_step(60.0));
  const Satellite other = vector("other", 7200.0, 0.3, IntegratorSettings::balanced());
  const std::string keys[] = {"k-first", "k-other", "k-same"};
  const std::vector<nv::detail::MemberRef> vectors{{&keys[0], &first}, {&keys[1], &other}, {&keys[2], &same}};
  const auto batch = nv::detail::batch_integrator_group(vectors);
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(batch->settings(), first.integrator.settings());
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ(batch->roster()[0].satellite_id, "k-first");
  EXPECT_EQ(batch->roster()[1].satellite_id, "k-same");
  EXPECT_FALSE(nv::detail::batch_integrator_group({}).has_value());
}

TEST_F(ConstellationCache, EveryMemberEqualsItsOwnWindowPropagationUnderCpu) {
  const auto members = population();
  Constellation c = constellation_of(members);
  c.cache_ephemeris(START, END, STEP, std::nullopt, false, DevicePreference::CPU);
  for (const auto& [key, member] : members) {
    const Satellite& cached = c.members.at(key);
    ASSERT_TRUE(cached.ephemeris.has_value()) << key;
    // The shared cache holds what each integrator would compute for itself: identical arcs.
    expect_same_arc(cached.ephemeris->get(), own_window(member), 0.0, key);
    // The shared force-epoch cache was taken back and the multi-step history cleared.
    EXPECT_EQ(c.members.at(key).integrator.get().shared_cache(), nullptr) << key;
    EXPECT_FALSE(c.members.at(key).integrator.get().has_gj8_cache()) << key;
  }
}

TEST_F(ConstellationCache, UnderAutoOnlyTheAgreeingGroupGoesThroughTheBatchIntegrator) {
  EXPECT_EXIT(in_child([] {
                const auto members = population(START);
                Constellation c = constellation_of(members);
                c.cache_ephemeris(START, END, STEP, std::nullopt, false, DevicePreference::Auto);
                // The group follows the first Gauss-Jackson member in table order given at the start (the
                // late one is never offered to the batch); whoever disagrees with it is integrated on its
                // own, like the Runge-Kutta members.
                std::optional<IntegratorSettings> group;
                for (const auto& [key, member] : c.members)
                  if (key.starts_with("gj") && key != "gj-late") {
                    group = member.integrator.settings();
                    break;
                  }
                ASSERT_TRUE(group.has_value());
                for (const auto& [key, member] : members) {
                  const nv::Ephemeris& arc = c.members.at(key).ephemeris->get();
                  const bool batched = key.starts_with("gj") && key != "gj-late" &&
                                       nv::detail::same_batch_settings(*group, member.integrator.settings());
                  if (!batched) {
                    expect_same_arc(arc, own_window(member), 1e-9, key);
                    continue;
                  }
                  // The batch arc: the request grid from the start state to the end, keyed by the member key.
                  EXPECT_EQ(arc.satellite_id, key);
                  EXPECT_EQ(arc.knots.front_epoch(), START);
                  EXPECT_EQ(arc.knots.back_epoch(), END);
                  EXPECT_EQ(arc.knots.size(), 31u);
                }
              }),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(ConstellationCache, UnderAutoVectorsGivenBeforeTheWindowAreIntegratedOnTheirOwn) {
  // The batch integrator would keep each state given before the window as its first knot and go
  // on from start + step; such an arc interpolated across the gap was kilometres off. Every
  // member is cached from its own integration onto the grid instead.
  EXPECT_EXIT(in_child([] {
                const auto members = population(EPOCH);
                Constellation c = constellation_of(members);
                c.cache_ephemeris(START, END, STEP, std::nullopt, false, DevicePreference::Auto);
                for (const auto& [key, member] : members)
                  expect_same_arc(c.members.at(key).ephemeris->get(), own_window(member), 1e-9, key);
              }),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(ConstellationCache, ReportEntriesPerDevice) {
  const auto members = population();
  const Constellation c = constellation_of(members);
  const auto cpu = nv::build_member_ephemerides(c.members, START, END, STEP, DevicePreference::CPU);
  ASSERT_EQ(cpu.size(), members.size());
  for (const auto& [key, outcome] : cpu) {
    ASSERT_TRUE(outcome.has_value()) << key << ": " << outcome.error();
    expect_same_arc(*outcome, own_window(members.at(key)), 1e-9, key);
  }
  // Under Auto the late member's short batch arc is dropped and it is propagated on its own.
  EXPECT_EXIT(in_child([&] {
                const auto automatic =
                    nv::build_member_ephemerides(c.members, START, END, STEP, DevicePreference::Auto);
                ASSERT_EQ(automatic.size(), members.size());
                for (const auto& [key, outcome] : automatic) {
                  ASSERT_TRUE(outcome.has_value()) << key << ": " << outcome.error();
                  if (key == "gj-late") expect_same_arc(*outcome, own_window(members.at(key)), 1e-9, key);
                }
              }),
              ::testing::ExitedWithCode(0), "");
  // Without a usable GPU the batch integrator's failure is each vector's entry, and the
  // members no batch takes are refused.
  const auto gpu = nv::build_member_ephemerides(c.members, START, END, STEP, DevicePreference::GPU);
  ASSERT_EQ(gpu.size(), members.size());
  for (const auto& [key, outcome] : gpu) {
    ASSERT_FALSE(outcome.has_value()) << key;
    if (!key.starts_with("gj")) {
      EXPECT_EQ(outcome.error(), "explicit GPU propagation did not handle satellite") << key;
    }
  }
  for (const auto& [key, member] : c.members) EXPECT_FALSE(member.ephemeris.has_value()) << key;
}

}  // namespace
