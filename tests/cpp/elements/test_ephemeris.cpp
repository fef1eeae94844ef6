// The ephemeris record: which knot or bracket answers a lookup (end knots, exact knots, the
// uniform index, the search, the leap-second time line), the interpolation form the knots
// select, grid detection and its upkeep through pushes and insertions, radius bounds, windows
// and packed screening knots, stitching, and the copy-on-write handle.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <random>

#include "elements/ephemeris.hpp"
#include "eop_fixtures.hpp"
#include "math/hermite.hpp"
#include "state_assertions.hpp"

using nv::CartesianState;
using nv::CartesianVector;
using nv::Ephemeris;
using nv::ModifiedJulianDate;
using nv::TimeSpan;
using nv::TimeSystem;

// Counts allocations made on the thread that asks, so a test can prove a loop allocates nothing.
namespace {
thread_local bool counting = false;
thread_local long allocations = 0;
}  // namespace

// The replacements pair malloc with free themselves; the compiler cannot see that through
// inlined callers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (counting) ++allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
// Every other unaligned form too: a sanitizer supplies its own for any form left out, and its
// memory would then reach the free() above (the standard library's temporary buffers use the
// nothrow pair).
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (counting) ++allocations;
  return std::malloc(size ? size : 1);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

// Changes knot i of a table through the table's own accessor.
template <class Change>
void edit_knot(Ephemeris& e, std::size_t i, Change change) {
  CartesianState knot = e.knots[i];
  change(knot);
  e.knots.replace(i, std::move(knot));
}

const ModifiedJulianDate kT0(60000, 0, TimeSystem::UTC);

ModifiedJulianDate at(double seconds, const ModifiedJulianDate& from = kT0) {
  return from + TimeSpan::from_seconds(seconds);
}

struct Knot {
  double t;
  bool velocity = true;
  bool acceleration = false;
};

// A knot on a smooth arc (positions, velocities and accelerations consistent), so the
// interpolation forms differ from each other but each is close to the arc.
CartesianState arc_state(const ModifiedJulianDate& epoch, double t, bool velocity = true, bool acceleration = false) {
  const double w = 1e-3;
  CartesianState s;
  s.epoch = epoch;
  s.position = {7000.0 * std::cos(w * t), 7000.0 * std::sin(w * t), 10.0 + 0.5 * t};
  if (velocity) s.velocity = CartesianVector{-7.0 * std::sin(w * t), 7.0 * std::cos(w * t), 0.5};
  if (acceleration) s.acceleration = CartesianVector{-7e-3 * std::cos(w * t), -7e-3 * std::sin(w * t), 0.0};
  return s;
}

Ephemeris table_of(const std::vector<Knot>& knots) {
  std::vector<CartesianState> states;
  for (const Knot& k : knots) states.push_back(arc_state(at(k.t), k.t, k.velocity, k.acceleration));
  return *Ephemeris::from_states_placeholder_norad("sat", std::move(states));
}

Ephemeris grid(int count, double step, bool acceleration = false) {
  std::vector<Knot> knots;
  for (int k = 0; k < count; ++k) knots.push_back({k * step, true, acceleration});
  return table_of(knots);
}

}  // namespace

TEST(Ephemeris, EmptyTableAnswersNothing) {
  const Ephemeris empty;
  EXPECT_FALSE(empty.state_at_epoch(kT0));
  EXPECT_FALSE(empty.position_at_epoch(kT0));
  EXPECT_FALSE(empty.radius_bounds());
  EXPECT_FALSE(empty.get_epoch_range());
  EXPECT_FALSE(empty.covers_epoch(kT0));
  EXPECT_FALSE(empty.covers_range(kT0, kT0));
  EXPECT_FALSE(Ephemeris::from_states_placeholder_norad("x", {}));
  EXPECT_FALSE(empty.uniform_window(kT0, kT0));
}

TEST(Ephemeris, OneKnotAnswersItselfAtEveryEpoch) {
  const CartesianState only = arc_state(at(30.0), 30.0, true, true);
  const Ephemeris e = Ephemeris::from_states("one", std::nullopt, only, 8);
  EXPECT_EQ(e.norad_id, 99999);
  EXPECT_GE(e.knots.capacity(), 8u);
  EXPECT_FALSE(e.uniform_grid.step_seconds);
  const double r = only.position.to_eigen().norm();
  EXPECT_EQ(e.radius_bounds(), std::pair(r, r));
  for (double t : {-1e6, 0.0, 30.0, 31.0, 1e9}) {
    expect_same_state(*e.state_at_epoch(at(t)), only);
    EXPECT_EQ(*e.position_at_epoch(at(t)), only.position.to_eigen());
  }
}

