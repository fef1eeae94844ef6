// The scheduler on hand-made access windows: the placement primitives and their edges, the
// hard-band search, the greedy order, the task a rebuilt look keeps, cadence lowering and its
// budget, the annealing seeds, branch and bound against a brute force over commitment orders,
// and local search with and without the skipping of hopeless trials.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <compare>
#include <limits>
#include <numbers>
#include <numeric>
#include <random>

#include "scheduling/cadence.hpp"
#include "scheduling/feasibility.hpp"
#include "scheduling/greedy.hpp"
#include "scheduling/local_search.hpp"
#include "scheduling/optimizers.hpp"
#include "scheduling/scheduling_run.hpp"
#include "test_hooks.hpp"

namespace {

using namespace nv;

// Builds small networks and access windows by hand, runs the scheduler or one of its stages on
// them, and compares looks as sensor, target, start and end in seconds from this epoch. Simple
// cases have answers worked out on paper; random ones compare two ways of computing the same
// schedule, such as a fast path against a plain one or a pass against a reference written here.
// The random generators have fixed seeds, so the order of draws is part of each test. Some tests
// flip process-wide hooks and must put them back before returning, or later tests would run in the
// wrong mode.
const ModifiedJulianDate T0(60000, 0, TimeSystem::UTC);

ModifiedJulianDate at(double seconds) { return T0.add_span(TimeSpan::from_seconds(seconds)); }
// Inverse of at(), used to turn epochs back into plain numbers for comparison.
double seconds_of(const ModifiedJulianDate& epoch) { return (epoch - T0).in_seconds(); }

// A satellite with an id and nothing else: access comes from the scenario's windows, so no orbit
// is needed.
SharedSatellite target(const std::string& id) {
  Satellite s;
  s.id = id;
  return std::make_shared<const Satellite>(std::move(s));
}

// Without steering constraints, consecutive looks may touch; with them, a gap is charged between
// looks.
Sensor sensor(const std::string& id, std::optional<SensorSteeringConstraints> steering = std::nullopt) {
  Sensor s;
  s.id = id;
  s.steering_constraints = steering;
  return s;
}

// One station per sensor; windows per (sensor, target) in seconds from T0.
struct Scenario {
  // Sensors stand in the network in the order they were added, and the tests rely on that order
  // when they index sensors or break ties.
  SensorNetwork network;
  std::vector<AccessFillEntry> entries;
  // Seconds from T0 to the end of the schedule. Tests that shorten it do so before calling run()
  // or context().
  double horizon = 86400.0;

  void add_sensor(Sensor s) {
    GroundStation station;
    station.add_sensor(std::move(s));
    network.add_ground_station(std::move(station));
  }
  // Appends a new entry on each call, so call it once per sensor and target with all the spans
  // together. A direction, when given, belongs to the entry as a whole and is stored with a
  // nominal range of 1000; without one, the entry carries no line of sight.
  void windows(const std::string& sensor_id, const std::string& target_id, std::vector<std::pair<double, double>> spans,
               std::optional<Eigen::Vector3d> direction = {}) {
    AccessFillEntry entry;
    entry.sensor_id = sensor_id;
    entry.target_id = target_id;
    for (auto [a, b] : spans) entry.windows.push_back(SensorAccess{sensor_id, target_id, at(a), at(b)});
    if (direction) entry.first_window_line_of_sight = LineOfSight{1000.0, *direction};
    entries.push_back(std::move(entry));
  }
  // Works on a copy of the entries, so windows added to the scenario later reach later runs but
  // not a context already made.
  SensorSchedulingContext context() const {
    SensorSchedulingContext c;
    c.access_fill = entries;
    c.start = T0;
    c.end = at(horizon);
    c.sensor_ids = network_sensor_ids(network);
    return c;
  }
  // A refused run is recorded as a test failure and gives an empty schedule, so the caller's own
  // size checks fail cleanly instead of reading a missing value.
  SensorSchedule run(const std::vector<SensorTaskRequest>& requests, const SensorSchedulingOptions& options) const {
    const SensorSchedulingContext c = context();
    auto result = run_sensor_scheduling(network, c, requests, options);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().to_string());
    return result ? std::move(*result) : SensorSchedule{};
  }
};

// Defaults to one Sample on any sensor with weight 1. The tests use priority 1 for hard tasks and
// larger numbers for soft ones.
SensorTaskRequest request(SharedSatellite satellite, std::uint32_t priority,
                          std::vector<SensorTaskType> types = {SensorTaskType::sample()},
                          std::optional<std::vector<std::string>> allowed = std::nullopt, double weight = 1.0) {
  SensorTaskRequest r;
  r.satellite = std::move(satellite);
  r.priority = priority;
  r.task_types = std::move(types);
  r.allowed_sensors = std::move(allowed);
  r.effect_weight = weight;
  return r;
}

// By default neither local search nor another optimizer runs, so a test sees plain greedy unless
// it asks for more.
SensorSchedulingOptions options(std::uint32_t passes = 0, SensorOptimizer optimizer = SensorOptimizer::Greedy) {
  SensorSchedulingOptions o;
  o.local_search_pass_cap = passes;
  o.optimizer = optimizer;
  return o;
}

// Up to three windows, drawn from `u` (the first opening before `opening`, each `length` plus up
// to `spread` long within `horizon`, the next after `gap` plus up to `gap_spread`, none opening
// at or after `last_opening`).
template <class Uniform>
std::vector<std::pair<double, double>> random_spans(Uniform&& u, double opening, double length, double spread,
                                                    double gap, double gap_spread, double last_opening,
                                                    double horizon) {
  // Windows come out in time order and never overlap, since each opens at least `gap` after the
  // last one closed. The number of draws from `u` depends on the values drawn, so a change here
  // shifts every later random value in the caller.
  std::vector<std::pair<double, double>> spans;
  double a = u() * opening;
  // With `u` in [0, 1) the count is 1, 2 or 3: a draw of 0.7 gives 1 + 2 = 3.
  for (int w = 1 + static_cast<int>(u() * 3); w > 0 && a < last_opening; --w) {
    // The cut at the horizon can leave a window shorter than `length`. With a last opening of 390
    // and a horizon of 400, more than 10 s still remain, enough for a Sample.
    const double b = std::min(a + length + u() * spread, horizon);
    spans.emplace_back(a, b);
    a = b + gap + u() * gap_spread;
  }
  return spans;
}

// Keeps the order of the schedule, so two equal results mean the same looks in the same sequence.
// Task type and provenance are left out.
std::vector<std::tuple<std::string, std::string, double, double>> looks_of(const SensorSchedule& schedule) {
  std::vector<std::tuple<std::string, std::string, double, double>> looks;
  for (const auto& look : schedule.scheduled_tasks)
    looks.emplace_back(look.sensor.id, look.task.target->id, seconds_of(look.start), seconds_of(look.end));
  return looks;
}

// Compares all 144 ordered pairs of twelve values. Plain `<` would find NaN unordered and the two
// zeros equal; the key must instead put negative NaN lowest, -0.0 just below 0.0 and positive NaN
// highest, so that sorting by it is always well defined.
TEST(SchedulerPrimitives, TotalOrderKeyAgreesWithIeeeTotalOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> values{-nan, -inf, -1e300, -1.0, -5e-324, -0.0, 0.0, 5e-324, 1.0, 2.5, inf, nan};
  for (double a : values) {
    for (double b : values) {
      const auto expected = std::strong_order(a, b);
      const auto got = total_order_key(a) <=> total_order_key(b);
      EXPECT_EQ(got, expected) << a << " vs " << b;
    }
  }
}

