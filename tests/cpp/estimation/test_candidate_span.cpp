// Candidate spans: the member-set id, the sorted ids, the observation window across members and
// time systems, and the four refusals in their order.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "estimation/observation/observation.hpp"
#include "estimation/uct/candidate_span.hpp"

namespace {

using nv::ModifiedJulianDate;
using nv::TimeSystem;
using nv::Tracklet;

// Direction, observer and sensor are the same in every observation built here, so the members
// differ only in their ids and epochs. The one epoch dates both the observer state and the
// topocentric state.
nv::Observation observation_at(const ModifiedJulianDate& epoch) {
  nv::TopocentricElements e;
  e.right_ascension = 0.1;
  e.declination = 0.2;
  const nv::CartesianState observer{epoch, nv::CartesianVector{6378.0, 0.0, 0.0}, std::nullopt, std::nullopt,
                                    nv::ReferenceFrame::TEME};
  return nv::Observation::create(nv::Sensor{}, nv::TopocentricState(e, observer, epoch, nv::ReferenceFrame::TEME));
}

// Fills the fields directly instead of going through `Tracklet::create`, and keeps the epochs in
// the order given. An empty `epochs` yields a tracklet without observations, which the refusal
// cases need.
Tracklet tracklet(std::string id, std::vector<ModifiedJulianDate> epochs) {
  Tracklet t;
  t.id = std::move(id);
  for (const auto& epoch : epochs) t.observations.push_back(observation_at(epoch));
  return t;
}

ModifiedJulianDate utc(std::int64_t days, std::int64_t ns) { return {days, ns, TimeSystem::UTC}; }

// `EXPECT_FALSE` records a failure but does not stop, so `error()` must not be read from a span
// that was built after all. The empty string returned then fails the caller's text comparison too.
std::string error_text(const std::vector<Tracklet>& members, double score) {
  auto span = nv::build_candidate_span(members, score);
  EXPECT_FALSE(span.has_value());
  return span ? std::string() : span.error().to_string();
}

TEST(CandidateSpan, IdDependsOnlyOnTheMemberSet) {
  // The last two sets spell the same characters when joined, yet their ids must differ: the
  // boundary between tracklet ids has to count. The literals also catch a change that alters the
  // ids consistently.
  const std::vector<std::string> t1{"T1"}, ab{"a", "b"}, joined{"ab"};
  EXPECT_EQ(nv::span_content_id(t1), "uct-90366218d3f26a6d");
  EXPECT_EQ(nv::span_content_id(ab), "uct-b4910a308bcf6ecc");
  EXPECT_EQ(nv::span_content_id(joined), "uct-907e3118d42fcccd");

  const auto a = tracklet("a", {utc(60000, 5)}), b = tracklet("b", {utc(60000, 7)}), c = tracklet("c", {utc(60001, 0)});
  auto forward = nv::build_candidate_span(std::vector<Tracklet>{b, a}, 0.5);
  auto backward = nv::build_candidate_span(std::vector<Tracklet>{a, b}, 0.5);
  ASSERT_TRUE(forward && backward);
  // Given as b, a, the members still get the id computed above from the sorted names alone, so
  // neither epochs nor score enter it.
  EXPECT_EQ(forward->id, "uct-b4910a308bcf6ecc");
  EXPECT_EQ(forward->id, backward->id);
  EXPECT_EQ(forward->tracklet_ids, (std::vector<std::string>{"a", "b"}));
  auto three = nv::build_candidate_span(std::vector<Tracklet>{c, a, b}, 0.5);
  ASSERT_TRUE(three);
  EXPECT_NE(three->id, forward->id);

  // Byte order: upper case before lower case, a prefix before its extensions.
  auto sorted = nv::build_candidate_span(std::vector<Tracklet>{tracklet("abc", {utc(1, 0)}), tracklet("a", {utc(1, 0)}),
                                                               tracklet("Z", {utc(1, 0)}), tracklet("ab", {utc(1, 0)})},
                                         1.0);
  ASSERT_TRUE(sorted);
  EXPECT_EQ(sorted->tracklet_ids, (std::vector<std::string>{"Z", "a", "ab", "abc"}));
}

TEST(CandidateSpan, WindowSpansEveryMemberComparedAsStored) {
  auto single = nv::build_candidate_span(std::vector<Tracklet>{tracklet("x", {utc(60000, 10), utc(60000, 90)})}, 1.0);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->start_epoch, utc(60000, 10));
  EXPECT_EQ(single->end_epoch, utc(60000, 90));
  EXPECT_EQ(single->repr(), "UCTCandidateSpan(id='" + single->id + "', n_tracklets=1, score=1.0000)");

  // The later member starts first and the earlier one ends last: both ends come from different members.
  auto pair = nv::build_candidate_span(std::vector<Tracklet>{tracklet("p", {utc(60000, 50), utc(60002, 0)}),
                                                             tracklet("q", {utc(60000, 20), utc(60001, 0)})},
                                       0.25);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->start_epoch, utc(60000, 20));
  EXPECT_EQ(pair->end_epoch, utc(60002, 0));
  // From 60000 d 20 ns to 60002 d 0 ns is two days less 20 ns, so the whole-day part is 1, not 2.
  EXPECT_EQ(pair->duration()->days, 1);

  // Different time systems compare by days and nanoseconds first, without conversion.
  auto mixed =
      nv::build_candidate_span(std::vector<Tracklet>{tracklet("u", {utc(60000, 100)}),
                                                     tracklet("v", {ModifiedJulianDate(60000, 99, TimeSystem::TAI)})},
                               0.0);
  ASSERT_TRUE(mixed);
  // 99 ns is below 100 ns on the same day, so the TAI epoch is the start. Each end keeps its own
  // time system, so one window can carry two.
  EXPECT_EQ(mixed->start_epoch, ModifiedJulianDate(60000, 99, TimeSystem::TAI));
  EXPECT_EQ(mixed->end_epoch, utc(60000, 100));
}

TEST(CandidateSpan, RefusalsInTheirOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string score_text = "candidate span score must be finite and in 0..=1; got ";
  const auto a = tracklet("a", {utc(60000, 0)});
  const auto empty = tracklet("e", {});
  struct Case {
    std::vector<Tracklet> members;
    double score;
    std::string text;
  };
  // Rows with two faults fix the order of the checks: no members is reported before the NaN score,
  // the score before the repeated `a`, and the repeated `a` before the member without
  // observations. An empty text marks the one row that must be accepted, a tiny but positive
  // score. The inclusive ends 0 and 1 are accepted in the window test.
  const std::vector<Case> cases{
      {{}, nan, "candidate span requires at least one tracklet"},
      {{a, a}, 1.0000001, score_text + "1.0000001"},
      {{a}, -0.1, score_text + "-0.1"},
      {{a}, nan, score_text + "NaN"},
      {{a}, std::numeric_limits<double>::infinity(), score_text + "inf"},
      {{a}, 1e-20, ""},
      {{empty, a, a}, 0.5, "candidate span member tracklet ids must be unique"},
      {{a, empty}, 0.5, "candidate span members must contain observations"},
      {{empty}, 0.5, "candidate span members must contain observations"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.text.empty()) {
      EXPECT_TRUE(nv::build_candidate_span(c.members, c.score).has_value());
      continue;
    }
    EXPECT_EQ(error_text(c.members, c.score), c.text);
  }
}

}  // namespace
