// The prepare half of scheduling: the horizon check, the preload and its bound, the access fill
// of a small network against a one-second brute-force scan of the same gates, and the layout of
// the context.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "scheduling/feasibility.hpp"
#include "scheduling/scheduling_context.hpp"
#include "core/format.hpp"
#include "eop_fixtures.hpp"

namespace {

using nv::GroundStation;
using nv::ModifiedJulianDate;
using nv::Satellite;
using nv::Sensor;
using nv::SensorNetwork;
using nv::TimeSpan;
using nv::TimeSystem;

const ModifiedJulianDate START(57755, 0, TimeSystem::UTC);
constexpr double DEG = std::numbers::pi / 180.0;

std::string with_checksum(std::string line) {
  int sum = 0;
  for (std::size_t i = 0; i < 68; ++i) sum += std::isdigit(line[i]) ? line[i] - '0' : line[i] == '-' ? 1 : 0;
  line.resize(68);
  return line + static_cast<char>('0' + sum % 10);
}

Satellite from_lines(const std::string& line1, const std::string& line2) {
  auto tle = nv::TLE::parse_entry(std::nullopt, with_checksum(line1), with_checksum(line2));
  EXPECT_TRUE(tle.has_value());
  return Satellite::from_tle(*tle);
}

Satellite iss() {
  return from_lines("1 25544U 98067A   17001.50000000  .00002182  00000-0  40864-4 0  9990",
                    "2 25544  51.6415 138.4320 0006317  69.9862  25.2906 15.54225995 20100");
}
Satellite polar(const char* raan = " 20.0000") {
  return from_lines("1 28654U 05018A   17001.50000000  .00000080  00000-0  68000-4 0  9990",
                    std::string("2 28654  99.1000 ") + raan + " 0013000 100.0000 260.0000 14.12000000 60000");
}
// No source at all: every propagation fails.
Satellite sourceless(std::string id) {
  Satellite s;
  s.id = std::move(id);
  return s;
}

Sensor sensor(std::string id, double maximum_range, double minimum_earth_angle) {
  Sensor s;
  s.id = std::move(id);
  s.constraints.maximum_range = maximum_range;
  s.constraints.minimum_earth_angle = minimum_earth_angle;
  return s;
}

std::string error_text(const auto& result) { return result ? std::string("ok") : result.error().to_string(); }

TEST(SchedulingHorizon, BoundsAndTexts) {
  const auto check = [](const ModifiedJulianDate& end) { return error_text(nv::check_scheduling_horizon(START, end)); };
  EXPECT_EQ(check(START), "ok");
  EXPECT_EQ(check(ModifiedJulianDate(57755 + 366, 0, TimeSystem::UTC)), "ok");
  EXPECT_EQ(check(ModifiedJulianDate(57754, 86'399'999'999'999, TimeSystem::UTC)),
            "scheduling horizon end epoch must be >= start epoch");
  const ModifiedJulianDate over(57755 + 366, 1'000'000'000, TimeSystem::UTC);
  const double days = (57755.0 + 366.0 + 1e9 / 8.64e13) - 57755.0;
  EXPECT_EQ(check(over), "scheduling horizon of " + nv::format_display(days) +
                             " days exceeds the maximum of 366 days; split a longer campaign into successive "
                             "schedule calls");

  // Checked before anything is propagated: the failing observer is never reached.
  SensorNetwork network;
  network.add_observer_satellite(sourceless("broken"));
  const Satellite target = iss();
  const Satellite* targets[] = {&target};
  EXPECT_EQ(
      error_text(nv::build_scheduling_context(network, targets, START, ModifiedJulianDate(57754, 0, TimeSystem::UTC))),
      "scheduling horizon end epoch must be >= start epoch");
}

TEST(SchedulingPreload, RefusedAboveItsBudgetBeforePropagating) {
  use_test_eop_tables();
  SensorNetwork network;
  GroundStation station(nv::GeodeticPosition::at(0.5, 1.0, 0.0));
  station.add_sensor(sensor("s", 5000.0, 0.0));
  network.add_ground_station(station);
  // 200 distinct targets over a year of minutes: 105 million states. None has a source, so
  // propagating would fail every one quietly; the refusal comes first.
  std::vector<Satellite> many;
  for (int i = 0; i < 200; ++i) many.push_back(sourceless("t" + std::to_string(i)));
  std::vector<const Satellite*> targets;
  for (const Satellite& s : many) targets.push_back(&s);
  targets.push_back(&many[0]);  // a repeated target counts once
  const ModifiedJulianDate end(57755 + 366, 0, TimeSystem::UTC);
  EXPECT_EQ(error_text(nv::build_scheduling_context(network, targets, START, end)),
            "a scheduling preload of 105408200 states (200 ephemerides x 527041 samples) exceeds the limit of "
            "100000000 states; shorten the horizon or split the requests");
  // Within the budget the same targets only fail to propagate: no error, all listed as failed.
  auto context = nv::build_scheduling_context(network, targets, START, START.add_span(TimeSpan::from_hours(1)));
  ASSERT_TRUE(context.has_value()) << error_text(context);
  EXPECT_EQ(context->access_pair_count(), 0u);
  EXPECT_EQ(context->failed_target_ids.size(), 200u);
}

TEST(SchedulingAccessFill, PairCountRefusedBeforeAnythingIsBuilt) {
  use_test_eop_tables();
  GroundStation station(nv::GeodeticPosition::at(0.5, 1.0, 0.0));
  for (int i = 0; i < 4000; ++i) station.add_sensor(sensor("s" + std::to_string(i), 5000.0, 0.0));
  SensorNetwork network;
  network.add_ground_station(station);
  std::vector<Satellite> many;
  for (int i = 0; i < 2501; ++i) many.push_back(sourceless("t" + std::to_string(i)));
  std::vector<const Satellite*> targets;
  for (const Satellite& s : many) targets.push_back(&s);
  const std::string text =
      "an access fill of 10004000 pairs (4000 sensors x 2501 targets) exceeds the limit of 10000000 pairs";
  EXPECT_EQ(error_text(nv::build_scheduling_context(network, targets, START, START)), text);
  EXPECT_EQ(error_text(nv::fill_scheduling_access(network, START, START, targets, {})), text);
  targets.pop_back();  // 4000 x 2500 pairs are allowed (and every target fails to propagate)
  auto context = nv::build_scheduling_context(network, targets, START, START);
  ASSERT_TRUE(context.has_value()) << error_text(context);
  EXPECT_EQ(context->access_pair_count(), 0u);
}

// Whether the straight line between two Earth-fixed points stays out of the WGS-84 ellipsoid: the
// roots of |p + s d|² = 1 in coordinates scaled by the semi-axes, none of them inside [0, 1].
bool clear_of_the_earth(const Eigen::Vector3d& from, const Eigen::Vector3d& to) {
  const double a = 6378.137, b = a * (1.0 - 1.0 / 298.257223563);
  const Eigen::Vector3d scale(1.0 / a, 1.0 / a, 1.0 / b);
  const Eigen::Vector3d p = from.cwiseProduct(scale), d = (to - from).cwiseProduct(scale);
  const double qa = d.squaredNorm(), qb = 2.0 * p.dot(d), qc = p.squaredNorm() - 1.0;
  const double discriminant = qb * qb - 4.0 * qa * qc;
  if (discriminant <= 0.0) return true;
  const double s1 = (-qb - std::sqrt(discriminant)) / (2.0 * qa), s2 = (-qb + std::sqrt(discriminant)) / (2.0 * qa);
  return s2 <= 0.0 || s1 >= 1.0;
}

// Whether the station sees the target at `epoch` under range and Earth-angle gates, evaluated
// directly from the propagated target and the site converted to TEME, and past the Earth, judged
// in the Earth-fixed frame.
bool visible(const GroundStation& station, const Satellite& target, const ModifiedJulianDate& epoch,
             const nv::SensorConstraints& c) {
  const auto site =
      station.observer_state(epoch).to_reference_frame(nv::ReferenceFrame::TEME, nv::PerformancePriority::Balanced);
  const auto state = target.state_at_epoch(epoch, nv::ReferenceFrame::TEME);
  EXPECT_TRUE(site && state);
  const Eigen::Vector3d o = site->position.to_eigen();
  const Eigen::Vector3d los = state->position.to_eigen() - o;
  const double earth_angle = std::acos(std::clamp(los.dot(-o) / (los.norm() * o.norm()), -1.0, 1.0));
  const auto fixed = state->to_reference_frame(nv::ReferenceFrame::ITRF, nv::PerformancePriority::Balanced);
  EXPECT_TRUE(fixed.has_value());
  return los.norm() <= c.maximum_range && earth_angle >= c.minimum_earth_angle &&
         clear_of_the_earth(station.observer_state(epoch).position.to_eigen(), fixed->position.to_eigen());
}

struct Window {
  double start;
  double end;  // seconds from START
};

std::vector<Window> brute_force(const GroundStation& station, const Satellite& target, double seconds,
                                const nv::SensorConstraints& c) {
  std::vector<Window> windows;
  bool open = false;
  for (int t = 0; t <= static_cast<int>(seconds); ++t) {
    const bool now = visible(station, target, START.add_span(TimeSpan::from_seconds(t)), c);
    if (now && !open) windows.push_back({static_cast<double>(t), seconds});
    if (!now && open) windows.back().end = t;
    open = now;
  }
  return windows;
}

TEST(SchedulingAccessFill, SmallNetworkAgainstBruteForce) {
  use_test_eop_tables();
  const double hours = 12.0;
  const ModifiedJulianDate end = START.add_span(TimeSpan::from_hours(hours));
  GroundStation perth(nv::GeodeticPosition::at(-31.95 * DEG, 115.86 * DEG, 0.02));
  // One gate each, so that every edge is the smooth crossing of one gate: where a range gate [km]
  // meets an angle gate [rad] next to the root, the ten-evaluation refinement may end seconds
  // away. A range-only sensor sets the angle gates far out of reach.
  const double unbounded = std::numeric_limits<double>::infinity();
  const auto range_only = [](std::string id, double range) {
    Sensor s = sensor(std::move(id), range, -1e6);
    s.constraints.maximum_target_angle = 1e6;
    s.constraints.minimum_sun_angle = s.constraints.minimum_moon_angle = -1e6;
    return s;
  };
  perth.add_sensor(sensor("wide", unbounded, 92.0 * DEG));
  perth.add_sensor(range_only("narrow", 2000.0));
  GroundStation boulder(nv::GeodeticPosition::at(40.0 * DEG, -105.27 * DEG, 1.6));
  boulder.add_sensor(range_only("co", 3500.0));
  Satellite watcher = polar("200.0000");
  watcher.id = "watcher";
  watcher.sensors.push_back(sensor("eye", 40000.0, 0.0));
  SensorNetwork network;
  network.add_ground_station(perth);
  network.add_ground_station(boulder);
  network.add_observer_satellite(watcher);

  Satellite first = iss();
  Satellite second = polar();
  second.id = "polar";
  Satellite broken = sourceless("broken");
  // Requests name the ISS twice, a broken target and the observer itself.
  const Satellite* requests[] = {&first, &broken, &second, &first, &watcher};
  auto context = nv::build_scheduling_context(network, requests, START, end);
  ASSERT_TRUE(context.has_value()) << error_text(context);
  EXPECT_EQ(context->failed_target_ids, std::set<std::string>{"broken"});
  ASSERT_EQ(context->access_pair_count(), 4u * 3u);
  EXPECT_EQ(context->start, START);
  EXPECT_EQ(context->end, end);
  std::vector<std::string> keys;
  for (const auto& [id, ephemeris] : context->ephemerides_by_id) keys.push_back(id + "=" + ephemeris->satellite_id);
  EXPECT_EQ(keys, (std::vector<std::string>{"25544=25544", "polar=polar", "watcher=watcher"}));

  const std::vector<std::pair<std::string, std::string>> order = {
      {"wide", "25544"},   {"wide", "polar"},     {"wide", "watcher"}, {"narrow", "25544"},
      {"narrow", "polar"}, {"narrow", "watcher"}, {"co", "25544"},     {"co", "polar"},
      {"co", "watcher"},   {"eye", "25544"},      {"eye", "polar"},    {"eye", "watcher"}};
  const Satellite* by_target[] = {&first, &second, &watcher};
  std::size_t windows_seen = 0;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const nv::AccessFillEntry& entry = context->access_fill[k];
    EXPECT_EQ(entry.sensor_id, order[k].first);
    EXPECT_EQ(entry.target_id, order[k].second);
    EXPECT_EQ(entry.span_start, START);
    EXPECT_EQ(entry.span_end, end);
    if (k >= 9) {
      // The observer satellite: "eye" never sees itself (a zero line of sight).
      for (const auto& w : entry.windows) EXPECT_EQ(w.observer_id, "watcher");
      if (entry.target_id == "watcher") {
        EXPECT_TRUE(entry.windows.empty());
      } else {
        // Nothing restricts a 40,000 km sensor with no Earth angle: one window over the span.
        ASSERT_EQ(entry.windows.size(), 1u);
        EXPECT_EQ(entry.windows[0].start_epoch, START);
        EXPECT_EQ(entry.windows[0].end_epoch, end);
      }
      continue;
    }
    const GroundStation& station = k < 6 ? perth : boulder;
    const auto expected = brute_force(station, *by_target[k % 3], hours * 3600.0, entry.constraints);
    ASSERT_EQ(entry.windows.size(), expected.size()) << entry.sensor_id << " " << entry.target_id;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const auto& w = entry.windows[i];
      EXPECT_EQ(w.observer_id, "earth_fixed_observer");
      EXPECT_EQ(w.target_id, entry.target_id);
      // The brute force sees a change at the first whole second after it.
      EXPECT_NEAR((w.start_epoch - START).in_seconds(), expected[i].start - 0.5, 0.55)
          << entry.sensor_id << " " << entry.target_id;
      EXPECT_NEAR((w.end_epoch - START).in_seconds(), expected[i].end - 0.5, 0.55);
    }
    windows_seen += expected.size();
    if (!entry.windows.empty()) {
      ASSERT_TRUE(entry.first_window_line_of_sight.has_value());
      EXPECT_NEAR(entry.first_window_line_of_sight->direction.norm(), 1.0, 1e-12);
      EXPECT_GT(entry.first_window_line_of_sight->range, 300.0);
    } else {
      EXPECT_FALSE(entry.first_window_line_of_sight.has_value());
    }
  }
  EXPECT_GE(windows_seen, 3u);
}