// Each failure has its own rank, so the checks on rank tell which test rejected the look. A Dwell
// of zero length is accepted and one of -1 s is refused.
TEST(SchedulerPrimitives, LookDurationsAndReasons) {
  const Satellite plain;
  Sensor s = sensor("s");
  EXPECT_EQ(*look_duration(SensorTaskType::sample(), plain, s, 0.0), (TimeSpan{0, 10'000'000'000}));
  // A time search lasts twice its given span, here 2 x 30 s.
  EXPECT_EQ(*look_duration(SensorTaskType::time_search(TimeSpan::from_seconds(30)), plain, s, 0.0),
            TimeSpan::from_seconds(60));
  EXPECT_EQ(*look_duration(SensorTaskType::dwell(TimeSpan{}), plain, s, 0.0), TimeSpan{});
  EXPECT_EQ(look_duration(SensorTaskType::dwell(TimeSpan::from_seconds(-1)), plain, s, 0.0).error().text(),
            "Dwell duration must be non-negative");
  EXPECT_EQ(look_duration(SensorTaskType::grid_search(), plain, s, 0.0).error().rank(), 4);
  EXPECT_EQ(look_duration(SensorTaskType::resolve(1.0), plain, s, 1000.0).error().rank(), 5);
  s.angular_resolution = 0.001;  // 1 km at 1000 km subtends exactly 0.001 rad
  EXPECT_EQ(*look_duration(SensorTaskType::resolve(1.0), plain, s, 1000.0), (TimeSpan{0, 5'000'000'000}));
  // Slightly coarser than the 0.001 rad needed, so the look changes from allowed to refused; the
  // limit itself was allowed just above.
  s.angular_resolution = 0.0011;
  EXPECT_EQ(look_duration(SensorTaskType::resolve(1.0), plain, s, 1000.0).error().rank(), 6);
  // The rank can also be found from the reason's text alone.
  EXPECT_EQ(reason_rank("no feasible access window"), 2);
}

TEST(SchedulerPrimitives, SlotSearchEdges) {
  TaskSensorCandidate c;
  c.look_duration = TimeSpan::from_seconds(10);
  // The first window is exactly as long as the look, which makes its end a boundary case.
  const std::vector<SensorAccess> windows{{"s", "t", at(0), at(10)}, {"s", "t", at(100), at(200)}};
  c.windows = windows;
  const std::optional<SensorSteeringConstraints> none;
  // A look ending exactly at the window end fits.
  EXPECT_EQ(seconds_of(find_slot(c, {}, none, 0.0, ConflictProbe::Indexed)->start), 0.0);
  // One nanosecond longer moves to the next window.
  c.look_duration = TimeSpan{0, 10'000'000'001};
  EXPECT_EQ(seconds_of(find_slot(c, {}, none, 0.0, ConflictProbe::Indexed)->start), 100.0);
  c.look_duration = TimeSpan::from_seconds(10);
  // After a reservation ending at t the next look starts at t + gap; touching is allowed.
  BusyList busy;
  reserve_busy_interval(busy, at(100), at(130), TimeSpan{}, std::nullopt);
  // At a slew angle of zero the rate adds no time, so the gap is the other two numbers, 2 + 3 = 5
  // s. That explains 135 instead of 130 below.
  const auto steering = SensorSteeringConstraints::create(1.0, 2.0, 3.0);
  // Both probes must give the same slot, since one is used as the reference for the other.
  for (auto probe : {ConflictProbe::Indexed, ConflictProbe::Scanning}) {
    c.earliest_start = at(50);
    EXPECT_EQ(seconds_of(find_slot(c, busy, none, 0.0, probe)->start), 130.0);
    EXPECT_EQ(seconds_of(find_slot(c, busy, *steering, 0.0, probe)->start), 135.0);
  }
  // An earliest start after every window end: no window at all.
  c.earliest_start = at(500);
  // The reason is the lack of a window, not of a free slot: the last window closes at 200 s,
  // before the look may start.
  EXPECT_EQ(find_slot(c, busy, none, 0.0, ConflictProbe::Indexed).error().code, ReasonCode::NoAccessWindow);
  // Release of an absent interval changes nothing; of a present one removes it.
  release_busy_interval(busy, at(1), at(2));
  EXPECT_EQ(busy.size(), 1u);
  release_busy_interval(busy, at(100), at(130));
  EXPECT_TRUE(busy.empty());
  // Equal block starts: the later insertion goes first.
  reserve_busy_interval(busy, at(10), at(20), TimeSpan{}, std::nullopt);
  reserve_busy_interval(busy, at(10), at(30), TimeSpan{}, std::nullopt);
  EXPECT_EQ(seconds_of(busy.front().end), 30.0);
}

// The compact bounds the greedy probes must answer exactly as the interval list they shadow:
// equal block starts (the run walked back), day boundaries on both sides of day zero, and equal
// days and nanoseconds in different time systems (ordered by the system, as the epochs are).
TEST(SchedulerPrimitives, CompactBoundsProbeAsTheList) {
  std::mt19937_64 rng(11);
  const std::vector<TimeSystem> systems{TimeSystem::UTC, TimeSystem::TAI, TimeSystem::TT};
  // Around day 60000, day 0 and day -1, offsets of up to 40 hours either way carry across several
  // day boundaries.
  for (const std::int64_t base_day : {std::int64_t{60000}, std::int64_t{0}, std::int64_t{-1}}) {
    const auto epoch = [&](std::int64_t ns, std::size_t system) {
      return ModifiedJulianDate(base_day, ns, systems[system]);
    };
    BusyList list;
    BusyBounds bounds;
    std::uniform_int_distribution<std::int64_t> grid(-40, 40);  // around the day boundary, 1 h steps
    std::uniform_int_distribution<std::size_t> system(0, 2);
    for (int k = 0; k < 300; ++k) {
      const std::int64_t start = grid(rng) * 3'600'000'000'000;
      const std::size_t sys = system(rng);
      const ModifiedJulianDate block_start = epoch(start, sys);
      // The factor runs from 1 to 81, so a block is never empty: it lasts from 10 minutes to 13.5
      // hours, in the same time system as its start.
      const ModifiedJulianDate end = epoch(start + (grid(rng) + 41) * 600'000'000'000, sys);
      std::optional<Eigen::Vector3d> direction;
      // Every fifth interval has no direction. In the others z is fixed at 41, so the vector is
      // never zero and can be normalized.
      if (k % 5 != 0) direction = Eigen::Vector3d(grid(rng), grid(rng), 41.0).normalized();
      insert_busy_interval(list, BusyInterval{direction, block_start, end});
      bounds.insert(block_start, end, direction);
      ASSERT_EQ(bounds.ends.size(), list.size());
      const Eigen::Vector3d toward = Eigen::Vector3d(1.0, 2.0, 3.0).normalized();
      // Checked after every insertion and for exact equality, because the compact form must
      // remember which look ends last however the insertions are ordered.
      ASSERT_EQ(bounds.slew_angle_from_last(toward), slew_angle_from_last(list, toward)) << k;
      for (int probe = 0; probe < 20; ++probe) {
        // Up to 40 ns are added to a whole hour, so probes fall exactly on block edges at times
        // and otherwise just beside them.
        const std::int64_t a = grid(rng) * 3'600'000'000'000 + grid(rng);
        const ModifiedJulianDate probe_start = epoch(a, system(rng));
        // Start and end draw their time systems separately, so one probe may span two systems.
        const ModifiedJulianDate probe_end = epoch(a + (grid(rng) + 41) * 900'000'000'000, system(rng));
        const auto expected = find_conflict(list, probe_start, probe_end, ConflictProbe::Indexed);
        ASSERT_EQ(find_conflict(bounds, probe_start, probe_end), expected) << base_day << " " << k << " " << probe;
        // From any earlier probe's position, stale or not.
        std::size_t from = std::uniform_int_distribution<std::size_t>(0, list.size() + 1)(rng);
        ASSERT_EQ(find_conflict(bounds, probe_start, probe_end, from), expected) << base_day << " " << k;
        // On return the hint holds the number of blocks that start before the probe's end,
        // whatever it held on entry.
        EXPECT_EQ(from, static_cast<std::size_t>(std::lower_bound(bounds.block_starts.begin(),
                                                                  bounds.block_starts.end(), BusyKey::of(probe_end)) -
                                                 bounds.block_starts.begin()));
      }
    }
    for (std::size_t k = 0; k < list.size(); ++k) {
      ASSERT_EQ(bounds.block_starts[k], BusyKey::of(list[k].block_start));
      ASSERT_EQ(bounds.ends[k], list[k].end);
    }
    TaskSensorCandidate c;
    c.look_duration = TimeSpan::from_seconds(600);
    const std::vector<SensorAccess> windows{{"s", "t", epoch(-150'000'000'000'000, 0), epoch(150'000'000'000'000, 0)}};
    c.windows = windows;
    for (const std::int64_t gap_s : {0, 5, 3600}) {
      const auto compact = find_slot_with_gap(c, bounds, TimeSpan::from_seconds(static_cast<double>(gap_s)));
      const auto full =
          find_slot_with_gap(c, list, TimeSpan::from_seconds(static_cast<double>(gap_s)), ConflictProbe::Indexed);
      // Both forms must agree that a slot exists before their starts can be compared.
      ASSERT_EQ(compact.has_value(), full.has_value());
      if (compact) EXPECT_EQ(compact->start, full->start);
    }
  }
}

// A search bounded by the best start so far agrees with the full search wherever that one finds
// an earlier slot, and never claims one that is not earlier: windows in and out of order,
// floors, a busy list in the way.
TEST(SchedulerPrimitives, BoundedSlotSearchAgreesWithTheFullSearch) {
  std::mt19937_64 rng(5);
  std::uniform_int_distribution<int> second(0, 2000);
  for (int instance = 0; instance < 400; ++instance) {
    BusyList list;
    BusyBounds bounds;
    for (int k = 0; k < 8; ++k) {
      const double a = second(rng);
      const ModifiedJulianDate block_start = at(a);
      // Blocks last 20 to 79 s and may overlap each other.
      const ModifiedJulianDate end = at(a + 20 + second(rng) % 60);
      insert_busy_interval(list, BusyInterval{std::nullopt, block_start, end});
      bounds.insert(block_start, end, std::nullopt);
    }
    std::vector<SensorAccess> windows;
    for (int k = 0; k < 4; ++k) {
      const double a = second(rng);
      // Windows last 15 to 214 s, so the 10 s look fits in each of them until blocks or the floor
      // get in the way.
      windows.push_back(SensorAccess{"s", "t", at(a), at(a + 15 + second(rng) % 200)});
    }
    // Odd instances keep their random order, which catches a search that stops at the first late
    // window as though all later ones were later still.
    if (instance % 2 == 0)
      std::sort(windows.begin(), windows.end(),
                [](const SensorAccess& x, const SensorAccess& y) { return x.start_epoch < y.start_epoch; });
    TaskSensorCandidate c;
    c.look_duration = TimeSpan::from_seconds(10);
    c.windows = windows;
    if (instance % 3 == 0) c.earliest_start = at(second(rng));
    const TimeSpan gap = TimeSpan::from_seconds(instance % 4);
    const auto full = find_slot_with_gap(c, list, gap, ConflictProbe::Indexed);
    // Stands for the best start found so far on other sensors; a slot at or after it is of no use
    // to the caller.
    const ModifiedJulianDate before = at(second(rng));
    const auto bounded = find_slot_with_gap(c, bounds, gap, &before);
    // Only this case needs the same answer. When the full search finds nothing earlier than the
    // bound, the bounded one may return nothing or a slot that is not earlier.
    if (full && full->start < before) {
      ASSERT_TRUE(bounded.has_value()) << instance;
      EXPECT_EQ(bounded->start, full->start) << instance;
    } else if (bounded) {
      EXPECT_FALSE(bounded->start < before) << instance;
    }
  }
}

TEST(GreedyScheduler, HardBandBranchesOnTheMostUrgentTask) {
  Scenario s;
  s.add_sensor(sensor("a"));
  s.windows("a", "x", {{0, 100}});
  s.windows("a", "y", {{0, 10}});
  // Target x is asked for first but has 100 s to choose from, while y has only 0 to 10. Giving x
  // the first slot would shut y out, so y must be placed first and x follows at 10.
  const auto schedule = s.run({request(target("x"), 1), request(target("y"), 1)}, options());
  ASSERT_EQ(schedule.scheduled_tasks.size(), 2u);
  EXPECT_EQ(looks_of(schedule)[0], std::make_tuple(std::string("a"), std::string("y"), 0.0, 10.0));
  EXPECT_EQ(looks_of(schedule)[1], std::make_tuple(std::string("a"), std::string("x"), 10.0, 20.0));
}

// Tight hard bands on sensors that slew (at a finite rate, in no time, or not at all), with
// several windows per pair: the search that searches again only the cells a placement can change
// places exactly what searching every cell again places.
TEST(GreedyScheduler, NarrowRefreshOfTheHardBandSearchEqualsAFullRecheck) {
  std::mt19937_64 rng(404);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  int partial = 0;
  for (int instance = 0; instance < 60; ++instance) {
    Scenario s;
    // One to nine sensors, so the search is tested on narrow and wide tables.
    const std::size_t sensors = 1 + instance % 9;
    for (std::size_t j = 0; j < sensors; ++j) {
      std::optional<SensorSteeringConstraints> steering;
      // Three kinds of gap: a slew at 0.01 to 0.21 rad/s plus 1.5 s, a constant 3 s because the
      // rate is infinite, and none for every third sensor.
      if (j % 3 == 0) steering = *SensorSteeringConstraints::create(0.01 + 0.2 * u(rng), 0.5, 1.0);
      if (j % 3 == 1) steering = *SensorSteeringConstraints::create(std::numeric_limits<double>::infinity(), 0.0, 3.0);
      s.add_sensor(sensor("s" + std::to_string(j), steering));
    }
    s.horizon = 400.0;
    std::vector<SensorTaskRequest> requests;
    const std::size_t targets = 8 + static_cast<std::size_t>(u(rng) * 30.0);
    for (std::size_t t = 0; t < targets; ++t) {
      const std::string id = "t" + std::to_string(t);
      for (std::size_t j = 0; j < sensors; ++j) {
        // About a third of the pairs get no access, so tasks differ in how many sensors can serve
        // them.
        if (u(rng) < 0.35) continue;
        const auto spans = random_spans([&] { return u(rng); }, 150.0, 12.0, 40.0, 5.0, 80.0, 390.0, 400.0);
        Eigen::Vector3d direction(u(rng) - 0.5, u(rng) - 0.5, u(rng) - 0.5);
        s.windows("s" + std::to_string(j), id, spans, direction.normalized());
      }
      std::vector<SensorTaskType> types{SensorTaskType::sample()};
      if (t % 3 == 1) types = {SensorTaskType::dwell(TimeSpan::from_seconds(4.0 + 25.0 * u(rng)))};
      // Every fifth task has priority 3 and is soft; the rest compete in the hard band.
      requests.push_back(request(target(id), t % 5 == 4 ? 3 : 1, types));
    }
    const auto narrow = s.run(requests, options(0));
    // The hook is global. It goes back to true right after the full run, so that the next instance
    // starts with the narrow refresh again.
    nv::testing::set_hard_band_narrow_refresh_for_testing(false);
    const auto full = s.run(requests, options(0));
    nv::testing::set_hard_band_narrow_refresh_for_testing(true);
    EXPECT_EQ(looks_of(narrow), looks_of(full)) << "instance " << instance;
    ASSERT_EQ(narrow.unscheduled_tasks.size(), full.unscheduled_tasks.size()) << "instance " << instance;
    // Reasons are compared as well as looks, because a search that skips cells could place the
    // same tasks and still explain the others differently.
    for (std::size_t k = 0; k < narrow.unscheduled_tasks.size(); ++k)
      EXPECT_EQ(narrow.unscheduled_tasks[k].reason, full.unscheduled_tasks[k].reason) << "instance " << instance;
    EXPECT_EQ(narrow.searches_cut_short, full.searches_cut_short) << "instance " << instance;
    // Counts instances with something left over, which guards against random data so easy that
    // both searches would agree trivially.
    partial += narrow.unscheduled_tasks.empty() ? 0 : 1;
  }
  // Most instances are too tight to place every hard task, so the search backtracks.
  EXPECT_GE(partial, 20);
}

// Forty hard Samples that all want the first 100 s of three sensors: thirty fit, and the search
// for a complete assignment spends its node budget on the ways of sharing the sensors before the
// urgency-order placement takes over, which the schedule says.
TEST(GreedyScheduler, AHardBandPastItsNodeBudgetIsPlacedByUrgencyAndSaysSo) {
  // Each sensor holds ten 10 s looks in its 100 s, so three hold thirty. All forty tasks are
  // alike, which leaves very many equivalent partial assignments to go through.
  Scenario s;
  for (const char* id : {"a", "b", "c"}) s.add_sensor(sensor(id));
  std::vector<SensorTaskRequest> requests;
  for (int t = 0; t < 40; ++t) {
    const std::string id = "t" + std::to_string(t);
    for (const char* sensor_id : {"a", "b", "c"}) s.windows(sensor_id, id, {{0.0, 100.0}});
    requests.push_back(request(target(id), 1));
  }
  const auto schedule = s.run(requests, options(0));
  EXPECT_EQ(schedule.scheduled_tasks.size(), 30u);
  ASSERT_EQ(schedule.searches_cut_short.size(), 1u);
  // The work limit is 10000000 plus 500 x 40 tasks x 3 sensors = 60000.
  EXPECT_EQ(schedule.searches_cut_short[0],
            "the exact hard-band search stopped at its budget of 100000 nodes and 10060000 work units (10000000 plus "
            "500 per hard task and sensor, at most 1000000000); the hard band was placed most urgent first");
  // The ten left out were never shown not to fit: the search stopped before it could tell.
  ASSERT_EQ(schedule.unscheduled_tasks.size(), 10u);
  // The wording must not claim that a task cannot fit, since the search gave up before proving it.
  for (const auto& left : schedule.unscheduled_tasks)
    EXPECT_EQ(left.reason,
              "the exact hard-band search stopped at its work budget before showing whether this task fits; the "
              "most-urgent-first placement that followed left it out");
  // Thirty fit at the first descent: nothing is cut short.
  requests.resize(30);
  const auto fitting = s.run(requests, options(0));
  EXPECT_EQ(fitting.scheduled_tasks.size(), 30u);
  EXPECT_TRUE(fitting.searches_cut_short.empty());
}

TEST(GreedyScheduler, SoftOrderReasonsAndRevisits) {
  Scenario s;
  s.add_sensor(sensor("a"));
  s.windows("a", "light", {{0, 10}});
  s.windows("a", "heavy", {{0, 10}});
  s.windows("a", "c", {{0, 10}});
  s.horizon = 30.0;
  // With a horizon of 30 s and a revisit of 10 s this becomes three occurrences, the later two not
  // before 10 s and 20 s.
  auto cadenced =
      request(target("c"), 5, {SensorTaskType::sample().with_revisit_interval(TimeSpan::from_seconds(10)).value()});
  const auto schedule =
      s.run({request(target("light"), 5, {SensorTaskType::sample()}, std::nullopt, 1.0),
             request(target("heavy"), 5, {SensorTaskType::sample()}, std::nullopt, 2.0),
             request(target("none"), 5, {SensorTaskType::sample()}, std::vector<std::string>{"zz"}), cadenced},
            options());
  // All the windows are the same ten seconds, so a single look fits, and the weight of 2.0 decides
  // who gets it.
  ASSERT_EQ(schedule.scheduled_tasks.size(), 1u);
  EXPECT_EQ(schedule.scheduled_tasks[0].task.target->id, "heavy");
  std::vector<std::string> reasons;
  for (const auto& entry : schedule.unscheduled_tasks) reasons.push_back(entry.task.target->id + ": " + entry.reason);
  // The first occurrence of c lost its slot to heavy, but the later two start when the window is
  // already closing or closed, so they carry the cadence reason instead.
  EXPECT_EQ(reasons, (std::vector<std::string>{
                         "light: " + std::string(reason_text(ReasonCode::NoSlot)),
                         "none: no sensor in the request allowlist is available in the network",
                         "c: " + std::string(reason_text(ReasonCode::NoSlot)),
                         "c: cadence revisit exceeds available sensor capacity",
                         "c: cadence revisit exceeds available sensor capacity",
                     }));
  // One report for each of light, heavy and none, and three for the occurrences of c.
  EXPECT_EQ(schedule.achieved_effects.size(), 6u);
  EXPECT_EQ(schedule.sensor_ids, std::vector<std::string>{"a"});
}

// Two soft Samples on one target, equal weight and priority, the first allowed only on sensor b:
// greedy puts the first on b and the second on a; local search then moves the second to make
// room. Each rebuilt look keeps its own task, so no look leaves its allowlist.
TEST(LocalSearch, RebuiltLooksKeepTheirOwnTasks) {
  Scenario s;
  s.add_sensor(sensor("a"));
  s.add_sensor(sensor("b"));
  s.windows("a", "t", {{0, 20}});
  s.windows("b", "t", {{0, 20}});
  s.windows("a", "u", {{0, 10}});
  const std::vector<SensorTaskRequest> requests{
      request(target("t"), 5, {SensorTaskType::sample()}, std::vector<std::string>{"b"}), request(target("t"), 5),
      request(target("u"), 5, {SensorTaskType::sample()}, std::nullopt, 0.5)};
  const auto greedy = s.run(requests, options(0));
  EXPECT_EQ(greedy.scheduled_tasks.size(), 2u);
  // Target u can only use sensor a from 0 to 10, where the second look at t stands. Moving that
  // look to start at 10 makes room for all three.
  const auto searched = s.run(requests, options(2));
  ASSERT_EQ(searched.scheduled_tasks.size(), 3u);
  for (const auto& look : searched.scheduled_tasks) {
    if (look.task.allowed_sensors) {
      // If a rebuilt look took the task of the other request for t, a look limited to b could turn
      // up on a, and this would fail.
      EXPECT_NE(std::find(look.task.allowed_sensors->begin(), look.task.allowed_sensors->end(), look.sensor.id),
                look.task.allowed_sensors->end());
    }
  }
  for (const auto& report : searched.achieved_effects) EXPECT_TRUE(report.satisfied);
}

TEST(Cadence, OccurrenceCountsTruncationAndBudget) {
  // Lowers one Sample with a revisit interval and returns the occurrences. The cutoff is the last
  // priority that counts as hard.
  const auto count = [](double horizon, double revisit, std::uint32_t cutoff = 1) {
    auto r = request(target("t"), 1,
                     {SensorTaskType::sample().with_revisit_interval(TimeSpan::from_seconds(revisit)).value()});
    return *expand_cadence(std::vector{r}, T0, at(horizon), cutoff);
  };
  EXPECT_EQ(count(3600, 1200).size(), 3u);
  // A started interval counts as a whole one: 3601 / 1200 rounds up to 4, while 3600 / 1200 is
  // exactly 3. An empty horizon still gives one occurrence.
  EXPECT_EQ(count(3601, 1200).size(), 4u);
  EXPECT_EQ(count(0, 1200).size(), 1u);
  // Only the first occurrence keeps its priority of 1. The third gets 4, one past the cutoff of 3,
  // so repeats cannot crowd out hard tasks, and it may not start before 2 x 1200 s.
  const auto thrice = count(3600, 1200, 3);
  EXPECT_FALSE(thrice[0].earliest_start.has_value());
  EXPECT_EQ(thrice[0].priority, 1u);
  EXPECT_EQ(seconds_of(*thrice[2].earliest_start), 2400.0);
  EXPECT_EQ(thrice[2].priority, 4u);
  // 200000 occurrences are asked for and 100000 are kept, with the flag set. A horizon that gives
  // exactly 100000 is complete and carries no flag.
  const auto capped = count(200000, 1);
  EXPECT_EQ(capped.size(), 100000u);
  EXPECT_TRUE(capped.back().cadence_truncated);
  EXPECT_FALSE(count(100000, 1).back().cadence_truncated);
  // 101 requests of 100 000 occurrences each pass the budget of lowered requests.
  std::vector<SensorTaskRequest> many(
      101,
      request(target("t"), 1, {SensorTaskType::sample().with_revisit_interval(TimeSpan::from_seconds(1)).value()}));
  // The product 101 x 100000 = 10100000 is over the budget, and the message must name it. The
  // whole expansion fails; no shortened list comes back.
  const auto refused = expand_cadence(many, T0, at(200000), 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), Error::Kind::InvalidArgument);
  EXPECT_NE(refused.error().to_string().find("10100000"), std::string::npos);
}

// Random instances on hand-made windows: several sensors, tasks with random windows.
Scenario random_scenario(std::mt19937_64& rng, std::size_t sensors, std::size_t targets,
                         std::vector<SensorTaskRequest>& requests, std::uint32_t hard_every = 0) {
  // Requests are appended to the caller's vector, which has to be empty at the start for indices
  // and targets to agree.
  Scenario s;
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (std::size_t j = 0; j < sensors; ++j) {
    std::optional<SensorSteeringConstraints> steering;
    // Odd sensors slew at 0.05 rad/s with 3 s on top, even ones need no gap.
    if (j % 2 == 1) steering = *SensorSteeringConstraints::create(0.05, 1.0, 2.0);
    s.add_sensor(sensor("s" + std::to_string(j), steering));
  }
  s.horizon = 600.0;
  for (std::size_t t = 0; t < targets; ++t) {
    const std::string id = "t" + std::to_string(t);
    for (std::size_t j = 0; j < sensors; ++j) {
      if (u(rng) < 0.4) continue;
      const double a = u(rng) * 500.0;
      // A window lasts 10 to 50 s and closes by 550 s, so a Sample always fits inside it and
      // inside the 600 s horizon.
      const double b = a + 10.0 + u(rng) * 40.0;
      Eigen::Vector3d direction(u(rng) - 0.5, u(rng) - 0.5, u(rng) - 0.5);
      s.windows("s" + std::to_string(j), id, {{a, b}}, direction.normalized());
    }
    // Testing hard_every for zero first avoids a modulo by zero and makes every task soft, with
    // priorities 2 to 4.
    const std::uint32_t priority = hard_every != 0 && t % hard_every == 0 ? 1 : 2 + static_cast<std::uint32_t>(t % 3);
    // Weights are 1, 2 or 3 only, so ties are common and the tie-breaking rules come into play. As
    // small whole numbers they also add up without rounding.
    requests.push_back(request(target(id), priority, {SensorTaskType::sample()}, std::nullopt,
                               1.0 + static_cast<double>(static_cast<int>(u(rng) * 3))));
  }
  return s;
}

// Pruning may only leave out trials that would fail anyway, so switching it off must give the same
// looks in the same order. Greedy is run as well, to show that the instances really make local
// search move something.
TEST(LocalSearch, SkippingHopelessTrialsGivesThePlainScansSchedule) {
  std::mt19937_64 rng(7);
  int moved = 0;
  for (int instance = 0; instance < 30; ++instance) {
    std::vector<SensorTaskRequest> requests;
    const Scenario s = random_scenario(rng, 2 + instance % 4, 14 + instance, requests, 5);
    const auto greedy = s.run(requests, options(0));
    // Off for the plain scan alone; the hook is process-wide and is turned on again before the
    // pruned run.
    nv::testing::set_local_search_pruning_for_testing(false);
    const auto plain = s.run(requests, options(3));
    nv::testing::set_local_search_pruning_for_testing(true);
    const auto pruned = s.run(requests, options(3));
    EXPECT_EQ(looks_of(plain), looks_of(pruned)) << "instance " << instance;
    // Insertions that needed a look moved: the greedy looks do not all stay where they were.
    const auto before = looks_of(greedy);
    const auto after = looks_of(pruned);
    // Growth in the number of looks is not enough, as a task could have gone into free space. Some
    // greedy look must also be missing from its old place.
    if (after.size() > before.size() && !std::all_of(before.begin(), before.end(), [&](const auto& look) {
          return std::find(after.begin(), after.end(), look) != after.end();
        }))
      ++moved;
  }
  // Without one such instance the comparison would never have tested a move.
  EXPECT_GT(moved, 0);
}

// Crowded instances where most unplaced tasks need one or two looks moved: every sensor slews
// (or steps by a constant gap, or has no steering at all), each pair of a target and a sensor has
// up to three windows with its own direction, and cadenced Samples and Dwells add earliest
// starts and longer looks. With `shared_ids`, two table sensors share one id (one timeline).
Scenario crowded_scenario(std::mt19937_64& rng, std::size_t sensors, std::size_t targets,
                          std::vector<SensorTaskRequest>& requests, bool shared_ids) {
  Scenario s;
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (std::size_t j = 0; j < sensors; ++j) {
    std::optional<SensorSteeringConstraints> steering;
    if (j % 3 == 0) steering = *SensorSteeringConstraints::create(0.02 + 0.1 * u(rng), 1.0, 2.0);
    if (j % 3 == 1) steering = *SensorSteeringConstraints::create(std::numeric_limits<double>::infinity(), 0.0, 4.0);
    // The last sensor reuses the id s0 but keeps its own steering values, so one timeline is
    // reached through two rows of the sensor table.
    const std::string id = shared_ids && j == sensors - 1 ? "s0" : "s" + std::to_string(j);
    s.add_sensor(sensor(id, steering));
  }
  s.horizon = 900.0;
  for (std::size_t t = 0; t < targets; ++t) {
    const std::string id = "t" + std::to_string(t);
    for (std::size_t j = 0; j < sensors; ++j) {
      // The windows already given to s0 serve both rows, so a second entry for the same pair is
      // not added.
      if (shared_ids && j == sensors - 1) continue;
      if (u(rng) < 0.3) continue;
      const auto spans = random_spans([&] { return u(rng); }, 300.0, 20.0, 100.0, 30.0, 200.0, 880.0, 900.0);
      Eigen::Vector3d direction(u(rng) - 0.5, u(rng) - 0.5, u(rng) - 0.5);
      s.windows("s" + std::to_string(j), id, spans, direction.normalized());
    }
    std::vector<SensorTaskType> types{SensorTaskType::sample()};
    // Over the 900 s horizon, a revisit of 300 s gives three occurrences, the later ones with a
    // floor on their start.
    if (t % 4 == 1) types = {SensorTaskType::sample().with_revisit_interval(TimeSpan::from_seconds(300)).value()};
    if (t % 4 == 2) types = {SensorTaskType::dwell(TimeSpan::from_seconds(5.0 + 20.0 * u(rng)))};
    // Every ninth task is hard. Local search leaves these out of its own insertions but may still
    // have to work around their looks.
    const std::uint32_t priority = t % 9 == 0 ? 1 : 2 + static_cast<std::uint32_t>(t % 3);
    requests.push_back(request(target(id), priority, types, std::nullopt, 1.0 + std::floor(u(rng) * 3.0)));
  }
  return s;
}

TEST(LocalSearch, SkippingTrialsThatCannotFitKeepsThePlainScansScheduleOnCrowdedInstances) {
  std::mt19937_64 rng(2026);
  int inserted = 0;
  int moved = 0;
  for (int instance = 0; instance < 60; ++instance) {
    std::vector<SensorTaskRequest> requests;
    // One instance in ten has two sensors with the same id.
    const bool shared = instance % 10 == 9;
    const Scenario s = crowded_scenario(rng, 2 + instance % 6, 30 + instance % 40, requests, shared);
    const auto greedy = s.run(requests, options(0));
    nv::testing::set_local_search_pruning_for_testing(false);
    const auto plain = s.run(requests, options(2));
    nv::testing::set_local_search_pruning_for_testing(true);
    const auto pruned = s.run(requests, options(2));
    ASSERT_EQ(looks_of(plain), looks_of(pruned)) << "instance " << instance;
    const auto before = looks_of(greedy);
    const auto after = looks_of(pruned);
    if (after.size() > before.size()) ++inserted;
    std::size_t kept = 0;
    // A look counts as kept only with the same sensor, target, start and end. The count cannot
    // exceed the greedy total, so the unsigned subtraction below cannot wrap.
    for (const auto& look : before) kept += std::find(after.begin(), after.end(), look) != after.end() ? 1 : 0;
    // More than one greedy look gone from its place: a pair was moved, or single moves repeated.
    if (before.size() - kept >= 2) ++moved;
  }
  // Floors on both counts keep the test meaningful if the random instances are ever changed.
  EXPECT_GE(inserted, 30);
  EXPECT_GE(moved, 10);
}

// Local search written out step by step on plain busy lists (every list copied per trial, each
// look charged by scanning for the latest-ending interval): the reference the pass's own lists,
// caches and skipped trials must reproduce, placement by placement.
struct ReferenceLocalSearch {
  // Input and sensor table are only read. The working schedule is the caller's and is changed in
  // place, so a comparison needs its own copy.
  const SolveInput& input;
  const std::vector<NetworkSensor>& sensors;
  WorkingSchedule& ws;

  // Worked out afresh on every call, one candidate per row of the sensor table, with no caching
  // that could go stale.
  std::vector<TaskSensorCandidate> candidates(std::size_t task) const {
    return task_candidates(input, sensors, *ws.tasks[task].task);
  }
  // Earliest slot for a task over all sensors, or nothing. Sensors are tried in table order and
  // only a strictly earlier start replaces the best, so ties stay with the first sensor.
  std::optional<Placement> earliest(std::size_t task, const std::vector<BusyList>& lists) const {
    const auto cands = candidates(task);
    std::optional<Placement> best;
    for (std::size_t j = 0; j < sensors.size(); ++j) {
      if (!cands[j].eligible || !cands[j].look_duration) continue;
      // Lists are found by slot and not by row, so two rows with the same id look at the same
      // timeline.
      const BusyList& list = lists[sensors[j].slot];
      const BusyInterval* latest = latest_ending_interval(list);
      // The slew is measured from the look that ends last on the timeline, even when the slot
      // found lies before it. An empty timeline gives an angle of zero.
      const double angle = latest ? angle_between(latest->look_direction, cands[j].look_direction) : 0.0;
      const auto slot =
          find_slot(cands[j], list, sensors[j].sensor->steering_constraints, angle, ConflictProbe::Scanning);
      if (slot && (!best || slot->start < best->start)) best = Placement{task, j, slot->start, slot->end};
    }
    return best;
  }
  void add(std::vector<BusyList>& lists, const Placement& p) const {
    commit_look(lists[sensors[p.sensor].slot], *sensors[p.sensor].sensor, candidates(p.task)[p.sensor].look_direction,
                p.start, p.end);
  }
  std::vector<std::size_t> by_start() const {
    // Placements are visited by start time. The stable sort keeps equal starts in placement order,
    // so the rebuilt lists are the same on every run.
    std::vector<std::size_t> order(ws.placements.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return ws.placements[a].start < ws.placements[b].start; });
    return order;
  }
  void rebuild(std::vector<BusyList>& lists, std::size_t sensor, std::size_t a, std::size_t b) const {
    // Clears one timeline and commits its looks again without placements a and b. Passing the same
    // index twice leaves out one look.
    lists[sensors[sensor].slot].clear();
    for (std::size_t p : by_start())
      if (ws.placements[p].sensor == sensor && p != a && p != b) add(lists, ws.placements[p]);
  }
  // The task must still be in the unplaced list, because its entry there is erased without a
  // check.
  void insert(std::size_t t, const Placement& slot) {
    ws.placements.push_back(slot);
    ws.unplaced.erase(std::find(ws.unplaced.begin(), ws.unplaced.end(), t));
  }
  // Tries to place one task in three stages: into free space, by moving one look, then by moving
  // two. The schedule changes only once a whole trial has succeeded, so a failed trial has nothing
  // to undo.
  bool candidate(std::size_t t) {
    std::vector<BusyList> base(sensors.size());
    for (std::size_t p : by_start()) add(base, ws.placements[p]);
    if (const auto direct = earliest(t, base)) return insert(t, *direct), true;
    const std::size_t count = ws.placements.size();
    for (std::size_t i = 0; i < count; ++i) {
      std::vector<BusyList> trial = base;
      rebuild(trial, ws.placements[i].sensor, i, i);
      const auto slot_t = earliest(t, trial);
      if (!slot_t) continue;
      // The new task takes its slot first, so the displaced look has to find a place around it. In
      // the other order that look would simply go back to where it was.
      add(trial, *slot_t);
      if (const auto moved = earliest(ws.placements[i].task, trial))
        return ws.placements[i] = *moved, insert(t, *slot_t), true;
    }
    // Pairs come last and with i before j, so the first success is fixed by placement order. Each
    // pair tries a single order of return: i, then j.
    for (std::size_t i = 0; i < count; ++i) {
      for (std::size_t j = i + 1; j < count; ++j) {
        std::vector<BusyList> trial = base;
        rebuild(trial, ws.placements[i].sensor, i, j);
        // When both looks are on one sensor, the first rebuild has already left out both.
        if (ws.placements[j].sensor != ws.placements[i].sensor) rebuild(trial, ws.placements[j].sensor, i, j);
        const auto slot_t = earliest(t, trial);
        if (!slot_t) continue;
        add(trial, *slot_t);
        const auto moved_i = earliest(ws.placements[i].task, trial);
        if (!moved_i) continue;
        // The second look is searched with the first already back in place, because that one may
        // now end last and change the slew gap.
        add(trial, *moved_i);
        const auto moved_j = earliest(ws.placements[j].task, trial);
        if (!moved_j) continue;
        ws.placements[i] = *moved_i;
        ws.placements[j] = *moved_j;
        return insert(t, *slot_t), true;
      }
    }
    return false;
  }
  bool pass() {
    // Inserting a task edits the unplaced list, so the pass walks a copy. Hard tasks, and tasks
    // that no sensor can see, are left alone.
    std::vector<std::size_t> snapshot;
    for (std::size_t t : ws.unplaced)
      if (ws.tasks[t].priority > ws.hard_band_cutoff && ws.has_access[t] != 0) snapshot.push_back(t);
    bool inserted = false;
    // The call stands before the `||` on purpose: with the operands swapped, one success would
    // skip every later task.
    for (std::size_t t : snapshot) inserted = candidate(t) || inserted;
    return inserted;
  }
};

// Local search shares one work budget over its passes: a budget it does not reach leaves the
// schedule as it was, one it reaches keeps the moves made so far (never below greedy) and says
// so in the schedule.
TEST(LocalSearch, AWorkBudgetStopsThePassesAndTheScheduleSaysSo) {
  std::mt19937_64 rng(31);
  int stopped = 0;
  for (int instance = 0; instance < 12; ++instance) {
    std::vector<SensorTaskRequest> requests;
    const Scenario s = crowded_scenario(rng, 3 + instance % 3, 40 + instance, requests, false);
    const auto greedy = s.run(requests, options(0));
    const auto searched = s.run(requests, options(3));
    // The default budget must be enough for these instances, or the comparisons below would start
    // from a search already cut short.
    EXPECT_TRUE(searched.searches_cut_short.empty()) << "instance " << instance;
    nv::testing::set_local_search_work_limit_for_testing(1'000'000'000);
    EXPECT_EQ(looks_of(s.run(requests, options(3))), looks_of(searched)) << "instance " << instance;
    // 200 units run out within the first pass on most of these instances.
    nv::testing::set_local_search_work_limit_for_testing(200);
    const auto cut = s.run(requests, options(3));
    // Zero brings the default limit back, on which the next instance depends.
    nv::testing::set_local_search_work_limit_for_testing(0);
    // Each finished move adds a look and loses none, so a search stopped early lies between greedy
    // and the full result.
    EXPECT_GE(cut.scheduled_tasks.size(), greedy.scheduled_tasks.size()) << "instance " << instance;
    EXPECT_LE(cut.scheduled_tasks.size(), searched.scheduled_tasks.size()) << "instance " << instance;
    EXPECT_EQ(cut.scheduled_tasks.size() + cut.unscheduled_tasks.size(),
              greedy.scheduled_tasks.size() + greedy.unscheduled_tasks.size());
    // A search that finishes within 200 units reports nothing, and is not counted.
    if (cut.searches_cut_short.empty()) continue;
    ++stopped;
    ASSERT_EQ(cut.searches_cut_short.size(), 1u);
    EXPECT_TRUE(
        cut.searches_cut_short[0].starts_with("local search stopped in pass 1 at its work budget of 200 "
                                              "units (20000000 plus 64 per task and sensor); "))
        << cut.searches_cut_short[0];
  }
  EXPECT_GE(stopped, 8);
}

TEST(LocalSearch, PassesEqualAStepByStepReferenceOnCrowdedInstances) {
  std::mt19937_64 rng(99);
  int changed = 0;
  for (int instance = 0; instance < 30; ++instance) {
    std::vector<SensorTaskRequest> requests;
    const Scenario s = crowded_scenario(rng, 2 + instance % 4, 24 + instance % 16, requests, instance % 8 == 7);
    // Named and kept for the whole instance, because the input stores pointers to its access
    // entries.
    const SensorSchedulingContext context = s.context();
    SolveInput input;
    input.requests = *expand_cadence(requests, context.start, context.end, 1);
    input.options = options(2);
    input.network = &s.network;
    for (const auto& entry : context.access_fill) {
      const auto a = input.intern(entry.sensor_id);
      const auto b = input.intern(entry.target_id);
      // The key packs the sensor's number into the high 32 bits and the target's into the low 32.
      // Both come from the same intern table.
      input.pairs[(static_cast<std::uint64_t>(a) << 32) | b] = &entry;
    }
    std::vector<ExpandedTask> tasks;
    for (std::size_t r = 0; r < input.requests.size(); ++r) {
      const auto expanded = input.requests[r].expand();
      for (std::size_t k = 0; k < expanded.size(); ++k) tasks.push_back(ExpandedTask{expanded[k], r, k});
    }
    const GreedyResult greedy = greedy_schedule(input, tasks);
    const std::vector<NetworkSensor> sensors = collect_network_sensors(s.network);
    WorkingSchedule ws;
    ws.sensors = sensors;
    const auto order = task_table_order(tasks, 1);
    // Greedy names tasks by their position in `tasks`, while the working schedule uses rows of the
    // sorted table. row_of turns the first into the second.
    std::vector<std::size_t> row_of(tasks.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
      const ExpandedTask& t = tasks[order[k]];
      row_of[order[k]] = k;
      // Each working task points into `tasks`, so that vector must not grow from here on.
      ws.tasks.push_back(
          WorkingTask{&t.task, t.task.effect_weight, t.request_index, t.index_in_request, t.task.priority});
    }
    std::vector<std::uint8_t> placed(tasks.size(), 0);
    for (std::size_t k = 0; k < greedy.schedule.scheduled_tasks.size(); ++k) {
      const auto& look = greedy.schedule.scheduled_tasks[k];
      // Finds the first row with the look's id, so with a shared id every look is booked on the
      // first of the two.
      std::size_t sensor = 0;
      while (sensors[sensor].sensor->id != look.sensor.id) ++sensor;
      placed[row_of[greedy.look_tasks[k]]] = 1;
      ws.placements.push_back(Placement{row_of[greedy.look_tasks[k]], sensor, look.start, look.end});
    }
    ws.reasons.assign(ws.tasks.size(), "");
    ws.has_access.assign(ws.tasks.size(), 0);
    for (std::size_t t = 0; t < ws.tasks.size(); ++t) {
      if (!placed[t]) ws.unplaced.push_back(t);
      // One sensor with an eligible candidate, a valid look duration and at least one window is
      // enough to make a task worth trying.
      for (const TaskSensorCandidate& c : task_candidates(input, sensors, *ws.tasks[t].task))
        if (c.eligible && c.look_duration && !c.windows.empty()) ws.has_access[t] = 1;
    }
    // Taken before either search runs, so both start from the same greedy schedule and neither
    // sees the other's moves.
    WorkingSchedule expected = ws;
    ReferenceLocalSearch reference{input, sensors, expected};
    // The cache and the budget live across both passes, as state left from the first pass is part
    // of what the second is tested on.
    CandidateCache cache;
    LocalSearchBudget budget{local_search_work_limit(ws.tasks.size(), sensors.size())};
    // Two passes at most, ending early when the reference inserts nothing, since a further pass
    // would see the same schedule.
    for (int pass = 0; pass < 2; ++pass) {
      const bool by_reference = reference.pass();
      EXPECT_EQ(local_search_pass(ws, input, cache, budget), by_reference) << "instance " << instance;
      EXPECT_FALSE(budget.reached());
      ASSERT_EQ(ws.placements.size(), expected.placements.size()) << "instance " << instance;
      // Compared index by index: a moved look has to keep its place in the list, and new ones have
      // to go to the end in the same order.
      for (std::size_t k = 0; k < ws.placements.size(); ++k) {
        EXPECT_EQ(ws.placements[k].task, expected.placements[k].task) << "instance " << instance;
        EXPECT_EQ(ws.placements[k].sensor, expected.placements[k].sensor) << "instance " << instance;
        EXPECT_EQ(ws.placements[k].start, expected.placements[k].start) << "instance " << instance;
      }
      EXPECT_EQ(ws.unplaced, expected.unplaced);
      if (!by_reference) break;
    }
    if (ws.placements.size() > greedy.schedule.scheduled_tasks.size()) ++changed;
  }
  EXPECT_GE(changed, 12);
}

// A pair move that works only because the first re-placed look ends last on its sensor: its
// direction then sets the gap of the second. t needs x1's slot; x1's late window on b is blocked
// by e under the gap charged against z (a quarter turn at 0.01 rad/s), x0 cannot return to a
// (its gap there is now charged against q, half a turn), so it goes after z on b, pointing
// where x1 points, and x1 follows with no slew.
TEST(LocalSearch, ARePlacedLookEndingLastSetsThePartnersGap) {
  Scenario s;
  // At 0.01 rad/s a quarter turn takes about 157 s and a half turn about 314 s, with nothing
  // added.
  const auto steering = *SensorSteeringConstraints::create(0.01, 0.0, 0.0);
  s.add_sensor(sensor("a", steering));
  s.add_sensor(sensor("b", steering));
  s.horizon = 2000.0;
  const Eigen::Vector3d u = Eigen::Vector3d::UnitX(), v = -Eigen::Vector3d::UnitX(), w = Eigen::Vector3d::UnitY();
  s.windows("a", "r", {{0, 10}}, u);
  s.windows("a", "x0", {{100, 110}}, u);
  s.windows("b", "x0", {{1500, 1510}}, w);
  s.windows("a", "q", {{500, 510}}, v);
  s.windows("b", "e", {{600, 610}}, v);
  s.windows("b", "z", {{900, 910}}, v);
  s.windows("b", "x1", {{0, 10}, {650, 660}}, w);
  s.windows("b", "t", {{0, 10}}, u);
  // The falling weights fix the order in which greedy commits the tasks: r, e, z, x0, q, x1, t.
  const auto soft = [](const std::string& id, double weight) {
    return request(target(id), 5, {SensorTaskType::sample()}, std::nullopt, weight);
  };
  const std::vector<SensorTaskRequest> requests{soft("r", 9), soft("e", 8),  soft("z", 7), soft("x0", 6),
                                                soft("q", 5), soft("x1", 4), soft("t", 1)};
  // All but t are placed: x1 takes b from 0 to 10, the only window t has.
  EXPECT_EQ(s.run(requests, options(0)).scheduled_tasks.size(), 6u);
  // Run with and without skipping, as a shortcut that judged x1 by the old gap against z would
  // throw this pair away.
  for (const bool prune : {true, false}) {
    nv::testing::set_local_search_pruning_for_testing(prune);
    const auto looks = looks_of(s.run(requests, options(1)));
    using L = std::tuple<std::string, std::string, double, double>;
    // With x0 last on b at 1500, x1 needs no slew and fits at 650, after e ends at 610. Against z
    // it would have had to wait until about 767, past its window.
    EXPECT_EQ(looks, (std::vector<L>{{"a", "r", 0, 10},
                                     {"a", "q", 500, 510},
                                     {"b", "t", 0, 10},
                                     {"b", "e", 600, 610},
                                     {"b", "x1", 650, 660},
                                     {"b", "z", 900, 910},
                                     {"b", "x0", 1500, 1510}}))
        << (prune ? "skipping" : "plain");
  }
  // The last round of the loop left pruning off.
  nv::testing::set_local_search_pruning_for_testing(true);
}

// Every order of the soft tasks committed at their earliest slots: the best total.
double brute_force_best(const Scenario& s, const std::vector<SensorTaskRequest>& requests) {
  // Expects one 10 s Sample per request, a line of sight on every entry and a different id for
  // each sensor, as the timelines are indexed by table row.
  const SensorSchedulingContext context = s.context();
  const auto sensors = collect_network_sensors(s.network);
  std::vector<std::size_t> order(requests.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  double best = 0.0;
  // The order starts out sorted, so next_permutation goes through all n! orders: 720 for the six
  // tasks used here. The cost limits this to a handful of requests.
  do {
    std::vector<BusyList> lists(sensors.size());
    double total = 0.0;
    for (std::size_t r : order) {
      std::optional<std::pair<Slot, std::size_t>> chosen;
      std::optional<Eigen::Vector3d> chosen_direction;
      for (std::size_t j = 0; j < sensors.size(); ++j) {
        const AccessFillEntry* entry = nullptr;
        for (const auto& e : context.access_fill)
          if (e.sensor_id == sensors[j].sensor->id && e.target_id == requests[r].satellite->id) entry = &e;
        if (entry == nullptr) continue;
        TaskSensorCandidate c;
        c.look_duration = TimeSpan::from_seconds(10);
        c.windows = entry->windows;
        c.look_direction = entry->first_window_line_of_sight->direction;
        // The same gap rule as in the scheduler, with the slew measured from the look that ends
        // last on that sensor.
        const BusyInterval* latest = latest_ending_interval(lists[j]);
        const double angle = latest ? angle_between(latest->look_direction, c.look_direction) : 0.0;
        auto slot = find_slot(c, lists[j], sensors[j].sensor->steering_constraints, angle, ConflictProbe::Indexed);
        // A strictly earlier start is needed to replace the choice, so ties go to the first
        // sensor.
        if (slot && (!chosen || slot->start < chosen->first.start)) {
          chosen = std::make_pair(*slot, j);
          chosen_direction = c.look_direction;
        }
      }
      // A task without a slot is passed over and adds nothing; the rest of the order still goes
      // on.
      if (!chosen) continue;
      commit_look(lists[chosen->second], *sensors[chosen->second].sensor, chosen_direction, chosen->first.start,
                  chosen->first.end);
      total += requests[r].effect_weight;
    }
    best = std::max(best, total);
  } while (std::next_permutation(order.begin(), order.end()));
  return best;
}

TEST(BranchAndBound, ReachesTheBestCommitmentOrderAndSevenOrEightSensorsAlike) {
  std::mt19937_64 rng(11);
  for (int instance = 0; instance < 10; ++instance) {
    std::vector<SensorTaskRequest> requests;
    Scenario s = random_scenario(rng, 7, 6, requests);
    const auto greedy = s.run(requests, options(0));
    const auto bnb = s.run(requests, options(0, SensorOptimizer::ConstraintProgramming));
    // The weights are whole numbers, so the totals can be compared exactly. Greedy's total is
    // included because the search must not end below it.
    EXPECT_EQ(schedule_total(bnb.scheduled_tasks),
              std::max(brute_force_best(s, requests), schedule_total(greedy.scheduled_tasks)))
        << "instance " << instance;
    // An eighth sensor that sees nothing switches the search to its slot table.
    s.add_sensor(sensor("s7"));
    // The new sensor offers no access, so the change of data structure is the only difference, and
    // the looks must match one for one.
    const auto eight = s.run(requests, options(0, SensorOptimizer::ConstraintProgramming));
    EXPECT_EQ(looks_of(bnb), looks_of(eight)) << "instance " << instance;
  }
}

// Runs f on a thread with a small stack, as a pool worker or an embedding host may give.
template <class F>
void on_small_stack(F f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 256 KiB, far less than a main thread usually has.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  // Captures nothing, so it converts to the plain function pointer pthreads wants; f travels
  // through the void pointer.
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<F*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, &f), 0);
  // Joining before the return keeps f alive while the thread uses it, and makes its writes visible
  // to the caller.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(BranchAndBound, DeepFirstDescentNeedsNeitherStackNorATablePerLevel) {
  // Thousands of soft tasks that fit back to back, and one more whose only window is the slot the
  // second-to-last of them takes in commitment order: the seed misses one task, and the search
  // descends through every level before it finds the order that fits them all.
  constexpr int n = 3000;
  // One sensor and eight, to cover the search both without and with its slot table.
  for (const std::size_t sensors : {std::size_t{1}, std::size_t{8}}) {
    Scenario s;
    // Twice the time that the 10 s looks need back to back, so there is room for the extra task at
    // the end.
    s.horizon = 20.0 * n;
    for (std::size_t j = 0; j < sensors; ++j) s.add_sensor(sensor("s" + std::to_string(j)));
    std::vector<SensorTaskRequest> requests;
    for (int k = 0; k < n; ++k) {
      // Weights and priorities are equal, so target ids decide the order. Zero padding makes their
      // text order the same as their numeric order.
      const std::string id = fmt::format("t{:05d}", k);
      // Windows opening one look apart keep each slot search short.
      s.windows("s0", id, {{10.0 * k, s.horizon}}, Eigen::Vector3d::UnitX());
      requests.push_back(request(target(id), 2));
    }
    const auto greedy = s.run(requests, options(0));
    ASSERT_EQ(greedy.scheduled_tasks.size(), std::size_t{n});
    // The last look is t02999, from 29990 to 30000.
    const auto& taken = greedy.scheduled_tasks[n - 1];
    ASSERT_EQ(taken.task.target->id, fmt::format("t{:05d}", n - 1));
    // "tz" sorts after every numbered id, so greedy gives the slot away before reaching it. Only
    // an order with tz ahead of t02999 fits both, as t02999 can then start at 30000.
    s.windows("s0", "tz", {{seconds_of(taken.start), seconds_of(taken.end)}}, Eigen::Vector3d::UnitX());
    requests.push_back(request(target("tz"), 2));
    SensorSchedule bnb;
    // One call frame per task would have to fit in about 87 bytes (262144 / 3001), so recursion at
    // this depth would overflow.
    on_small_stack([&] { bnb = s.run(requests, options(0, SensorOptimizer::ConstraintProgramming)); });
    EXPECT_EQ(bnb.scheduled_tasks.size(), std::size_t{n + 1}) << sensors << " sensors";
    EXPECT_TRUE(bnb.unscheduled_tasks.empty());
  }
}

TEST(AnnealingChains, IterationsSeedsAndChainIndex) {
  // 24 iterations per task, held between 256 and 2048: 10 tasks give 240 and are raised to 256, 11
  // give 264, 85 give 2040, and 86 give 2064 and are cut to 2048.
  EXPECT_EQ(chain_iterations(10), 256u);
  EXPECT_EQ(chain_iterations(11), 264u);
  EXPECT_EQ(chain_iterations(85), 2040u);
  EXPECT_EQ(chain_iterations(86), 2048u);
  std::mt19937_64 rng(5);
  std::vector<SensorTaskRequest> requests;
  const Scenario s = random_scenario(rng, 3, 12, requests);
  const SensorSchedulingContext context = s.context();
  SolveInput input;
  input.requests = requests;
  input.options = options(0, SensorOptimizer::EffectWeighted);
  input.network = &s.network;
  for (const auto& entry : context.access_fill) {
    const auto a = input.intern(entry.sensor_id);
    const auto b = input.intern(entry.target_id);
    input.pairs[(static_cast<std::uint64_t>(a) << 32) | b] = &entry;
  }
  std::vector<ExpandedTask> tasks;
  // Each request holds a single Sample, so the first expanded task is the whole request.
  for (std::size_t r = 0; r < requests.size(); ++r) tasks.push_back(ExpandedTask{requests[r].expand()[0], r, 0});
  const SensorSchedule baseline;
  const auto setup = effect_weighted_setup(input, tasks, baseline);
  const std::uint64_t seed = chain_seed(setup, input.options);
  // Chain 1 with the seed must match chain 0 with the seed's lowest bit flipped: the chain index
  // is combined with the seed by exclusive or, and has no other effect.
  const auto one = run_annealing_chain(setup, seed, baseline, 1, 1);
  const auto zero = run_annealing_chain(setup, seed ^ 1, baseline, 1, 0);
  const auto other = run_annealing_chain(setup, seed ^ 6, baseline, 1, 0);
  const auto key = [](const SensorSchedule& sc) {
    std::vector<std::tuple<std::string, double>> k;
    for (const auto& look : sc.scheduled_tasks) k.emplace_back(look.task.target->id, seconds_of(look.start));
    return k;
  };
  EXPECT_EQ(key(one), key(zero));
  (void)other;
  // The seed ignores the chain count, the backfill and its gap.
  SensorSchedulingOptions changed = input.options;
  changed.effect_weighted_chains = 9;
  changed.downtime_strategy = SensorDowntimeStrategy::Hybrid;
  changed.minimum_revisit_gap = TimeSpan::from_seconds(5);
  EXPECT_EQ(chain_seed(setup, changed), seed);
  // The cutoff decides which tasks are hard and so changes the problem itself, which is why it
  // must change the seed.
  changed.hard_band_cutoff = 2;
  EXPECT_NE(chain_seed(setup, changed), seed);
}

TEST(Backfill, RedundantLooksKeepTheRevisitGapAndDemandFirst) {
  Scenario s;
  s.add_sensor(sensor("a"));
  s.windows("a", "t", {{0, 1000}});
  SensorSchedulingOptions o = options(0);
  o.downtime_strategy = SensorDowntimeStrategy::RedundantCollection;
  // The gap runs from the end of one look to the start of the next: 10 + 300 = 310, then 320 + 300
  // = 620 and 630 + 300 = 930. The next would start at 1240, after the window.
  o.minimum_revisit_gap = TimeSpan::from_seconds(300);
  const auto schedule = s.run({request(target("t"), 5)}, o);
  std::vector<std::pair<double, SensorTaskProvenance>> looks;
  for (const auto& look : schedule.scheduled_tasks) looks.emplace_back(seconds_of(look.start), look.provenance);
  EXPECT_EQ(looks, (std::vector<std::pair<double, SensorTaskProvenance>>{{0, SensorTaskProvenance::Goal},
                                                                         {310, SensorTaskProvenance::Backfill},
                                                                         {620, SensorTaskProvenance::Backfill},
                                                                         {930, SensorTaskProvenance::Backfill}}));
}

TEST(SchedulerOrders, TaskTableAndSoftOrders) {
  // Makes an expanded task whose request index is given by hand, since the table falls back on
  // that index when other keys are equal.
  const auto t = [](std::string id, std::uint32_t priority, double weight, SensorTaskType type, std::uint64_t r) {
    SensorTask task{target(std::move(id)), std::move(type), priority, weight, {}, {}, {}, {}};
    return ExpandedTask{task, r, 0};
  };
  const std::vector<ExpandedTask> tasks{
      t("b", 3, 1.0, SensorTaskType::sample(), 0), t("a", 3, 1.0, SensorTaskType::resolve(1.0), 1),
      t("a", 3, 1.0, SensorTaskType::sample(), 2), t("c", 2, -0.0, SensorTaskType::sample(), 3),
      t("c", 2, 0.0, SensorTaskType::sample(), 4), t("c", 2, -1.0, SensorTaskType::sample(), 5),
      t("h", 1, 9.0, SensorTaskType::sample(), 6), t("h", 0, 0.5, SensorTaskType::sample(), 7)};
  // Hard by priority alone; soft by weight (total order), priority, then request.
  EXPECT_EQ(task_table_order(tasks, 1), (std::vector<std::size_t>{7, 6, 0, 1, 2, 4, 3, 5}));
  std::vector<const SensorTask*> soft;
  // Takes the six soft tasks only, so the positions returned below are the same as their indices
  // in `tasks`.
  for (std::size_t k = 0; k < 6; ++k) soft.push_back(&tasks[k].task);
  // Equal weight and priority: target id, then task-type class.
  EXPECT_EQ(soft_order(soft), (std::vector<std::size_t>{2, 1, 0, 4, 3, 5}));
}

TEST(SchedulerPrimitives, SplitMixAndMinimumSlew) {
  // The first output of SplitMix64 from state 0.
  EXPECT_EQ(splitmix64_mix(0x9E3779B97F4A7C15ull), 0xE220A8397B1DCDAFull);
  // Sensor a has just looked along x; the task lies along z from a (a slew of pi/2 at 1 rad/s)
  // and only later from b, whose timeline is empty (no slew).
  Scenario s;
  const auto steering = *SensorSteeringConstraints::create(1.0, 0.0, 0.0);
  s.add_sensor(sensor("a", steering));
  s.add_sensor(sensor("b", steering));
  s.windows("a", "first", {{0, 10}}, Eigen::Vector3d::UnitX());
  s.windows("a", "task", {{0, 100}}, Eigen::Vector3d::UnitZ());
  s.windows("b", "task", {{50, 100}}, Eigen::Vector3d::UnitY());
  // The weight of 3 puts "first" on the timeline before "task" is considered; otherwise there
  // would be no slew to weigh.
  const std::vector<SensorTaskRequest> requests{request(target("first"), 5, {SensorTaskType::sample()}, {}, 3.0),
                                                request(target("task"), 5)};
  auto o = options();
  const auto earliest = looks_of(s.run(requests, o))[1];
  EXPECT_EQ(std::get<0>(earliest), "a");
  // The first look ends at 10 and the quarter turn takes pi/2, about 1.571 s, which is still well
  // before the opening at 50 on b.
  EXPECT_NEAR(std::get<2>(earliest), 10.0 + std::numbers::pi / 2, 1e-9);
  o.slot_selection_heuristic = SensorSlotSelectionHeuristic::MinimumSlew;
  // The same requests, now judged by slew: waiting until 50 on b costs no turn at all, so b wins.
  EXPECT_EQ(looks_of(s.run(requests, o))[1], std::make_tuple(std::string("b"), std::string("task"), 50.0, 60.0));
}

TEST(ScheduleRecords, UtilisationByProvenance) {
  Scenario s;
  s.add_sensor(sensor("a"));
  s.add_sensor(sensor("b"));
  s.windows("a", "t", {{0, 1000}});
  s.horizon = 1000.0;
  SensorSchedulingOptions o = options();
  o.downtime_strategy = SensorDowntimeStrategy::RedundantCollection;
  o.minimum_revisit_gap = TimeSpan::from_seconds(400);
  SensorSchedule schedule = s.run({request(target("t"), 5)}, o);
  // Each look is followed by 400 s of waiting: 10 + 400 = 410 and 420 + 400 = 820, while 1230 is
  // past the horizon.
  ASSERT_EQ(schedule.scheduled_tasks.size(), 3u);  // 0, 410, 820
  const ScheduleView view = ScheduleView::of(schedule);
  // One look of 10 s in 1000 s is 0.01, and the two backfill looks make 0.02.
  EXPECT_DOUBLE_EQ(*sensor_utilization_by_provenance(view, "a", SensorTaskProvenance::Goal), 0.01);
  EXPECT_DOUBLE_EQ(*sensor_utilization_by_provenance(view, "a", SensorTaskProvenance::Backfill), 0.02);
  EXPECT_EQ(*sensor_utilization(view, "a"), 0.01 + 0.02);
  // An id that is not in the schedule counts as idle and is not an error.
  EXPECT_EQ(*sensor_utilization(view, "zz"), 0.0);
  // The mean over both sensors, (0.03 + 0) / 2. Sensor b has no looks and still counts.
  EXPECT_DOUBLE_EQ(*aggregate_utilization(view), 0.015);
  // A look ending before its start counts negatively; a horizon of no length gives 0.
  schedule.scheduled_tasks[0].end = schedule.scheduled_tasks[0].start.sub_span(TimeSpan::from_seconds(10));
  // A new view is made after each change to the schedule.
  EXPECT_DOUBLE_EQ(*sensor_utilization_by_provenance(ScheduleView::of(schedule), "a", SensorTaskProvenance::Goal),
                   -0.01);
  // Both ends are now equal, so a plain division by the horizon's length would be by zero.
  schedule.horizon->second = schedule.horizon->first;
  EXPECT_EQ(*aggregate_utilization(ScheduleView::of(schedule)), 0.0);
  // Across time systems without tables the span cannot be measured.
  schedule.horizon->second = ModifiedJulianDate(60001, 0, TimeSystem::TT);
  schedule.scheduled_tasks[0].end = ModifiedJulianDate(60000, 5, TimeSystem::TAI);
  const auto mixed = sensor_utilization(ScheduleView::of(schedule), "a");
  // The result depends on whether a conversion is available, so either outcome passes; only on
  // failure is the message checked.
  if (!mixed) {
    EXPECT_NE(mixed.error().to_string().find("ModifiedJulianDate subtraction"), std::string::npos);
  }
}

TEST(Backfill, UntaskedTargetsGetOneSampleEach) {
  Scenario s;
  s.add_sensor(sensor("a"));
  s.windows("a", "seen", {{0, 100}});
  s.windows("a", "missed", {{200, 300}});
  SensorSchedulingOptions o = options();
  o.downtime_strategy = SensorDowntimeStrategy::UntaskedObjectCoverage;
  // "missed" asks twice for a Dwell longer than its window: no demand look, and one 10 s
  // coverage look from the first request's seed.
  const auto dwell = SensorTaskType::dwell(TimeSpan::from_seconds(500));
  const auto schedule = s.run(
      {request(target("seen"), 5), request(target("missed"), 5, {dwell}), request(target("missed"), 6, {dwell})}, o);
  std::vector<std::tuple<std::string, double, double, SensorTaskProvenance>> looks;
  for (const auto& look : schedule.scheduled_tasks)
    looks.emplace_back(look.task.target->id, seconds_of(look.start), seconds_of(look.end), look.provenance);
  // Two unplaced requests for the same target give one coverage look, and "seen" gets none because
  // it already has a look.
  EXPECT_EQ(looks, (std::vector<std::tuple<std::string, double, double, SensorTaskProvenance>>{
                       {"seen", 0.0, 10.0, SensorTaskProvenance::Goal},
                       {"missed", 200.0, 210.0, SensorTaskProvenance::Backfill}}));
  // Priority 5 comes from the first request; the second would have given 6.
  EXPECT_EQ(schedule.scheduled_tasks.back().task.priority, 5u);
}

TEST(SchedulingRun, ContextOfAnotherNetworkIsRefused) {
  Scenario s;
  s.add_sensor(sensor("a"));
  SensorSchedulingContext context = s.context();
  // The context now names a sensor the network does not have, so its windows could not be matched
  // to any sensor.
  context.sensor_ids = {"b"};
  const auto refused = schedule_with_context(s.network, context, {}, options());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), Error::Kind::InvalidArgument);
  // An empty request list is valid input: the schedule is empty but still carries its horizon and
  // the sensor ids.
  const auto empty = schedule_with_context(s.network, s.context(), {}, options());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->horizon.has_value());
  EXPECT_EQ(empty->sensor_ids, std::vector<std::string>{"a"});
}

}  // namespace
