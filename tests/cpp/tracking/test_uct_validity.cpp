// UCT validity: the analysis window and gate derived from the UCT's orbit, the refusals without
// an orbit, and the classification (the association count, cross-line-of-sight RMS and span
// boundaries, and the screening classes that follow when they fail).
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "bodies/constellation/constellation.hpp"
#include "bodies/satellite/satellite.hpp"
#include "eop_fixtures.hpp"
#include "tracking/uct_validity.hpp"

namespace {

using nv::Constellation;
using nv::ModifiedJulianDate;
using nv::ObservationAssociation;
using nv::Satellite;
using nv::TimeSpan;
using nv::UCTObservability;
using nv::UCTValidity;

std::string with_checksum(std::string line) {
  int sum = 0;
  for (std::size_t i = 0; i < 68; ++i) sum += std::isdigit(line[i]) ? line[i] - '0' : line[i] == '-' ? 1 : 0;
  line.resize(68);
  return line + static_cast<char>('0' + sum % 10);
}

nv::TLE leo_tle() {
  auto tle = nv::TLE::parse_entry(
      std::nullopt, with_checksum("1 25544U 98067A   17001.50000000  .00002182  00000-0  40864-4 0  9990"),
      with_checksum("2 25544  51.6415 138.4320 0006317  69.9862  25.2906 15.54225995 20100"));
  EXPECT_TRUE(tle.has_value());
  return *tle;
}

// The element set with its mean orbit moved to perigee and apogee radii (km).
Satellite uct_with_radii(double perigee, double apogee) {
  nv::TLE tle = leo_tle();
  tle.mean_elements.elements.semi_major_axis = 0.5 * (perigee + apogee);
  tle.mean_elements.elements.eccentricity = (apogee - perigee) / (apogee + perigee);
  Satellite s = Satellite::from_tle(tle);
  s.id = "uct";
  return s;
}

double period_of(const nv::TLE& tle) {
  const double a = tle.mean_elements.elements.semi_major_axis;
  return 2.0 * std::numbers::pi * std::sqrt(a * a * a / tle.mean_elements.mu);
}

double seconds_between(const ModifiedJulianDate& later, const ModifiedJulianDate& earlier) {
  return (later - earlier).in_seconds();
}

TEST(UCTValidityWindow, GateFollowsTheRadiiAgainst7500Km) {
  const Constellation empty = Constellation::create();
  struct Case {
    double perigee, apogee, threshold;
  };
  for (const Case& c : {Case{6700.0, 6800.0, 5.0}, Case{6700.0, 7499.0, 5.0}, Case{7000.0, 8000.0, 50.0},
                        Case{7500.0, 7600.0, 25.0}, Case{7499.0, 7600.0, 50.0}}) {
    auto context = nv::prepare_uct_validity(empty, uct_with_radii(c.perigee, c.apogee));
    ASSERT_TRUE(context.has_value()) << c.perigee << " " << context.error().message();
    EXPECT_EQ(context->threshold_km, c.threshold) << c.perigee << " " << c.apogee;
  }
}

TEST(UCTValidityWindow, OnePeriodEndingAtTheReferenceEpochOrTheCacheEnd) {
  const Satellite uct = uct_with_radii(6770.0, 6790.0);
  const double period = period_of(*uct.tle);
  const ModifiedJulianDate epoch = uct.tle->mean_elements.epoch;

  Constellation constellation = Constellation::create();
  auto unset = nv::prepare_uct_validity(constellation, uct);
  ASSERT_TRUE(unset.has_value()) << unset.error().message();
  EXPECT_EQ(unset->end, epoch);
  EXPECT_NEAR(seconds_between(unset->end, unset->start), period, 1e-6);
  // The working copy carries the arc; the UCT itself is left without one.
  ASSERT_TRUE(unset->working_copy.ephemeris.has_value());
  EXPECT_TRUE(unset->working_copy.ephemeris->get().covers_range(unset->start, unset->end));
  EXPECT_FALSE(uct.ephemeris.has_value());

  const ModifiedJulianDate cache_end = epoch + TimeSpan::from_hours(3.0);
  constellation.cache_window.end = cache_end;
  constellation.cache_window.start = cache_end - TimeSpan::from_hours(5.0);
  auto ended = nv::prepare_uct_validity(constellation, uct);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->end, cache_end);
  EXPECT_NEAR(seconds_between(ended->end, ended->start), period, 1e-6);

