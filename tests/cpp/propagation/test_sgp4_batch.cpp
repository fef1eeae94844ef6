// The batch element arrays and the driver at the native level: copies field by field, slices
// as deep copies with fresh outputs, the epoch grid, the arcs carved from shared regions and the
// reuse of replaced arcs' buffers.
#include <gtest/gtest.h>

#include <numbers>
#include <vector>

#include "elements/tle/tle.hpp"
#include "parallel/cancel.hpp"
#include "propagation/sgp4/sgp4.hpp"
#include "propagation/sgp4/sgp4_init.hpp"
#include "propagation/sgp4_batch/batch_sgp4.hpp"
#include "propagation/sgp4_batch/element_arrays.hpp"

namespace {

using nv::ModifiedJulianDate;
using nv::TimeSystem;
using nv::sgp4::Sgp4ElementArrays;

constexpr double DEG = std::numbers::pi / 180.0;

nv::sgp4::satrec record(double inclination_deg, double mean_motion, double eccentricity) {
  nv::sgp4::ClassicElements el;
  el.epoch = ModifiedJulianDate(60000, 0, TimeSystem::UTC);
  el.inclination_rad = inclination_deg * DEG;
  el.raan_rad = 10 * DEG;
  el.eccentricity = eccentricity;
  el.arg_perigee_rad = 20 * DEG;
  el.mean_anomaly_rad = 30 * DEG;
  el.mean_motion_rev_per_day = mean_motion;
  el.b_star = 1e-4;
  return *nv::sgp4::sgp4_init(el);
}

TEST(Sgp4ElementArrays, FromRecordsCopiesEveryFieldAndSlicesAreDeepCopiesWithFreshOutputs) {
  std::vector<nv::sgp4::satrec> recs{record(51.6, 15.5, 0.001), record(63.4, 2.006, 0.7), record(0.05, 1.0027, 0.0002)};
  // Resonance points as if a walk had moved them: a slice keeps them.
  recs[1].atime = 1440.0;
  recs[1].xli = 1.25;
  recs[1].xni = 0.0087;
  std::vector<const nv::sgp4::satrec*> ptrs{&recs[0], &recs[1], &recs[2]};
  Sgp4ElementArrays a = Sgp4ElementArrays::from_records(ptrs);
  ASSERT_EQ(a.count, 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(a.isimp[i], recs[i].isimp);
    EXPECT_EQ(a.irez[i], recs[i].irez);
#define NV_CHECK(name) EXPECT_EQ(a.name[i], recs[i].name) << #name;
    NV_SGP4_BATCH_CONST_FIELDS(NV_CHECK)
    NV_SGP4_BATCH_WRITTEN_FIELDS(NV_CHECK)
#undef NV_CHECK
    EXPECT_EQ(a.pos_x[i], 0.0);
    EXPECT_EQ(a.status[i], 0);
  }

  a.pos_x[1] = 7.0;
  a.status[1] = 4;
  Sgp4ElementArrays whole = a.slice(0, 3);
  EXPECT_EQ(whole.count, 3u);
  EXPECT_EQ(whole.xli, a.xli);
  EXPECT_EQ(whole.gsto, a.gsto);
  EXPECT_EQ(whole.pos_x, std::vector<double>(3, 0.0));
  EXPECT_EQ(whole.status, std::vector<std::int32_t>(3, 0));

  Sgp4ElementArrays mid = a.slice(1, 2);
  ASSERT_EQ(mid.count, 1u);
  EXPECT_EQ(mid.atime, std::vector<double>{1440.0});
  EXPECT_EQ(mid.xli, std::vector<double>{1.25});
  EXPECT_EQ(mid.xni, std::vector<double>{0.0087});
  mid.xli[0] = 9.0;
  EXPECT_EQ(a.xli[1], 1.25);

  EXPECT_EQ(a.slice(2, 2).count, 0u);
  EXPECT_TRUE(a.slice(2, 2).mo.empty());
  Sgp4ElementArrays empty = Sgp4ElementArrays::from_records({});
  EXPECT_EQ(empty.count, 0u);
  EXPECT_TRUE(empty.mo.empty() && empty.status.empty() && empty.pos_x.empty());
}

TEST(BatchSGP4, EpochGridEndsAtTheEndOnceAndTakesOnlyTheEndWhenStartIsNotBefore) {
  using nv::sgp4::BatchSGP4;
  ModifiedJulianDate start(60000, 0, TimeSystem::UTC);
  const nv::TimeSpan minute{0, 60'000'000'000}, two{0, 120'000'000'000}, two_half{0, 150'000'000'000},
      three{0, 180'000'000'000};
  auto grid = BatchSGP4::epoch_grid(start, start + two_half, minute);
  ASSERT_EQ(grid.size(), 4u);
  EXPECT_EQ(grid[2], start + two);
  EXPECT_EQ(grid[3], start + two_half);
  EXPECT_EQ(BatchSGP4::epoch_grid(start, start + three, minute).size(), 4u);
  EXPECT_EQ(BatchSGP4::epoch_grid(start + minute, start, minute), std::vector<ModifiedJulianDate>{start});
  EXPECT_EQ(BatchSGP4::epoch_grid(start, start, minute), std::vector<ModifiedJulianDate>{start});
}

TEST(BatchSGP4, PropagatorPairsGiveTheRecordsAndEpochsOfTheirPropagators) {
  auto tle = nv::TLE::parse_entry(std::nullopt, "1 00005U 58002B   00179.78495062  .00000023  00000-0  28098-4 0  4753",
                                  "2 00005  34.2682 348.7242 1859667 331.7664  19.3264 10.82419157413667");
  ASSERT_TRUE(tle.has_value()) << tle.error().message();
  auto propagator = nv::SGP4::from_tle(*tle);
  ASSERT_TRUE(propagator.has_value());
  std::vector<std::pair<std::string, const nv::SGP4*>> pairs{{"a", &*propagator}};
  auto from_pairs = nv::sgp4::BatchSGP4::create(pairs);
  std::vector<nv::sgp4::BatchSGP4Member> members{{"a", &propagator->record(), propagator->epoch()}};
  auto from_members = nv::sgp4::BatchSGP4::create(members);
  EXPECT_EQ(from_pairs.element_epochs, from_members.element_epochs);
  EXPECT_EQ(from_pairs.near_earth.mo, from_members.near_earth.mo);
  ModifiedJulianDate start = propagator->epoch();
  auto a = from_pairs.propagate(start, start + nv::TimeSpan{1, 0}, nv::TimeSpan{0, 3'600'000'000'000},
                                nv::DevicePreference::CPU, nv::ReferenceFrame::TEME);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_TRUE(a[0].outcome.has_value());
  EXPECT_EQ(a[0].outcome->knots.size(), 25u);
  EXPECT_EQ(a[0].outcome->norad_id, 99999);
  auto direct = nv::SGP4(*propagator).state_at_epoch(start + nv::TimeSpan{0, 3'600'000'000'000});
  ASSERT_TRUE(direct.has_value());
  EXPECT_NEAR(a[0].outcome->knots[1].position.x, direct->position.x, 1e-9);
}

// A step of a nanosecond over an hour asks for 3.6e12 epochs: every satellite is refused with
// the figures before the grid or any arc is allocated (which would need hundreds of terabytes),
// and a stop request fails every satellite instead of handing out short arcs.
TEST(BatchSGP4, OversizedGridsAreRefusedBeforeAllocatingAndStoppedRunsKeepNoArc) {
  auto tle = nv::TLE::parse_entry(std::nullopt, "1 00005U 58002B   00179.78495062  .00000023  00000-0  28098-4 0  4753",
                                  "2 00005  34.2682 348.7242 1859667 331.7664  19.3264 10.82419157413667");
  ASSERT_TRUE(tle.has_value()) << tle.error().message();
  auto propagator = nv::SGP4::from_tle(*tle);
  ASSERT_TRUE(propagator.has_value());
  std::vector<std::pair<std::string, const nv::SGP4*>> pairs{{"a", &*propagator}, {"b", &*propagator}};
  auto batch = nv::sgp4::BatchSGP4::create(pairs);
  const ModifiedJulianDate start = propagator->epoch();
  const auto hour = nv::TimeSpan{0, 3'600'000'000'000};
  auto refused =
      batch.propagate(start, start + hour, nv::TimeSpan{0, 1}, nv::DevicePreference::CPU, nv::ReferenceFrame::TEME);
  ASSERT_EQ(refused.size(), 2u);
  for (const auto& result : refused) {
    ASSERT_FALSE(result.outcome.has_value());
    EXPECT_EQ(result.outcome.error().to_string(),
              "A window of 3600000000001 epochs exceeds the limit of 50000000 epochs per satellite");
  }
  // Within the per-satellite bound but past the request bound over many satellites.
  std::vector<std::pair<std::string, const nv::SGP4*>> many;
  for (int i = 0; i < 3; ++i) many.emplace_back("s" + std::to_string(i), &*propagator);
  auto crowd = nv::sgp4::BatchSGP4::create(many).propagate(start, start + hour, nv::TimeSpan{0, 100'000},
                                                           nv::DevicePreference::CPU, nv::ReferenceFrame::TEME);
  ASSERT_FALSE(crowd[0].outcome.has_value());
  EXPECT_EQ(crowd[0].outcome.error().to_string(),
            "A request of 108000003 states (3 satellites x 36000001 epochs) exceeds the limit of 100000000 "
            "states per request");

  nv::parallel::StopFlag flag;
  flag.request();
  nv::parallel::StopScope scope(&flag);
  auto stopped = batch.propagate(start, start + hour, nv::TimeSpan{0, 60'000'000'000}, nv::DevicePreference::CPU,
                                 nv::ReferenceFrame::TEME);
  for (const auto& result : stopped) {
    ASSERT_FALSE(result.outcome.has_value());
    EXPECT_EQ(result.outcome.error().kind, nv::PropagationErrorKind::Interrupted);
  }
}

nv::EphemerisKnots numbered_states(std::size_t count, double first) {
  nv::EphemerisKnots states;
  states.reserve(count);
  for (std::size_t k = 0; k < count; ++k)
    states.push_back(nv::CartesianState{ModifiedJulianDate(60000, 0, TimeSystem::UTC),
                                        nv::CartesianVector{first + static_cast<double>(k), 0.0, 0.0}, std::nullopt,
                                        std::nullopt, nv::ReferenceFrame::TEME});
  return states;
}

TEST(ArcBuffers, KeepsOnlyBuffersWithRoomForAnArcAndNotMuchMore) {
  nv::sgp4::ArcBuffers buffers({}, 100);
  // Told apart by their room: the kept buffer holds 110 knots, a fresh one 100.
  buffers.give(numbered_states(99, 0.0));   // too small for an arc
  buffers.give(numbered_states(200, 0.0));  // would hold far more than an arc needs
  buffers.give(numbered_states(110, 0.0));
  nv::EphemerisKnots first = buffers.take();
  EXPECT_EQ(first.capacity(), 110u);
  EXPECT_TRUE(first.empty());
  nv::EphemerisKnots second = buffers.take();  // nothing kept: a fresh buffer
  EXPECT_EQ(second.capacity(), 100u);
  EXPECT_TRUE(second.empty());
  buffers.retire(0);  // no previous arcs named: nothing happens
}

TEST(BatchSGP4, TakesOverAReplacedArcOnlyOnceItsSatelliteHasItsNewArc) {
  auto steady =
      nv::TLE::parse_entry(std::nullopt, "1 00005U 58002B   00179.78495062  .00000023  00000-0  28098-4 0  4753",
                           "2 00005  34.2682 348.7242 1859667 331.7664  19.3264 10.82419157413667");
  // Decays some 55 minutes after its epoch.
  auto decaying =
      nv::TLE::parse_entry(std::nullopt, "1 28872U 05037B   05333.02012661  .25992681  00000-0  24476-3 0  1534",
                           "2 28872  96.4736 157.9986 0303955 244.0492 110.6523 16.46015938 10708");
  ASSERT_TRUE(steady.has_value() && decaying.has_value());
  auto a = nv::SGP4::from_tle(*steady);
  auto b = nv::SGP4::from_tle(*decaying);
  ASSERT_TRUE(a.has_value() && b.has_value());
  std::vector<std::pair<std::string, const nv::SGP4*>> pairs{{"steady", &*a}, {"decaying", &*b}, {"new", &*a}};
  const auto batch = nv::sgp4::BatchSGP4::create(pairs);
  const ModifiedJulianDate start = b->epoch();
  const nv::TimeSpan step{0, 60'000'000'000};
  const ModifiedJulianDate end = start + nv::TimeSpan{0, 120 * 60'000'000'000};  // 121 epochs

  nv::EphemerisKnots steady_arc = numbered_states(121, 0.0);
  nv::EphemerisKnots decaying_arc = numbered_states(121, 1000.0);
  const nv::EphemerisKnots decaying_copy = decaying_arc;
  std::vector<nv::EphemerisKnots*> previous{&steady_arc, &decaying_arc, nullptr};
  const auto reused = batch.propagate(start, end, step, nv::DevicePreference::CPU, nv::ReferenceFrame::TEME, previous);
  const auto fresh = batch.propagate(start, end, step, nv::DevicePreference::CPU, nv::ReferenceFrame::TEME);

  EXPECT_TRUE(steady_arc.empty());                       // taken over: its satellite has a new arc
  ASSERT_EQ(decaying_arc.size(), decaying_copy.size());  // its satellite failed: left as it was
  for (std::size_t k = 0; k < decaying_copy.size(); ++k)
    EXPECT_EQ(decaying_arc.position(k).x, decaying_copy.position(k).x);
  ASSERT_EQ(reused.size(), 3u);
  EXPECT_FALSE(reused[1].outcome.has_value());
  for (std::size_t i : {0u, 2u}) {
    ASSERT_TRUE(reused[i].outcome.has_value() && fresh[i].outcome.has_value());
    const auto& got = reused[i].outcome->knots;
    const auto& want = fresh[i].outcome->knots;
    ASSERT_EQ(got.size(), 121u);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].epoch, want[k].epoch);
      EXPECT_EQ(got[k].position.to_eigen(), want[k].position.to_eigen());
      EXPECT_EQ(got[k].velocity->to_eigen(), want[k].velocity->to_eigen());
    }
  }
}

// A batch's arcs come from regions of several megabytes, each arc apart from every other (what is
// streamed into one never lands in another), and a failed satellite's buffer serves the next arc.
TEST(ArcBuffers, CarvesEveryArcApartFromSharedRegions) {
  constexpr std::size_t STATES = 1441;  // 69,168 bytes: an arc's end is not a line's
  constexpr std::size_t ARCS = 300;     // three regions, the last partly filled
  nv::sgp4::ArcBuffers buffers({}, STATES, ARCS);
  std::vector<nv::EphemerisKnots> arcs;
  for (std::size_t a = 0; a < ARCS; ++a) {
    arcs.push_back(buffers.take());
    ASSERT_TRUE(arcs.back().in_region() && arcs.back().empty());
    ASSERT_EQ(arcs.back().capacity(), STATES);
    arcs.back().reset_on_grid(ModifiedJulianDate(60000, 0, TimeSystem::UTC), 60'000'000'000, nv::ReferenceFrame::TEME,
                              STATES);
    for (std::size_t k = 0; k < STATES; ++k) {
      const double v = static_cast<double>(a * STATES + k);
      arcs.back().stream_position_velocity(k, v, -v, v + 0.5, 1.0, 2.0, 3.0);
    }
  }
  nv::EphemerisKnots::stream_fence();
  for (std::size_t a = 0; a < ARCS; ++a)
    for (std::size_t k = 0; k < STATES; ++k) {
      const double v = static_cast<double>(a * STATES + k);
      ASSERT_EQ(arcs[a].position(k).x, v) << a << " " << k;
      ASSERT_EQ(arcs[a].position(k).z, v + 0.5) << a << " " << k;
      ASSERT_EQ(arcs[a].velocity(k)->z, 3.0) << a << " " << k;
    }
  // A failed satellite's buffer goes to the next arc rather than a new carving.
  buffers.give(std::move(arcs[7]));
  const nv::EphemerisKnots again = buffers.take();
  EXPECT_TRUE(again.in_region() && again.empty() && again.capacity() == STATES);
}

}  // namespace