// The same questions through the uniform index and through the search: knots and ends answer
// unchanged (own epoch, acceleration kept), and between knots both paths agree bit for bit.
TEST(Ephemeris, UniformIndexAndSearchGiveTheSameAnswers) {
  Ephemeris uniform = grid(9, 60.0, true);
  ASSERT_TRUE(uniform.uniform_grid.usable());
  Ephemeris searched = uniform;
  searched.uniform_grid.is_uniform = false;
  for (const Ephemeris* e : {&uniform, &searched}) {
    const auto& knots = e->knots;
    expect_same_state(*e->state_at_epoch(at(-3600.0)), knots.front());
    expect_same_state(*e->state_at_epoch(at(0.0)), knots.front());
    expect_same_state(*e->state_at_epoch(at(480.0)), knots.back());
    expect_same_state(*e->state_at_epoch(at(1e7)), knots.back());
    expect_same_state(*e->state_at_epoch(at(240.0)), knots[4]);
    EXPECT_EQ(*e->position_at_epoch(at(1e7)), knots.back().position.to_eigen());
  }
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> within(0.0, 480.0);
  for (int i = 0; i < 200; ++i) {
    const auto epoch = at(within(rng));
    const auto a = *uniform.state_at_epoch(epoch);
    const auto b = *searched.state_at_epoch(epoch);
    expect_same_state(a, b);
    EXPECT_EQ(a.epoch, epoch);
    EXPECT_FALSE(a.acceleration);
    EXPECT_EQ(*uniform.position_at_epoch(epoch), a.position.to_eigen());
    // Close to the arc the knots sample (quintic on a 60 s step: well under a millimetre).
    const auto truth = arc_state(epoch, (epoch - kT0).in_seconds());
    EXPECT_LT((a.position.to_eigen() - truth.position.to_eigen()).norm(), 1e-6);
  }
}