  // A cache starting inside the last period clips the window.
  constellation.cache_window.start = cache_end - TimeSpan::from_minutes(10.0);
  auto clipped = nv::prepare_uct_validity(constellation, uct);
  ASSERT_TRUE(clipped.has_value());
  EXPECT_EQ(clipped->start, *constellation.cache_window.start);
  EXPECT_EQ(clipped->end, cache_end);
}

TEST(UCTValidityWindow, RefusesAUCTWithoutAnOrbit) {
  const Constellation empty = Constellation::create();
  Satellite bare;
  bare.id = "lost-7";
  auto none = nv::prepare_uct_validity(empty, bare);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "UCT satellite lost-7 has no valid orbit state");

  Satellite hollow;
  hollow.ephemeris = nv::SharedEphemeris();
  auto empty_cache = nv::uct_validity(empty, hollow, {}, {});
  ASSERT_FALSE(empty_cache.has_value());
  EXPECT_EQ(empty_cache.error().message(), "UCT ephemeris has no states");
}

// `count` associations, each with a cross-line-of-sight value of `cross_los` (none when
// absent), spread evenly over `span_seconds` from the first.
std::vector<ObservationAssociation> associations(std::size_t count, std::optional<double> cross_los,
                                                 double span_seconds, const ModifiedJulianDate& first) {
  std::vector<ObservationAssociation> out;
  for (std::size_t i = 0; i < count; ++i) {
    ObservationAssociation a;
    a.residual.epoch =
        first + TimeSpan::from_seconds(count == 1 ? 0.0 : span_seconds * static_cast<double>(i) / (count - 1.0));
    a.residual.cross_line_of_sight = cross_los;
    a.observation_id = "o" + std::to_string(i);
    a.satellite_id = "uct";
    out.push_back(a);
  }
  // Out of time order: the span is taken from the extremes, not the ends of the list.
  if (out.size() > 2) std::swap(out.front(), out[out.size() / 2]);
  return out;
}

TEST(UCTValidityClassification, LikelyRealNeedsFiveAssociationsWithin5KmOverFifteenMinutes) {
  use_test_eop_tables();
  const Satellite uct = uct_with_radii(6770.0, 6790.0);
  const Constellation empty = Constellation::create();
  const ModifiedJulianDate first = uct.tle->mean_elements.epoch - TimeSpan::from_minutes(40.0);
  struct Case {
    std::size_t count;
    std::optional<double> cross_los;
    double span_seconds;
    UCTValidity expected;
  };
  for (const Case& c : {
           Case{5, 5.0, 900.0, UCTValidity::LikelyReal},
           Case{6, 0.1, 3600.0, UCTValidity::LikelyReal},
           Case{4, 5.0, 900.0, UCTValidity::Inconclusive},
           Case{5, 5.0, 894.0, UCTValidity::Inconclusive},       // 14.9 minutes
           Case{5, 5.0, 899.999, UCTValidity::Inconclusive},     // just short of 15 minutes
           Case{5, 5.000001, 900.0, UCTValidity::Inconclusive},  // RMS just above the bound
           Case{5, std::nullopt, 900.0, UCTValidity::Inconclusive},
       }) {
    auto context = nv::prepare_uct_validity(empty, uct);
    ASSERT_TRUE(context.has_value());
    auto report =
        nv::uct_validity_report(empty, uct, std::move(*context),
                                associations(c.count, c.cross_los, c.span_seconds, first), UCTObservability::Confirmed);
    ASSERT_TRUE(report.has_value()) << report.error().message();
    EXPECT_EQ(report->validity, c.expected) << c.count << " " << c.span_seconds;
    EXPECT_EQ(report->associations.size(), c.count);
    EXPECT_EQ(report->observability, UCTObservability::Confirmed);
    EXPECT_EQ(report->satellite_id, "uct");
  }

  // The earliest epoch is taken into the latest one's time system: 900 s in all, though its
  // TAI reading is 37 s later than the UTC one.
  auto across_systems = associations(5, 5.0, 900.0, first);
  for (auto& a : across_systems)
    if (a.residual.epoch == first) a.residual.epoch = *first.to_system(nv::TimeSystem::TAI);
  {
    auto context = nv::prepare_uct_validity(empty, uct);
    ASSERT_TRUE(context.has_value());
    auto report = nv::uct_validity_report(empty, uct, std::move(*context), across_systems, UCTObservability::Confirmed);
    ASSERT_TRUE(report.has_value()) << report.error().message();
    EXPECT_EQ(report->validity, UCTValidity::LikelyReal);
  }

  // An earliest epoch the tables cannot bring into the latest one's system leaves no verdict.
  auto unconvertible = associations(5, 5.0, 900.0, first);
  for (auto& a : unconvertible)
    if (a.residual.epoch == first) a.residual.epoch = ModifiedJulianDate(15000, 0, nv::TimeSystem::UT1);
  {
    auto context = nv::prepare_uct_validity(empty, uct);
    ASSERT_TRUE(context.has_value());
    auto report = nv::uct_validity_report(empty, uct, std::move(*context), unconvertible, UCTObservability::Confirmed);
    ASSERT_FALSE(report.has_value());
    EXPECT_TRUE(report.error().message().starts_with("UCT association span cannot be measured: "));
  }

  // The RMS runs over the associations that have a value: two without one do not dilute it.
  auto mixed = associations(5, 5.0, 900.0, first);
  mixed[1].residual.cross_line_of_sight.reset();
  mixed[3].residual.cross_line_of_sight.reset();
  mixed[0].residual.cross_line_of_sight = 5.5;
  auto context = nv::prepare_uct_validity(empty, uct);
  ASSERT_TRUE(context.has_value());
  auto report = nv::uct_validity_report(empty, uct, std::move(*context), mixed, UCTObservability::Confirmed);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->validity, UCTValidity::Inconclusive);  // sqrt((30.25 + 25 + 25) / 3) > 5
}

