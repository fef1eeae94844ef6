// The knot store of an ephemeris: whatever is stored reads back bit for bit (epochs, positions,
// velocities, accelerations, frames, NaN payloads and signed zeros), whether the epochs are
// implied by a grid or kept per knot, through construction, appends, insertions and
// replacements, also in memory carved from a region shared with other arcs; and a table on a
// grid holds 48 bytes per knot.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "elements/ephemeris_knots.hpp"

using nv::CartesianState;
using nv::CartesianVector;
using nv::EphemerisKnots;
using nv::ModifiedJulianDate;
using nv::ReferenceFrame;
using nv::TimeSpan;
using nv::TimeSystem;

namespace {

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

bool same_bits(const CartesianVector& a, const CartesianVector& b) {
  return same_bits(a.x, b.x) && same_bits(a.y, b.y) && same_bits(a.z, b.z);
}

bool same_bits(const std::optional<CartesianVector>& a, const std::optional<CartesianVector>& b) {
  return a.has_value() == b.has_value() && (!a || same_bits(*a, *b));
}

// Every knot and every accessor against the states the table was given.
void expect_holds(const EphemerisKnots& knots, const std::vector<CartesianState>& want, const std::string& label) {
  ASSERT_EQ(knots.size(), want.size()) << label;
  ASSERT_EQ(knots.empty(), want.empty()) << label;
  for (std::size_t k = 0; k < want.size(); ++k) {
    const CartesianState got = knots[k];
    EXPECT_EQ(got.epoch, want[k].epoch) << label << " knot " << k;
    EXPECT_EQ(knots.epoch(k), want[k].epoch) << label << " knot " << k;
    EXPECT_TRUE(same_bits(got.position, want[k].position)) << label << " knot " << k;
    EXPECT_TRUE(same_bits(knots.position(k), want[k].position)) << label << " knot " << k;
    EXPECT_TRUE(same_bits(got.velocity, want[k].velocity)) << label << " knot " << k;
    EXPECT_TRUE(same_bits(knots.velocity(k), want[k].velocity)) << label << " knot " << k;
    EXPECT_EQ(knots.has_velocity(k), want[k].velocity.has_value()) << label << " knot " << k;
    EXPECT_TRUE(same_bits(got.acceleration, want[k].acceleration)) << label << " knot " << k;
    EXPECT_EQ(got.reference_frame, want[k].reference_frame) << label << " knot " << k;
    EXPECT_EQ(knots.frame(k), want[k].reference_frame) << label << " knot " << k;
  }
  if (!want.empty()) {
    EXPECT_EQ(knots.front_epoch(), want.front().epoch) << label;
    EXPECT_EQ(knots.back_epoch(), want.back().epoch) << label;
  }
  const std::vector<CartesianState> copied = knots.to_vector();
  ASSERT_EQ(copied.size(), want.size()) << label;
  for (std::size_t k = 0; k < want.size(); ++k)
    EXPECT_TRUE(copied[k].epoch == want[k].epoch && same_bits(copied[k].position, want[k].position))
        << label << " knot " << k;
}

const ModifiedJulianDate T0(60000, 43'200'000'000'000, TimeSystem::UTC);

CartesianState knot_at(const ModifiedJulianDate& epoch, double t) {
  return CartesianState{epoch, CartesianVector{7000.0 + t, -t, 0.5 * t}, CartesianVector{-1.0, 7.5, 1e-3 * t},
                        std::nullopt, ReferenceFrame::TEME};
}

std::vector<CartesianState> grid_knots(std::size_t n, TimeSpan step, const ModifiedJulianDate& start = T0) {
  std::vector<CartesianState> out;
  ModifiedJulianDate e = start;
  for (std::size_t k = 0; k < n; ++k, e = e + step) out.push_back(knot_at(e, static_cast<double>(k)));
  return out;
}

struct Case {
  std::string name;
  std::vector<CartesianState> states;
  std::optional<bool> implied;  // epochs implied by a grid (unset: either form may hold them)
};

std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back({"empty", {}, true});
  out.push_back({"one knot", grid_knots(1, TimeSpan::from_seconds(60.0)), true});
  out.push_back({"60 s grid", grid_knots(500, TimeSpan::from_seconds(60.0)), true});
  // Not a whole number of seconds nor exact in binary, but whole nanoseconds: still a grid.
  out.push_back(
      {"0.1 s grid over midnight",
       grid_knots(20'000, TimeSpan::from_seconds(0.1), ModifiedJulianDate(60000, 86'399'000'000'000, TimeSystem::UTC)),
       true});
  {
    auto s = grid_knots(40, TimeSpan::from_seconds(37.5));
    s.push_back(knot_at(s.back().epoch + TimeSpan::from_seconds(12.5), 40.0));  // a window end off the grid
    out.push_back({"grid with its end off the grid", s, false});
  }
  {
    auto s = grid_knots(30, TimeSpan::from_seconds(60.0));
    s[17].epoch = s[17].epoch + TimeSpan{0, 1};  // one nanosecond off
    out.push_back({"one knot a nanosecond off", s, false});
  }
  {
    auto s = grid_knots(6, TimeSpan::from_seconds(60.0));
    for (std::size_t k = 3; k < s.size(); ++k)
      s[k].epoch = ModifiedJulianDate(s[k].epoch.days(), s[k].epoch.nanoseconds(), TimeSystem::TAI);
    out.push_back({"time system changes", s, false});
  }
  {
    auto s = grid_knots(5, TimeSpan::from_seconds(60.0));
    s[2].epoch = s[1].epoch;
    out.push_back({"repeated epoch", s, false});
  }
  {
    auto s = grid_knots(5, TimeSpan::from_seconds(60.0));
    std::swap(s[0], s[1]);
    out.push_back({"first two out of order", s, false});
  }
  // Knots 300 000 days apart: beyond the span whose nanoseconds the grid multiplies out.
  out.push_back(
      {"very long steps", grid_knots(4, TimeSpan{300'000, 0}, ModifiedJulianDate(-400'000, 0, TimeSystem::TT)), false});
  out.push_back({"steps up to the largest epoch",
                 grid_knots(3, TimeSpan{10, 0}, ModifiedJulianDate::max(TimeSystem::UTC) - TimeSpan{15, 0}),
                 std::nullopt});
  {
    auto s = grid_knots(50, TimeSpan::from_seconds(60.0));
    s[0].velocity.reset();
    s[20].velocity.reset();
    s[7].acceleration = CartesianVector{1e-3, -2e-3, 3e-3};
    s[49].acceleration = CartesianVector{0.0, -0.0, 1.0};
    s[0].reference_frame = ReferenceFrame::GCRS;
    s[33].reference_frame = ReferenceFrame::ITRF;
    out.push_back({"velocity, acceleration and frame vary", s, true});
  }
  {
    auto s = grid_knots(8, TimeSpan::from_seconds(60.0));
    s[1].position.x = std::bit_cast<double>(std::uint64_t{0x7ff8'0000'dead'beef});
    s[2].position.y = -0.0;
    s[3].velocity->z = -std::numeric_limits<double>::infinity();
    s[4].velocity = CartesianVector{0.0, 0.0, 0.0};  // a zero velocity is still a velocity
    out.push_back({"NaN payload, signed zero, infinity", s, true});
  }
  return out;
}

}  // namespace

TEST(EphemerisKnots, EveryLayoutReadsBackWhatWasStored) {
  for (const Case& c : cases()) {
    const EphemerisKnots built(c.states);
    expect_holds(built, c.states, c.name + " (built)");
    if (c.implied) EXPECT_EQ(built.epochs_implied(), *c.implied) << c.name;

    EphemerisKnots pushed;
    for (const CartesianState& s : c.states) pushed.push_back(s);
    expect_holds(pushed, c.states, c.name + " (pushed)");
    if (c.implied) EXPECT_EQ(pushed.epochs_implied(), *c.implied) << c.name;

    // A table moved from reads as empty, whichever lists its knots used.
    EphemerisKnots source(c.states);
    const EphemerisKnots taken(std::move(source));
    expect_holds(taken, c.states, c.name + " (moved)");
    expect_holds(source, {}, c.name + " (moved from)");  // NOLINT(bugprone-use-after-move)

    // Iteration gives the same knots.
    std::size_t k = 0;
    for (const CartesianState& s : built) EXPECT_EQ(s.epoch, c.states[k++].epoch) << c.name;
    EXPECT_EQ(k, c.states.size()) << c.name;
  }
}

// The batch write path: a preset grid filled with bare position and velocity records equals the
// same knots stored whole, at six doubles a knot.
TEST(EphemerisKnots, PresetGridStoresFortyEightBytesPerKnot) {
  const TimeSpan step = TimeSpan::from_seconds(60.0);
  const std::vector<CartesianState> want = grid_knots(1440, step);
  EphemerisKnots knots = EphemerisKnots::on_grid(T0, 60'000'000'000, ReferenceFrame::TEME, want.size());
  for (std::size_t k = want.size(); k-- > 0;) {
    const CartesianState& s = want[k];
    knots.set_position_velocity(k, s.position.x, s.position.y, s.position.z, s.velocity->x, s.velocity->y,
                                s.velocity->z);
  }
  expect_holds(knots, want, "preset grid");
  EXPECT_TRUE(knots.epochs_implied());
  EXPECT_EQ(knots.stored_bytes(), 48 * want.size());
  EXPECT_EQ(EphemerisKnots(want).stored_bytes(), 48 * want.size());

  // A first knot off the preset start starts a grid of its own.
  EphemerisKnots moved = EphemerisKnots::on_grid(T0, 60'000'000'000, ReferenceFrame::TEME, 0);
  const std::vector<CartesianState> later = grid_knots(4, TimeSpan::from_seconds(30.0), T0 + step);
  for (const CartesianState& s : later) moved.push_back(s);
  expect_holds(moved, later, "preset grid, other start");
  EXPECT_TRUE(moved.epochs_implied());
}

// The out-of-order write path: knots made at a list of epochs, on a grid or off it, then written
// in any order, one of them replaced whole.
TEST(EphemerisKnots, KnotsMadeAtEpochsTakeTheirValuesInAnyOrder) {
  std::vector<CartesianState> on = grid_knots(300, TimeSpan::from_seconds(20.0));
  std::vector<CartesianState> off = on;
  off.back().epoch = off.back().epoch + TimeSpan::from_seconds(3.0);
  for (std::vector<CartesianState>* want : {&on, &off}) {
    (*want)[5].velocity.reset();
    (*want)[6].reference_frame = ReferenceFrame::ITRF;
    std::vector<ModifiedJulianDate> epochs;
    for (const CartesianState& s : *want) epochs.push_back(s.epoch);
    EphemerisKnots knots = EphemerisKnots::at_epochs(epochs, ReferenceFrame::TEME);
    EXPECT_EQ(knots.epochs_implied(), want == &on);
    for (std::size_t k = want->size(); k-- > 0;) {
      const CartesianState& s = (*want)[k];
      if (k == 5 || k == 6)
        knots.replace(k, s);
      else
        knots.set_position_velocity(k, s.position.x, s.position.y, s.position.z, s.velocity->x, s.velocity->y,
                                    s.velocity->z);
    }
    expect_holds(knots, *want, want == &on ? "at grid epochs" : "at epochs off a grid");
  }
}

// Random appends, insertions and replacements (at a knot's own epoch or a new one) against a
// plain list of states: the per-knot slots appear as knots start to differ and stay aligned.
TEST(EphemerisKnots, ChangesKeepEveryKnotInPlace) {
  std::mt19937_64 rng(30);
  const ReferenceFrame frames[] = {ReferenceFrame::TEME, ReferenceFrame::GCRS, ReferenceFrame::ITRF};
  for (int round = 0; round < 40; ++round) {
    std::vector<CartesianState> want;
    EphemerisKnots knots;
    ModifiedJulianDate next = T0;
    const TimeSpan step = TimeSpan::from_seconds(round % 2 ? 60.0 : 0.25);
    auto random_state = [&](const ModifiedJulianDate& epoch) {
      CartesianState s = knot_at(epoch, static_cast<double>(rng() % 1000));
      // Mostly plain grid knots, so the implied form is exercised before a change leaves it.
      if (rng() % 8 == 0) s.velocity.reset();
      if (rng() % 8 == 0) s.acceleration = CartesianVector{1.0, 2.0, static_cast<double>(rng() % 7)};
      if (rng() % 8 == 0) s.reference_frame = frames[rng() % 3];
      return s;
    };
    for (int op = 0; op < 60; ++op) {
      const auto kind = rng() % 6;
      if (want.empty() || kind < 3) {
        want.push_back(random_state(next));
        knots.push_back(want.back());
        next = next + step;
      } else if (kind == 3) {
        const std::size_t i = rng() % (want.size() + 1);
        const CartesianState s = random_state(T0 - TimeSpan::from_seconds(static_cast<double>(rng() % 100)));
        want.insert(want.begin() + static_cast<std::ptrdiff_t>(i), s);
        knots.insert(i, s);
      } else {
        const std::size_t i = rng() % want.size();
        const CartesianState s = random_state(kind == 4 ? want[i].epoch : next + TimeSpan{0, 7});
        want[i] = s;
        knots.replace(i, s);
      }
      expect_holds(knots, want, "round " + std::to_string(round) + " op " + std::to_string(op));
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Arcs carved from one shared region: each reads back what was stored in it as a table of its
// own would, a copy and a table grown past its room move to memory of their own, the other arcs
// of the region are untouched by either, and the region lives exactly as long as an arc in it.
TEST(EphemerisKnots, ArcsCarvedFromASharedRegionStayApartAndKeepItAlive) {
  constexpr std::size_t ROOM = 50;
  constexpr std::size_t ARC_BYTES = ROOM * 48;  // a multiple of 64: every arc starts on a line
  std::shared_ptr<nv::BulkRegion> region = nv::BulkRegion::create(3 * ARC_BYTES);
  const std::weak_ptr<nv::BulkRegion> watch = region;
  std::vector<std::vector<CartesianState>> want(3);
  std::vector<EphemerisKnots> arcs(3);
  for (std::size_t a = 0; a < 3; ++a) {
    arcs[a].adopt_region(region, region->data() + a * ARC_BYTES, ROOM);
    EXPECT_TRUE(arcs[a].in_region() && arcs[a].empty() && arcs[a].capacity() == ROOM);
    for (std::size_t k = 0; k < ROOM; ++k) {
      want[a].push_back(knot_at(T0 + TimeSpan::from_seconds(60.0 * static_cast<double>(k)),
                                1000.0 * static_cast<double>(a) + static_cast<double>(k)));
      arcs[a].push_back(want[a].back());
    }
  }
  region.reset();
  for (std::size_t a = 0; a < 3; ++a) {
    expect_holds(arcs[a], want[a], "carved arc " + std::to_string(a));
    EXPECT_TRUE(arcs[a].in_region());
  }
  const EphemerisKnots copy = arcs[0];
  EXPECT_FALSE(copy.in_region());
  want[1].push_back(knot_at(T0 - TimeSpan::from_seconds(1.0), -1.0));
  arcs[1].insert(0, want[1].back());
  std::rotate(want[1].begin(), want[1].end() - 1, want[1].end());
  EXPECT_FALSE(arcs[1].in_region());
  expect_holds(arcs[1], want[1], "grown past its room");
  arcs[0] = EphemerisKnots();
  arcs[1] = EphemerisKnots();
  expect_holds(copy, want[0], "copy of a dropped arc");
  expect_holds(arcs[2], want[2], "the last arc in the region");
  EXPECT_FALSE(watch.expired());
  arcs[2] = EphemerisKnots();
  EXPECT_TRUE(watch.expired());
}