TEST(SchedulingAccessFill, MinimumDurationSpanAndEmptyHorizon) {
  use_test_eop_tables();
  const ModifiedJulianDate end = START.add_span(TimeSpan::from_hours(12));
  Satellite target = polar();
  nv::Ephemeris full =
      *target.propagate_window(START, end, TimeSpan::from_seconds(60), nv::ReferenceFrame::TEME).value();
  full.satellite_id = target.id;
  // The same arc from one hour in: windows never begin before it.
  nv::Ephemeris late;
  late.satellite_id = target.id;
  for (std::size_t k = 0; k < full.knots.size(); ++k)
    if (full.knots.epoch(k) >= START.add_span(TimeSpan::from_hours(1))) late.push_state(full.knots[k]);

  const Sensor base = sensor("base", 3500.0, 92.0 * DEG);
  GroundStation perth(nv::GeodeticPosition::at(40.0 * DEG, -105.27 * DEG, 1.6));
  perth.add_sensor(base);
  SensorNetwork network;
  network.add_ground_station(perth);
  const Satellite* targets[] = {&target};
  const auto fill = [&](const nv::Ephemeris& ephemeris, const SensorNetwork& n, const ModifiedJulianDate& e) {
    nv::KeyedEphemerides preload{{nv::target_preload_key(target.id), nv::SharedEphemeris(ephemeris)}};
    auto entries = nv::fill_scheduling_access(n, START, e, targets, preload);
    EXPECT_TRUE(entries.has_value());
    return *entries;
  };
  const auto windows = fill(full, network, end)[0].windows;
  ASSERT_GE(windows.size(), 2u);
  std::size_t shortest = 0;
  for (std::size_t i = 1; i < windows.size(); ++i)
    if ((windows[i].end_epoch - windows[i].start_epoch).in_seconds() <
        (windows[shortest].end_epoch - windows[shortest].start_epoch).in_seconds())
      shortest = i;
  const TimeSpan length = windows[shortest].end_epoch - windows[shortest].start_epoch;

  // A window exactly as long as the minimum is kept; a nanosecond longer minimum drops it.
  SensorNetwork durations;
  GroundStation twin(perth.position);
  Sensor exact = base, longer = base;
  exact.constraints.minimum_duration = length;
  longer.constraints.minimum_duration = TimeSpan{length.days, length.nanoseconds + 1};
  twin.add_sensor(exact);
  twin.add_sensor(longer);
  durations.add_ground_station(twin);
  const auto filtered = fill(full, durations, end);
  EXPECT_EQ(filtered[0].windows.size(), windows.size());
  EXPECT_EQ(filtered[1].windows.size(), windows.size() - 1);

  const auto clipped = fill(late, network, end)[0];
  EXPECT_EQ(clipped.span_start, late.knots.front_epoch());
  for (const auto& w : clipped.windows) EXPECT_GE(w.start_epoch, clipped.span_start);

  // A zero-length horizon: one entry per pair, no window.
  const auto empty = fill(full, network, START);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_TRUE(empty[0].windows.empty());

  // Without hosted sensors the context is empty but usable.
  SensorNetwork bare;
  bare.add_ground_station(GroundStation(perth.position));
  auto context = nv::build_scheduling_context(bare, targets, START, end);
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->access_pair_count(), 0u);
  EXPECT_EQ(context->ephemerides_by_id.size(), 1u);
}