// Tables whose knots lie on a whole number of nanoseconds answer through integer offsets; the
// answers must be those of the floating uniform path, bit for bit, for steps that are not whole
// seconds, grids that cross midnight, in several time systems, and queries a nanosecond from a
// knot or at the edge of the shortcut's margin. The floating path is restated here from its
// parts; between knots the search must agree with it too.
TEST(Ephemeris, IntegerGridLookupsMatchTheSearchBitForBit) {
  struct Grid {
    std::int64_t step_ns;
    int count;
    bool acceleration;
    TimeSystem system;
  };
  const Grid grids[] = {{60'000'000'000, 50, false, TimeSystem::UTC}, {100'000'000, 400, true, TimeSystem::TT},
                        {7'300'000'001, 90, false, TimeSystem::GPS},  {86'400'000'000'001, 6, true, TimeSystem::UTC},
                        {1'000, 200, false, TimeSystem::TAI},         {3, 40, false, TimeSystem::UTC}};
  std::mt19937_64 rng(11);
  for (const Grid& g : grids) {
    const ModifiedJulianDate late(60000, 86'399'000'000'000, g.system);  // one second before midnight
    std::vector<CartesianState> states;
    for (int k = 0; k < g.count; ++k) {
      const TimeSpan offset{0, static_cast<std::int64_t>(k) * g.step_ns};
      states.push_back(arc_state(late + offset, offset.in_seconds(), true, g.acceleration));
    }
    Ephemeris uniform = *Ephemeris::from_states_placeholder_norad("grid", std::move(states));
    ASSERT_TRUE(uniform.uniform_grid.usable()) << g.step_ns;
    Ephemeris searched = uniform;
    searched.uniform_grid.is_uniform = false;
    const auto& knots = uniform.knots;
    const double step = *uniform.uniform_grid.step_seconds;
    // The floating index, settled by exact epoch comparison (a query at a knot of a step not
    // exact in binary can fall just below the knot's index).
    auto floating = [&](const ModifiedJulianDate& epoch) {
      if (epoch <= knots.front().epoch) return knots.front();
      if (epoch >= knots.back().epoch) return knots.back();
      const double i = std::floor((epoch - uniform.uniform_grid.start_epoch).in_seconds() / step);
      auto k = static_cast<std::size_t>(std::clamp(i, 0.0, static_cast<double>(knots.size() - 2)));
      while (k > 0 && epoch < knots[k].epoch) --k;
      while (k + 2 < knots.size() && !(epoch < knots[k + 1].epoch)) ++k;
      if (knots[k].epoch == epoch) return knots[k];
      return nv::interpolate_state_between(knots[k], knots[k + 1], epoch);
    };

    const std::int64_t margin = g.step_ns >> 16;
    std::vector<std::int64_t> offsets;
    for (int k = 0; k < g.count; ++k)
      for (std::int64_t d :
           {std::int64_t{0}, std::int64_t{1}, std::int64_t{-1}, margin, margin + 1, -margin, -margin - 1})
        offsets.push_back(k * g.step_ns + d);
    for (int i = 0; i < 500; ++i)
      offsets.push_back(static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(g.step_ns * (g.count - 1))));
    for (std::int64_t x : offsets) {
      const ModifiedJulianDate epoch = late + TimeSpan{0, x};
      const auto a = *uniform.state_at_epoch(epoch);
      expect_same_state(a, floating(epoch));
      EXPECT_EQ(*uniform.position_at_epoch(epoch), a.position.to_eigen());
      expect_same_state(a, *searched.state_at_epoch(epoch));
      if (::testing::Test::HasFailure()) {
        ADD_FAILURE() << "step " << g.step_ns << " ns, offset " << x << " ns";
        return;
      }
    }
  }
}

// A query exactly at a knot answers that knot unchanged on every path and grid, including steps
// not exact in binary (0.1 s, 1/3 s), whose floating index falls just below the knot's for about
// a third of the knots, and grids written by stepping in floating seconds (intervals a
// nanosecond apart) or at whole nanoseconds.
TEST(Ephemeris, KnotQueriesAnswerTheKnotOnEveryGrid) {
  use_test_eop_tables();
  const double steps[] = {0.1, 1.0 / 3.0, 0.7, 60.0, 86400.0 / 7.0, 1e-3};
  for (double step : steps) {
    for (bool whole_nanoseconds : {false, true}) {
      std::vector<CartesianState> states;
      const auto step_ns = static_cast<std::int64_t>(std::llround(step * 1e9));
      for (int k = 0; k < 3000; ++k) {
        const ModifiedJulianDate epoch = whole_nanoseconds ? kT0 + TimeSpan{0, k * step_ns} : at(k * step);
        states.push_back(arc_state(epoch, k * step, true, k % 2 == 0));
      }
      Ephemeris uniform = *Ephemeris::from_states_placeholder_norad("grid", std::move(states));
      ASSERT_TRUE(uniform.uniform_grid.usable()) << step;
      Ephemeris searched = uniform;
      searched.uniform_grid.is_uniform = false;
      Ephemeris timeline = uniform;
      timeline.continuous_timeline = nv::build_continuous_timeline(timeline.knots);
      ASSERT_TRUE(timeline.continuous_timeline);
      int wrong = 0;
      for (const Ephemeris* e : {&uniform, &searched, &timeline}) {
        for (const CartesianState& knot : e->knots) {
          const auto got = *e->state_at_epoch(knot.epoch);
          const bool same = got.epoch == knot.epoch && got.position == knot.position && got.velocity == knot.velocity &&
                            got.acceleration == knot.acceleration;
          const bool same_position = *e->position_at_epoch(knot.epoch) == knot.position.to_eigen();
          wrong += !same + !same_position;
        }
      }
      EXPECT_EQ(wrong, 0) << "step " << step << (whole_nanoseconds ? " at whole nanoseconds" : "");
    }
  }
}

// Intervals may differ from the first by up to the grid tolerance, so on a fine grid the
// floating index drifts whole knots away from the bracket: lookups must still answer the
// bracket the search finds.
TEST(Ephemeris, DriftingGridAnswersTheTrueBracket) {
  std::vector<CartesianState> states;
  ModifiedJulianDate epoch = kT0;
  for (int k = 0; k < 3000; ++k) {
    states.push_back(arc_state(epoch, (epoch - kT0).in_seconds()));
    epoch = epoch + TimeSpan{0, k == 0 ? 1'000'000 : 1'009'000};  // 1 ms, then 1.009 ms
  }
  Ephemeris uniform = *Ephemeris::from_states_placeholder_norad("drift", std::move(states));
  ASSERT_TRUE(uniform.uniform_grid.usable());
  Ephemeris searched = uniform;
  searched.uniform_grid.is_uniform = false;
  for (std::size_t k = 0; k + 1 < uniform.knots.size(); k += 7) {
    const ModifiedJulianDate mid = uniform.knots[k].epoch + TimeSpan{0, 500'000};
    expect_same_state(*uniform.state_at_epoch(mid), *searched.state_at_epoch(mid));
    expect_same_state(*uniform.state_at_epoch(uniform.knots[k].epoch), uniform.knots[k]);
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "knot " << k;
      return;
    }
  }
  // A screening window covers what it is asked for: its first knot at or before the start, its
  // last at or after the end (the floating index alone lands tens of knots inside).
  for (std::size_t k = 100; k + 200 < uniform.knots.size(); k += 97) {
    const ModifiedJulianDate start = uniform.knots[k].epoch + TimeSpan{0, 300'000};
    const ModifiedJulianDate end = uniform.knots[k + 150].epoch + TimeSpan{0, 300'000};
    const auto window = uniform.uniform_window(start, end);
    ASSERT_TRUE(window);
    EXPECT_LE(window->knots->epoch(window->first), start) << k;
    EXPECT_GE(window->knots->epoch(window->first + window->count - 1), end) << k;
  }
}

// Tables built from outside input are checked for order; the message names both knots.
TEST(Ephemeris, KnotOrderCheck) {
  const Ephemeris ordered = table_of({{0}, {60}, {120}});
  EXPECT_FALSE(nv::first_knot_out_of_order(ordered.knots.to_vector()));
  // Two states at one instant are refused too: interpolation near them would follow neither.
  const Ephemeris repeated = table_of({{0}, {60}, {60}, {120}});
  ASSERT_EQ(nv::first_knot_out_of_order(repeated.knots.to_vector()), std::optional<std::size_t>(2));
  EXPECT_EQ(nv::knot_order_error(repeated.knots.to_vector(), 2),
            "state 2 at " + repeated.knots[2].epoch.to_iso() + " repeats the epoch of state 1");
  EXPECT_FALSE(nv::first_knot_out_of_order({}));
  const Ephemeris backwards = table_of({{0}, {60}, {120}, {90}, {30}});
  const auto k = nv::first_knot_out_of_order(backwards.knots.to_vector());
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, 3u);
  EXPECT_EQ(
      nv::knot_order_error(backwards.knots.to_vector(), *k),
      "state 3 at " + backwards.knots[3].epoch.to_iso() + " precedes state 2 at " + backwards.knots[2].epoch.to_iso());
}

// What the two knots carry chooses the form; the result never carries an acceleration, takes
// the requested epoch and the earlier knot's frame.
TEST(Ephemeris, KnotContentsChooseTheInterpolationForm) {
  enum Form { Quintic, Cubic, Linear };
  struct Case {
    Knot a, b;
    Form form;
  };
  const Case cases[] = {
      {{0, true, true}, {60, true, true}, Quintic},  {{0, true, true}, {60, true, false}, Cubic},
      {{0, true, false}, {60, true, true}, Cubic},   {{0, true, false}, {60, true, false}, Cubic},
      {{0, false, false}, {60, true, true}, Linear}, {{0, true, true}, {60, false, false}, Linear},
  };
  const double s = 0.3;
  for (const Case& c : cases) {
    Ephemeris e = table_of({c.a, c.b});
    edit_knot(e, 1, [](CartesianState& s) { s.reference_frame = nv::ReferenceFrame::ITRF; });
    const CartesianState a = e.knots[0];
    const CartesianState b = e.knots[1];
    const auto epoch = at(60.0 * s);
    const auto got = *e.state_at_epoch(epoch);
    EXPECT_EQ(got.epoch, epoch);
    EXPECT_EQ(got.reference_frame, nv::ReferenceFrame::TEME);
    EXPECT_FALSE(got.acceleration);
    Eigen::Vector3d position;
    std::optional<Eigen::Vector3d> velocity;
    if (c.form == Quintic) {
      const auto r = nv::math::quintic_hermite_state(
          {a.position.to_eigen(), a.velocity->to_eigen(), a.acceleration->to_eigen()},
          {b.position.to_eigen(), b.velocity->to_eigen(), b.acceleration->to_eigen()}, 60.0, s);
      position = r.position;
      velocity = r.velocity;
    } else if (c.form == Cubic) {
      const auto r = nv::math::cubic_hermite_state(a.position.to_eigen(), a.velocity->to_eigen(), b.position.to_eigen(),
                                                   b.velocity->to_eigen(), 60.0, s);
      position = r.position;
      velocity = r.velocity;
    } else {
      position = a.position.to_eigen() + (b.position.to_eigen() - a.position.to_eigen()) * s;
    }
    EXPECT_EQ(got.position.to_eigen(), position) << c.form;
    EXPECT_EQ(got.velocity.has_value(), velocity.has_value()) << c.form;
    if (velocity) {
      EXPECT_EQ(got.velocity->to_eigen(), *velocity) << c.form;
    }
    EXPECT_EQ(*e.position_at_epoch(epoch), position) << c.form;
    EXPECT_EQ(nv::interpolate_position_between(a, b, epoch), position) << c.form;
    expect_same_state(nv::interpolate_state_between(a, b, epoch), got);
  }
}

TEST(Ephemeris, GridDetection) {
  struct Case {
    std::vector<double> t;
    bool uniform;
    std::optional<double> step;
  };
  const Case cases[] = {
      {{0, 60, 120, 180.000009}, true, 60.0},  // 9 µs off the step is still the step
      {{0, 60, 120, 180.00002}, false, 60.0},
      {{0, 60, 150, 210}, false, 60.0},
      {{0, 30}, true, 30.0},
      {{5}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<Knot> knots;
    for (double t : c.t) knots.push_back({t});
    const Ephemeris e = table_of(knots);
    EXPECT_EQ(e.uniform_grid.is_uniform, c.uniform) << c.t.back();
    EXPECT_EQ(e.uniform_grid.step_seconds, c.step) << c.t.back();
    EXPECT_EQ(e.uniform_grid.start_epoch, at(c.t.front()));
  }
  // First two knots out of order: not uniform, and the earlier step stays.
  Ephemeris e = grid(3, 60.0);
  const CartesianState first = e.knots[0];
  e.knots.replace(0, e.knots[1]);
  e.knots.replace(1, first);
  nv::ephemeris_grid_and_radius_bounds(e);
  EXPECT_FALSE(e.uniform_grid.is_uniform);
  EXPECT_EQ(e.uniform_grid.step_seconds, 60.0);
}

// A push after the grid was computed: off the cadence the grid must stop steering lookups (the
// index would point past the pushed knot's true bracket); on the cadence it stays in use.
TEST(Ephemeris, PushAfterRecomputationKeepsLookupsRight) {
  Ephemeris e = grid(5, 60.0);  // knots 0 .. 240 s
  ASSERT_TRUE(e.uniform_grid.usable());
  e.push_state(arc_state(at(300.0), 300.0));
  EXPECT_TRUE(e.uniform_grid.usable());
  e.push_state(arc_state(at(390.0), 390.0));  // 90 s after the last knot
  EXPECT_FALSE(e.uniform_grid.is_uniform);
  const auto epoch = at(360.0);
  expect_same_state(*e.state_at_epoch(epoch), nv::interpolate_state_between(e.knots[5], e.knots[6], epoch));
  EXPECT_FALSE(e.cached_radius_bounds);
  nv::ephemeris_grid_and_radius_bounds(e);
  EXPECT_FALSE(e.uniform_grid.is_uniform);

  // Built by pushes and recomputed once: uniform; before the recomputation the search answers.
  Ephemeris built = Ephemeris::from_states("b", 7, arc_state(at(0.0), 0.0), 4);
  for (double t : {60.0, 120.0, 180.0}) built.push_state(arc_state(at(t), t));
  EXPECT_FALSE(built.uniform_grid.usable());
  const auto before = *built.state_at_epoch(at(100.0));
  nv::ephemeris_grid_and_radius_bounds(built);
  EXPECT_TRUE(built.uniform_grid.usable());
  expect_same_state(*built.state_at_epoch(at(100.0)), before);
  EXPECT_EQ(built.norad_id, 7);
}

TEST(Ephemeris, InsertKeepsOrderGridAndBounds) {
  struct Case {
    const char* name;
    double t;
    std::size_t count;
    std::size_t index;
    bool uniform;
  };
  const Case cases[] = {
      {"replace a knot", 120.0, 5, 2, true},          {"append at the cadence", 300.0, 6, 5, true},
      {"prepend at the cadence", -60.0, 6, 0, true},  {"halve an interval", 90.0, 6, 2, false},
      {"append off the cadence", 250.0, 6, 5, false},
  };
  for (const Case& c : cases) {
    Ephemeris e = grid(5, 60.0);
    e.continuous_timeline = nv::ContinuousTimeline{};
    CartesianState s = arc_state(at(c.t), c.t);
    s.position.z += 1000.0;  // outside the earlier bounds
    const double r = s.position.to_eigen().norm();
    e.insert_state(s);
    EXPECT_EQ(e.knots.size(), c.count) << c.name;
    expect_same_state(e.knots[c.index], s);
    EXPECT_EQ(e.uniform_grid.is_uniform, c.uniform) << c.name;
    EXPECT_EQ(e.uniform_grid.start_epoch, e.knots.front_epoch()) << c.name;
    EXPECT_EQ(e.cached_radius_bounds->second, r) << c.name;
    EXPECT_FALSE(e.continuous_timeline) << c.name;
    for (std::size_t k = 1; k < e.knots.size(); ++k) EXPECT_LT(e.knots[k - 1].epoch, e.knots[k].epoch) << c.name;
  }

  // A replaced knot's radius stays inside the bounds; after a push the bounds cover every knot.
  Ephemeris e = grid(3, 60.0);
  CartesianState far = arc_state(at(60.0), 60.0);
  far.position.x *= 3.0;
  e.insert_state(far);
  e.insert_state(arc_state(at(60.0), 60.0));
  EXPECT_GT(e.cached_radius_bounds->second, nv::radius_bounds_of(e.knots)->second);
  e.push_state(far);
  e.knots.back_epoch() = at(180.0);
  e.insert_state(arc_state(at(240.0), 240.0));
  EXPECT_EQ(e.cached_radius_bounds, nv::radius_bounds_of(e.knots));

  // Into an empty record, then a second knot: the step comes from the two knots.
  Ephemeris fresh;
  fresh.insert_state(arc_state(at(0.0), 0.0));
  EXPECT_FALSE(fresh.uniform_grid.step_seconds);
  fresh.insert_state(arc_state(at(45.0), 45.0));
  EXPECT_EQ(fresh.uniform_grid.step_seconds, 45.0);
  EXPECT_TRUE(fresh.uniform_grid.usable());
}

TEST(Ephemeris, RangeQueries) {
  const Ephemeris e = grid(3, 60.0);  // 0 .. 120 s
  EXPECT_EQ(e.get_epoch_range(), std::pair(at(0.0), at(120.0)));
  struct Case {
    double start, end;
    bool covered;
  };
  const Case cases[] = {{0, 120, true}, {100, 20, true}, {130, 20, true}, {-1, 20, false}, {0, 121, false}};
  for (const Case& c : cases) EXPECT_EQ(e.covers_range(at(c.start), at(c.end)), c.covered) << c.start << " " << c.end;
  EXPECT_TRUE(e.covers_epoch(at(120.0)));
  EXPECT_FALSE(e.covers_epoch(at(120.000000001)));
}

// Radius bounds over squared norms: a NaN knot is never chosen.
TEST(Ephemeris, RadiusBoundsSkipNaN) {
  Ephemeris e = grid(3, 60.0);
  edit_knot(e, 1, [](CartesianState& s) { s.position.x = std::numeric_limits<double>::quiet_NaN(); });
  nv::ephemeris_grid_and_radius_bounds(e);
  const auto bounds = *e.radius_bounds();
  EXPECT_EQ(bounds.first, e.knots[0].position.to_eigen().norm());
  EXPECT_FALSE(std::isnan(bounds.second));
}

// Equal instants in two time systems form a bracket of no length: its earlier knot answers.
TEST(Ephemeris, ZeroLengthBracketAnswersTheEarlierKnot) {
  use_test_eop_tables();
  const ModifiedJulianDate utc(60000, 43'200'000'000'000, TimeSystem::UTC);
  const ModifiedJulianDate tai = *utc.to_system(TimeSystem::TAI);  // 37 s later in the stored ordering
  Ephemeris e;
  e.knots = nv::EphemerisKnots({arc_state(utc, 0.0), arc_state(tai, 50.0)});
  nv::ephemeris_grid_and_radius_bounds(e);
  const auto between = utc + TimeSpan::from_seconds(10.0);
  expect_same_state(*e.state_at_epoch(between), e.knots[0]);
  EXPECT_EQ(*e.position_at_epoch(between), e.knots[0].position.to_eigen());
  // The same instant in another system is a knot of its own, after the first in stored order.
  Ephemeris one = Ephemeris::from_states("x", std::nullopt, arc_state(utc, 0.0), 2);
  one.insert_state(arc_state(ModifiedJulianDate(60000, 43'200'000'000'000, TimeSystem::TAI), 0.0));
  EXPECT_EQ(one.knots.size(), 2u);
  EXPECT_EQ(one.knots[1].epoch.time_system(), TimeSystem::TAI);
}

// Knots each minute across the leap second at the end of 2016: the time line places them 61 s
// apart over the midnight, so a query just before it interpolates with the true 61 s interval.
// Positions are set to the continuous seconds, so the linear lookup reads the time line back.
TEST(Ephemeris, TimeLineRunsThroughALeapSecond) {
  use_test_eop_tables();
  const ModifiedJulianDate start(57753, 86280LL * 1'000'000'000, TimeSystem::UTC);  // 2016-12-31 23:58:00
  const double continuous[] = {0.0, 60.0, 121.0, 181.0};
  std::vector<CartesianState> states;
  for (int k = 0; k < 4; ++k) {
    CartesianState s;
    s.epoch = start + TimeSpan::from_seconds(60.0 * k);
    s.position = {continuous[k], 0.0, 7000.0};
    states.push_back(s);
  }
  Ephemeris e = *Ephemeris::from_states_placeholder_norad("sun", states);
  e.continuous_timeline = nv::build_continuous_timeline(e.knots);
  ASSERT_TRUE(e.continuous_timeline);
  const auto& line = *e.continuous_timeline;
  EXPECT_EQ(line.anchor_utc, start);
  ASSERT_EQ(line.leap_steps.size(), 1u);
  EXPECT_EQ(line.leap_steps[0], std::pair(120.0, 1.0));
  for (int k = 0; k < 4; ++k) EXPECT_DOUBLE_EQ(line.tags_seconds[k], continuous[k]);
  EXPECT_DOUBLE_EQ(line.inverse_mean_step, 3.0 / 181.0);

  struct Case {
    double utc_seconds;  // after the anchor, as UTC counts them
    double continuous;
  };
  const Case cases[] = {{120.5, 121.5}, {119.5, 119.5}, {90.0, 90.0}, {150.0, 151.0}};
  for (const Case& c : cases) {
    const auto epoch = start + TimeSpan::from_seconds(c.utc_seconds);
    EXPECT_NEAR(e.state_at_epoch(epoch)->position.x, c.continuous, 1e-9) << c.utc_seconds;
    EXPECT_NEAR((*e.position_at_epoch(epoch)).x(), c.continuous, 1e-9) << c.utc_seconds;
    // The same instant named in TAI finds the same place.
    EXPECT_NEAR(e.state_at_epoch(*epoch.to_system(TimeSystem::TAI))->position.x, c.continuous, 1e-9);
  }
  // Without the time line the last minute of 2016 counts 60 s, and the answer moves.
  Ephemeris plain = e;
  plain.continuous_timeline.reset();
  EXPECT_GT(std::abs(plain.state_at_epoch(start + TimeSpan::from_seconds(119.5))->position.x - 119.5), 0.9);
  // Knots and ends answer unchanged on the time line too; a push drops the line.
  expect_same_state(*e.state_at_epoch(e.knots[2].epoch), e.knots[2]);
  expect_same_state(*e.state_at_epoch(start - TimeSpan::from_seconds(5.0)), e.knots.front());
  expect_same_state(*e.state_at_epoch(start + TimeSpan::from_seconds(500.0)), e.knots.back());
  e.push_state(states.back());
  EXPECT_FALSE(e.continuous_timeline);
}

TEST(Ephemeris, LookupsDoNotAllocate) {
  use_test_eop_tables();
  Ephemeris uniform = grid(1441, 60.0, true);
  Ephemeris searched = uniform;
  searched.uniform_grid.is_uniform = false;
  Ephemeris timeline = grid(50, 60.0);
  timeline.continuous_timeline = nv::build_continuous_timeline(timeline.knots);
  ASSERT_TRUE(timeline.continuous_timeline);
  // Warm the process-wide tables once before counting.
  (void)timeline.state_at_epoch(at(30.0));
  double sink = 0.0;
  counting = true;
  allocations = 0;
  for (const Ephemeris* e : {&uniform, &searched, &timeline})
    for (double t = -30.0; t < 3000.0; t += 7.3) {
      sink += e->state_at_epoch(at(t))->position.x;
      sink += (*e->position_at_epoch(at(t))).y();
    }
  counting = false;
  EXPECT_EQ(allocations, 0);
  EXPECT_TRUE(std::isfinite(sink));
}

TEST(EphemerisWindows, KnotIndicesFromTheGrid) {
  const Ephemeris e = grid(6, 60.0);  // 0 .. 300 s
  struct Case {
    double start, end;
    int first, last;  // -1: no window
  };
  const Case cases[] = {
      {30, 150, 0, 3},  {60, 120, 1, 2},    {10, 20, 0, 1},     {0, 300, 0, 5},     {280, 300, 4, 5},
      {-1, 60, -1, -1}, {240, 301, -1, -1}, {120, 120, -1, -1}, {200, 100, -1, -1},
  };
  for (const Case& c : cases) {
    const auto window = e.uniform_window(at(c.start), at(c.end));
    const auto copied = e.window_states(at(c.start), at(c.end));
    const auto packed = e.pack_screening_knots(at(c.start), at(c.end));
    if (c.first < 0) {
      EXPECT_FALSE(window) << c.start << " " << c.end;
      EXPECT_FALSE(copied);
      EXPECT_FALSE(packed);
      continue;
    }
    ASSERT_TRUE(window && copied && packed) << c.start << " " << c.end;
    const std::size_t count = c.last - c.first + 1;
    EXPECT_EQ(window->knots, &e.knots) << c.start;
    EXPECT_EQ(window->first, static_cast<std::size_t>(c.first)) << c.start;
    EXPECT_EQ(window->count, count) << c.start;
    EXPECT_EQ(window->step_seconds, 60.0);
    EXPECT_EQ(copied->start_epoch, e.knots[c.first].epoch);
    EXPECT_EQ(packed->start_epoch, e.knots[c.first].epoch);
    EXPECT_EQ(packed->knot_count, count);
    EXPECT_EQ(packed->step_seconds, 60.0);
    ASSERT_EQ(copied->positions.size(), count);
    ASSERT_EQ(packed->knots.size(), 6 * count);
    for (std::size_t k = 0; k < count; ++k) {
      const auto& knot = e.knots[c.first + k];
      EXPECT_EQ(copied->positions[k], knot.position.to_eigen());
      EXPECT_EQ(copied->velocities[k], knot.velocity->to_eigen());
      const double values[] = {knot.position.x,  knot.position.y,  knot.position.z,
                               knot.velocity->x, knot.velocity->y, knot.velocity->z};
      for (int j = 0; j < 6; ++j) EXPECT_EQ(packed->knots[6 * k + j], static_cast<float>(values[j]));
    }
  }
}

TEST(EphemerisWindows, RefusedWithoutAUsableGridOrVelocities) {
  Ephemeris broken = grid(6, 60.0);
  broken.uniform_grid.is_uniform = false;
  EXPECT_FALSE(broken.uniform_window(at(0.0), at(300.0)));
  Ephemeris unstepped = grid(6, 60.0);
  unstepped.uniform_grid.step_seconds.reset();
  EXPECT_FALSE(unstepped.uniform_window(at(0.0), at(300.0)));
  Ephemeris one = grid(1, 60.0);
  EXPECT_FALSE(one.uniform_window(at(0.0), at(0.0)));

  Ephemeris bare = grid(6, 60.0);
  edit_knot(bare, 2, [](CartesianState& s) { s.velocity.reset(); });
  EXPECT_TRUE(bare.uniform_window(at(0.0), at(100.0)));
  EXPECT_FALSE(bare.window_states(at(0.0), at(150.0)));
  EXPECT_FALSE(bare.pack_screening_knots(at(0.0), at(150.0)));
  EXPECT_TRUE(bare.pack_screening_knots(at(180.0), at(300.0)));
}

namespace {

// An arc of knots every `step` seconds over [from, to] whose x coordinate is f(t).
template <class F>
Ephemeris line_arc(const char* id, std::int32_t norad, double from, double to, double step, F f) {
  std::vector<CartesianState> states;
  for (double t = from; t <= to + 1e-9; t += step) {
    CartesianState s;
    s.epoch = at(t);
    s.position = {f(t), 0.0, 7000.0};
    s.velocity = CartesianVector{0.0, 0.0, 0.0};
    states.push_back(s);
  }
  Ephemeris e = *Ephemeris::from_states_placeholder_norad(id, std::move(states));
  e.norad_id = norad;
  return e;
}

std::vector<double> knot_times(const Ephemeris& e) {
  std::vector<double> out;
  for (const auto& s : e.knots) out.push_back((s.epoch - kT0).in_seconds());
  return out;
}

}  // namespace

TEST(EphemerisStitch, JoinsAtTheClosestCandidate) {
  // The arcs separate by |t - 230| km inside their overlap [200, 300]: the crossover is the
  // knot of the later arc at 230 s, between the earlier arc's knots.
  const Ephemeris early = line_arc("early", 1, 0, 300, 60, [](double) { return 0.0; });
  const Ephemeris late = line_arc("late", 2, 200, 500, 30, [](double t) { return std::abs(t - 230.0); });
  for (const auto& [a, b] : {std::pair(&early, &late), std::pair(&late, &early)}) {
    const auto joined = Ephemeris::stitch_states(*a, *b);
    ASSERT_TRUE(joined) << joined.error().to_string();
    EXPECT_EQ(knot_times(*joined), (std::vector<double>{0, 60, 120, 180, 260, 290, 320, 350, 380, 410, 440, 470, 500}));
    EXPECT_EQ(joined->satellite_id, "early");
    EXPECT_EQ(joined->norad_id, 1);
    EXPECT_FALSE(joined->uniform_grid.is_uniform);
    EXPECT_EQ(joined->uniform_grid.step_seconds, 60.0);
    EXPECT_EQ(joined->cached_radius_bounds, nv::radius_bounds_of(joined->knots));
    EXPECT_FALSE(joined->continuous_timeline);
  }
  // Ties go to the first candidate; NaN separations never win.
  const Ephemeris flat = line_arc("flat", 3, 100, 400, 60,
                                  [](double t) { return t < 250 ? std::numeric_limits<double>::quiet_NaN() : 5.0; });
  const auto joined = Ephemeris::stitch_states(early, flat);
  ASSERT_TRUE(joined);
  EXPECT_EQ(knot_times(*joined), (std::vector<double>{0, 60, 120, 180, 240, 340, 400}));
}

TEST(EphemerisStitch, EdgeArcs) {
  const Ephemeris arc = line_arc("a", 1, 0, 240, 60, [](double t) { return t; });
  // With itself: every candidate is at distance 0, the first knot is the crossover, and the
  // knots come back as they were.
  const auto self = Ephemeris::stitch_states(arc, arc);
  ASSERT_TRUE(self);
  EXPECT_EQ(knot_times(*self), knot_times(arc));
  EXPECT_TRUE(self->uniform_grid.usable());
  // Touching at one instant: that instant is the crossover.
  const Ephemeris next = line_arc("b", 2, 240, 360, 60, [](double t) { return t + 1.0; });
  const auto touching = Ephemeris::stitch_states(next, arc);
  ASSERT_TRUE(touching);
  EXPECT_EQ(knot_times(*touching), (std::vector<double>{0, 60, 120, 180, 240, 300, 360}));
  EXPECT_EQ(touching->satellite_id, "a");

  const std::string message = "Cannot stitch ephemerides: arcs are empty or do not overlap in time";
  const Ephemeris apart = line_arc("c", 3, 241, 400, 60, [](double t) { return t; });
  const Ephemeris unknown = line_arc("d", 4, 0, 240, 60, [](double) { return std::nan(""); });
  for (const auto& [a, b] : {std::pair(&arc, &apart), std::pair(&apart, &arc), std::pair(&arc, &unknown)}) {
    const auto failed = Ephemeris::stitch_states(*a, *b);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), message);
  }
  const auto empty = Ephemeris::stitch_states(Ephemeris{}, arc);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), message);
}

// A change through one handle is never seen through another; a deep copy shares nothing.
TEST(SharedEphemeris, CopiesOnTheFirstSharedChange) {
  nv::SharedEphemeris first(grid(3, 60.0));
  nv::SharedEphemeris second = first;
  EXPECT_TRUE(second.shares_with(first));
  second.make_mut().insert_state(arc_state(at(180.0), 180.0));
  EXPECT_FALSE(second.shares_with(first));
  EXPECT_EQ(first->knots.size(), 3u);
  EXPECT_EQ(second->knots.size(), 4u);
  const Ephemeris* before = &second.get();
  second.make_mut().push_state(arc_state(at(240.0), 240.0));  // sole owner: no copy
  EXPECT_EQ(&second.get(), before);
  const nv::SharedEphemeris deep = first.deep_copy();
  EXPECT_FALSE(deep.shares_with(first));
  EXPECT_EQ(deep->knots.size(), 3u);
}