TEST(UCTValidityClassification, ScreeningClassesFollowWhenTheAssociationsFallShort) {
  const Satellite uct = uct_with_radii(6770.0, 6790.0);
  const ModifiedJulianDate first = uct.tle->mean_elements.epoch - TimeSpan::from_minutes(40.0);

  // A member trailing on the same orbit by about 1.5 km stays inside the 5 km gate all along.
  nv::TLE trailing = *uct.tle;
  trailing.mean_elements.elements.mean_anomaly -= 1.5 / 6780.0;
  // A member on a plane tilted by 2 degrees meets the UCT at the nodes, only briefly.
  nv::TLE crossing = *uct.tle;
  crossing.mean_elements.elements.inclination += 2.0 * std::numbers::pi / 180.0;

  struct Case {
    std::vector<nv::TLE> members;
    std::size_t associations;
    UCTValidity expected;
  };
  for (const Case& c :
       {Case{{trailing}, 4, UCTValidity::PossibleCrossTag}, Case{{crossing}, 4, UCTValidity::PossibleManeuver},
        Case{{trailing, crossing}, 5, UCTValidity::LikelyReal}}) {
    Constellation constellation = Constellation::create();
    for (std::size_t k = 0; k < c.members.size(); ++k)
      constellation.add_satellite("m" + std::to_string(k), Satellite::from_tle(c.members[k]));
    auto report = nv::uct_validity_report(constellation, uct, *nv::prepare_uct_validity(constellation, uct),
                                          associations(c.associations, 1.0, 1200.0, first), UCTObservability::Possible);
    ASSERT_TRUE(report.has_value()) << report.error().message();
    EXPECT_EQ(report->validity, c.expected) << c.members.size() << " " << c.associations;
    if (c.expected == UCTValidity::PossibleCrossTag) {
      ASSERT_FALSE(report->possible_cross_tags.empty());
      EXPECT_LE(report->possible_cross_tags.front().minimum_distance, 5.0);
    }
    if (c.expected == UCTValidity::PossibleManeuver) {
      EXPECT_TRUE(report->possible_cross_tags.empty());
      ASSERT_FALSE(report->possible_origins.empty());
      EXPECT_LE(report->possible_origins.front().distance, 5.0);
    }
    // Both screening lists are kept whatever the verdict.
    if (c.members.size() == 2) EXPECT_FALSE(report->possible_cross_tags.empty());
  }
}

}  // namespace