TEST(SchedulingPreload, FailingObserverFailsTheBuildWithItsText) {
  use_test_eop_tables();
  SensorNetwork network;
  network.add_observer_satellite(polar());
  for (int i = 0; i < 11; ++i) network.add_observer_satellite(sourceless("dead" + std::to_string(i)));
  network.observer_satellites[0].sensors.push_back(sensor("eye", 1e5, 0.0));
  const Satellite target = iss();
  const Satellite* targets[] = {&target};
  auto context = nv::build_scheduling_context(network, targets, START, START.add_span(TimeSpan::from_hours(1)));
  ASSERT_FALSE(context.has_value());
  // Keys compare as text: "o:1" (the first dead one) is the smallest failing key.
  auto alone = sourceless("dead0");
  const std::string text = alone.missing_source_error().to_string();
  EXPECT_EQ(context.error().to_string(), text);
}

}  // namespace

TEST(EarthSight, TheLineFromASiteClearsTheEllipsoidExactlyAboveItsHorizon) {
  const double a = 6378.137, b = a * (1.0 - 1.0 / 298.257223563);
  const Eigen::Vector3d equator(a + 2.2, 0.0, 0.0);
  const Eigen::Vector3d pole(0.0, 0.0, b + 0.5);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    Eigen::Vector3d site, target;
    bool clear;
  } cases[] = {
      {"zenith", equator, {a + 400.0, 0.0, 0.0}, true},
      {"antipode", equator, {-a - 400.0, 0.0, 0.0}, false},
      // Along the site's horizontal plane: above the ground all the way.
      {"horizontal", equator, {a + 2.2, 3000.0, 0.0}, true},
      // 27.9 degrees under the horizon, 2,000 km away.
      {"under the horizon", equator, equator + 2000.0 * Eigen::Vector3d(-std::sin(0.487), std::cos(0.487), 0.0), false},
      // Over the pole, the flattened ellipsoid: a target level with a polar site 3,000 km away.
      {"polar horizontal", pole, {3000.0, 0.0, b + 0.5}, true},
      // A site 100 m under the ellipsoid still sees its zenith and its horizon, not below it.
      {"sunken zenith", {a - 0.1, 0.0, 0.0}, {a + 400.0, 0.0, 0.0}, true},
      {"sunken horizontal", {a - 0.1, 0.0, 0.0}, {a - 0.1, 2000.0, 0.0}, true},
      {"sunken, under the horizon",
       {a - 0.1, 0.0, 0.0},
       Eigen::Vector3d(a - 0.1, 0.0, 0.0) + 2000.0 * Eigen::Vector3d(-std::sin(0.1), std::cos(0.1), 0.0),
       false},
  };
  for (const Case& c : cases) {
    const double clearance = nv::earth_sight_clearance(c.site, c.target);
    EXPECT_EQ(clearance >= 0.0, c.clear) << c.name << " " << clearance;
  }
  EXPECT_TRUE(std::isnan(nv::earth_sight_clearance(equator, Eigen::Vector3d(nan, 0.0, 0.0))));
}
