#include "elements/ephemeris.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "eop/leap_seconds.hpp"
#include "frames/rotations.hpp"
#include "math/hermite.hpp"

namespace nv {

namespace {

// A bracket shorter than this has no usable fraction; its earlier knot answers.
constexpr double SHORTEST_INTERVAL = 2.220446049250313e-16;  // 2^-52 s

// TAI-UTC in nanoseconds on UTC day `day` (at its midnight), from the leap-second table.
std::optional<std::int64_t> tai_minus_utc_ns(const std::vector<eop::LeapSecondEntry>& rows, std::int64_t day) {
  auto offset = eop::leap_seconds_offset_ns(rows, eop::UtcDay{day, 0});
  if (!offset) return std::nullopt;
  return *offset;
}

// Seconds of a span given field by field, counted as every span of this file is.
double span_seconds(std::int64_t days, std::int64_t nanoseconds) { return TimeSpan{days, nanoseconds}.in_seconds(); }

// Seconds from `earlier` to `later`, in `later`'s time system; nothing when `earlier` cannot
// be converted into it. Epochs of one system, the case of every lookup on a table in one time
// system, skip the general conversion.
std::optional<double> seconds_between(const ModifiedJulianDate& later, const ModifiedJulianDate& earlier) {
  if (later.time_system() == earlier.time_system()) {
    // Borrowed into 0 <= nanoseconds < one day, as ModifiedJulianDate::difference forms spans.
    const std::int64_t n = later.nanoseconds() - earlier.nanoseconds();
    const std::int64_t borrow = n < 0 ? 1 : 0;
    return span_seconds(later.days() - earlier.days() - borrow, n + borrow * NANOSECONDS_PER_DAY);
  }
  auto span = later.difference(earlier);
  if (!span) return std::nullopt;
  return span_seconds(span->days, span->nanoseconds);
}

// False for an interval that cannot be formed or differs from the step by more than the
// tolerance (NaN included).
bool keeps_step(const ModifiedJulianDate& later, const ModifiedJulianDate& earlier, double step) {
  const auto interval = seconds_between(later, earlier);
  return interval && std::abs(*interval - step) <= UNIFORM_GRID_TOLERANCE_SECONDS;
}

// An index in [0, limit] from a floating value already rounded to a whole number; NaN and
// negative values give 0.
std::size_t clamp_index(double whole, std::size_t limit) {
  if (!(whole > 0.0)) return 0;
  if (whole >= static_cast<double>(limit)) return limit;
  return static_cast<std::size_t>(whole);
}

// The outcome of a lookup before any arithmetic on the knots: a knot answered unchanged, or
// the bracket (first, first + 1) with its length h in seconds and the fraction s.
struct Bracket {
  std::size_t first = 0;
  bool interpolate = false;
  double h = 0.0;
  double s = 0.0;
};

Bracket knot(std::size_t index) { return {index, false, 0.0, 0.0}; }

// The length h of the bracket (a, b) in seconds and the fraction s of `epoch` in it; nothing
// when the bracket has no usable length (the earlier knot then answers).
std::optional<std::pair<double, double>> interval_and_fraction(const ModifiedJulianDate& a, const ModifiedJulianDate& b,
                                                               const ModifiedJulianDate& epoch) {
  const auto h = seconds_between(b, a);
  if (!h || !(std::abs(*h) >= SHORTEST_INTERVAL)) return std::nullopt;
  const auto into = seconds_between(epoch, a);
  if (!into) return std::nullopt;
  return std::pair{*h, *into / *h};
}

// A knot at exactly the epoch answers unchanged on every path, so its acceleration and
// velocity are not rounded through an interpolation at s = 0.
Bracket knot_bracket(const EphemerisKnots& states, std::size_t i, const ModifiedJulianDate& epoch) {
  const ModifiedJulianDate a = states.epoch(i);
  if (a == epoch) return knot(i);
  const auto hs = interval_and_fraction(a, states.epoch(i + 1), epoch);
  if (!hs) return knot(i);
  return {i, true, hs->first, hs->second};
}

// The bracket on the continuous time line; nothing when the epoch cannot be placed on it.
std::optional<Bracket> timeline_bracket(const ContinuousTimeline& line, const EphemerisKnots& states,
                                        const ModifiedJulianDate& epoch) {
  const auto utc = epoch.to_system(TimeSystem::UTC);
  if (!utc) return std::nullopt;
  const auto u = seconds_between(*utc, line.anchor_utc);
  if (!u) return std::nullopt;
  const auto& steps = line.leap_steps;
  const auto after = std::upper_bound(steps.begin(), steps.end(), *u,
                                      [](double value, const auto& step) { return value < step.first; });
  const double t = after == steps.begin() ? *u : *u + std::prev(after)->second;

  const auto& tags = line.tags_seconds;
  const std::size_t n = tags.size();
  if (t <= tags.front()) return knot(0);
  if (t >= tags.back()) return knot(n - 1);
  // Here n >= 2: a single tag is both the first and the last.
  std::size_t i = clamp_index(std::trunc((t - tags.front()) * line.inverse_mean_step), n - 2);
  while (i > 0 && tags[i] > t) --i;
  while (i < n - 2 && tags[i + 1] <= t) ++i;
  // Tags are floating seconds: a query at a knot can land just before its tag.
  if (states.epoch(i + 1) == epoch) return knot(i + 1);
  const double h = tags[i + 1] - tags[i];
  if (std::abs(h) < SHORTEST_INTERVAL || states.epoch(i) == epoch) return knot(i);
  return Bracket{i, true, h, (t - tags[i]) / h};
}

// ---- the integer-nanosecond grid ----------------------------------------------------------------
//
// Most uniform tables are written by propagators at a whole number of nanoseconds per step, all
// knots in the query's time system. For those the bracket, its length and the offset into it
// follow from integer nanoseconds: one integer division and two floating ones instead of five
// floating divisions and three general span computations. The shortcut answers only where it
// provably gives the general path's bracket, h and s bit for bit; everything else (knots off the
// integer grid, mixed time systems, a stale grid, queries near a knot) takes the general path.

// Day spans beyond this would overflow nanosecond products.
constexpr std::int64_t GRID_DAYS_LIMIT = 100'000;

// The (days, nanoseconds) split of a non-negative count of nanoseconds. Unsigned, so that the
// division by the constant day compiles to a multiplication.
std::pair<std::int64_t, std::int64_t> split_days(std::int64_t x) {
  constexpr auto day = static_cast<std::uint64_t>(NANOSECONDS_PER_DAY);
  const auto u = static_cast<std::uint64_t>(x);
  return {static_cast<std::int64_t>(u / day), static_cast<std::int64_t>(u % day)};
}

// Seconds of a non-negative span of x nanoseconds, formed exactly as span_seconds forms them
// from the span's (days, nanoseconds) split.
double seconds_of_nanoseconds(std::int64_t x) {
  const auto [days, nanoseconds] = split_days(x);
  return static_cast<double>(nanoseconds) / 1e9 + static_cast<double>(days * 86400);
}

// Whether `epoch` lies exactly x nanoseconds after `start`, in its time system.
bool on_grid(const ModifiedJulianDate& epoch, const ModifiedJulianDate& start, std::int64_t x) {
  const auto [days, nanoseconds] = split_days(start.nanoseconds() + x);
  return epoch.days() == start.days() + days && epoch.nanoseconds() == nanoseconds &&
         epoch.time_system() == start.time_system();
}

// Nanoseconds from `start` to `epoch` when both share a time system and `epoch` is not before
// `start` by days and within the limit; otherwise -1. (A plain integer: an optional one is
// spilled and reloaded on this path.)
std::int64_t nanoseconds_after(const ModifiedJulianDate& epoch, const ModifiedJulianDate& start) {
  const std::int64_t days = epoch.days() - start.days();
  if (epoch.time_system() != start.time_system() || days < 0 || days > GRID_DAYS_LIMIT) return -1;
  return days * NANOSECONDS_PER_DAY + (epoch.nanoseconds() - start.nanoseconds());
}

// The bracket of an epoch strictly inside a table of n >= 2 knots with a usable grid, or nothing
// when the general path must decide. The general path takes i = floor(into / step) from floating
// seconds, which can differ from the integer quotient only when the query lies within a few
// parts in 10^15 of a knot (relative to the offset); queries within 2^-16 of a step of a knot,
// or beyond 2^31 steps, are therefore left to it.
// (A flag and an out-parameter rather than an optional: the optional is assembled on the stack
// and read back whole, which stalls this path.)
bool integer_grid_bracket(const EphemerisKnots& states, const UniformGrid& grid, const ModifiedJulianDate& epoch,
                          Bracket& out) {
  const ModifiedJulianDate& start = grid.start_epoch;
  // Knots whose epochs the store implies from this same start lie exactly on its integer grid:
  // the checks of their epochs below hold by construction, so the epochs need not be formed.
  const auto implied = states.implied_grid();
  const bool on_implied = implied && implied->first == start && implied->second > 0;
  if (!on_implied && !(states.epoch(0) == start)) return false;
  const std::int64_t step = on_implied ? implied->second : nanoseconds_after(states.epoch(1), start);
  const std::int64_t offset = nanoseconds_after(epoch, start);
  if (step <= 0 || offset <= 0) return false;
  const std::int64_t i = offset / step;
  const std::int64_t r = offset - i * step;
  const std::int64_t margin = step >> 16;
  if (r <= margin || step - r <= margin || i >= (std::int64_t{1} << 31) ||
      static_cast<std::size_t>(i) + 1 >= states.size())
    return false;
  // The grid's step is the first interval as the general path measures it; a different value
  // is a grid set from other knots.
  const double h = seconds_of_nanoseconds(step);
  if (h != *grid.step_seconds) return false;
  const auto index = static_cast<std::size_t>(i);
  if (!on_implied &&
      (!on_grid(states.epoch(index), start, i * step) || !on_grid(states.epoch(index + 1), start, (i + 1) * step)))
    return false;
  out = Bracket{index, true, h, seconds_of_nanoseconds(r) / h};
  return true;
}

// The index of the first knot whose epoch is after `epoch` in the stored ordering (size() when
// none is), by binary search.
std::size_t first_knot_after(const EphemerisKnots& states, const ModifiedJulianDate& epoch) {
  std::size_t lo = 0, count = states.size();
  while (count > 0) {
    const std::size_t half = count / 2;
    if (epoch < states.epoch(lo + half)) {
      count = half;
    } else {
      lo += half + 1;
      count -= half + 1;
    }
  }
  return lo;
}

// The start of the bracket around `epoch` in a table of n >= 2 knots by binary search over the
// stored ordering, kept within [0, n - 2].
std::size_t bracket_by_search(const EphemerisKnots& states, const ModifiedJulianDate& epoch) {
  const std::size_t after = first_knot_after(states, epoch);
  if (after == 0) return 0;
  return std::min(after - 1, states.size() - 2);
}

// The bracket start guessed from floating seconds, settled by exact epoch comparison (days and
// nanoseconds) so that states[i] <= epoch < states[i + 1]. A step such as 0.1 s is not exact in
// binary, so the quotient of a query at a knot can fall just below the knot's index; a grid
// whose intervals drift within the tolerance can put the guess several knots off. A guess not
// settled within a few knots gives way to the binary search.
std::size_t settle_bracket(const EphemerisKnots& states, std::size_t i, const ModifiedJulianDate& epoch) {
  const std::size_t last = states.size() - 2;
  for (int moves = 0; moves < 4; ++moves) {
    if (epoch < states.epoch(i) && i > 0)
      --i;
    else if (i < last && !(epoch < states.epoch(i + 1)))
      ++i;
    else
      return i;
  }
  return bracket_by_search(states, epoch);
}

// The knot or bracket answering `epoch` in a table with at least one knot.
Bracket locate(const Ephemeris& table, const ModifiedJulianDate& epoch) {
  const EphemerisKnots& states = table.knots;
  const auto& continuous_timeline = table.continuous_timeline;
  const UniformGrid& uniform_grid = table.uniform_grid;
  const std::size_t n = states.size();
  if (continuous_timeline && continuous_timeline->tags_seconds.size() == n) {
    if (auto bracket = timeline_bracket(*continuous_timeline, states, epoch)) return *bracket;
  }
  if (n == 1 || epoch <= states.front_epoch()) return knot(0);
  if (epoch >= states.back_epoch()) return knot(n - 1);

  if (uniform_grid.usable()) {
    if (Bracket bracket; integer_grid_bracket(states, uniform_grid, epoch, bracket)) return bracket;
    if (const auto into = seconds_between(epoch, uniform_grid.start_epoch)) {
      const double i = std::floor(*into / *uniform_grid.step_seconds);
      // Knots in the query's time system order exactly against it; across systems only the
      // converted seconds place the query.
      if (epoch.time_system() == states.front_epoch().time_system())
        return knot_bracket(states, settle_bracket(states, clamp_index(i, n - 2), epoch), epoch);
      if (i < 0.0) return knot(0);
      if (!(i + 1.0 < static_cast<double>(n))) return knot(n - 1);
      return knot_bracket(states, static_cast<std::size_t>(i), epoch);
    }
  }

  const std::size_t after = first_knot_after(states, epoch);
  if (after == 0) return knot(0);
  const std::size_t i = after - 1;
  if (i + 1 >= n) return knot(n - 1);  // only for knots out of order
  return knot_bracket(states, i, epoch);
}

}  // namespace

namespace {

// A knot's vectors and frame, all an interpolation reads of it (its epoch is left unformed).
CartesianState knot_vectors(const EphemerisKnots& knots, std::size_t i) {
  return CartesianState{ModifiedJulianDate{}, knots.position(i), knots.velocity(i), knots.acceleration(i),
                        knots.frame(i)};
}

}  // namespace

std::optional<Eigen::Vector3d> Ephemeris::position_at_epoch(const ModifiedJulianDate& epoch) const {
  if (knots.empty()) return std::nullopt;
  const Bracket b = locate(*this, epoch);
  if (!b.interpolate) return knots.position(b.first).to_eigen();
  const std::size_t i = b.first;
  // The cubic form straight from the stored vectors, as hermite_position takes it: the case of
  // every table without accelerations.
  const auto va = knots.velocity(i);
  const auto vb = knots.velocity(i + 1);
  if (va && vb && !(knots.acceleration(i) && knots.acceleration(i + 1)))
    return math::cubic_hermite_position(knots.position(i).to_eigen(), va->to_eigen(), knots.position(i + 1).to_eigen(),
                                        vb->to_eigen(), b.h, b.s);
  return hermite_position(knot_vectors(knots, i), knot_vectors(knots, i + 1), b.h, b.s);
}

std::optional<std::pair<double, double>> Ephemeris::radius_bounds() const {
  if (knots.empty()) return std::nullopt;
  if (cached_radius_bounds) return cached_radius_bounds;
  return radius_bounds_of(knots);
}

std::optional<std::pair<ModifiedJulianDate, ModifiedJulianDate>> Ephemeris::get_epoch_range() const {
  if (knots.empty()) return std::nullopt;
  return std::pair{knots.front_epoch(), knots.back_epoch()};
}

bool Ephemeris::covers_epoch(const ModifiedJulianDate& epoch) const {
  return !knots.empty() && knots.front_epoch() <= epoch && epoch <= knots.back_epoch();
}

bool Ephemeris::covers_range(const ModifiedJulianDate& start, const ModifiedJulianDate& end) const {
  return !knots.empty() && start >= knots.front_epoch() && end <= knots.back_epoch();
}

namespace {

CartesianVector vector(const Eigen::Vector3d& v) { return CartesianVector::from_eigen(v); }

math::HermiteEndpoint endpoint(const CartesianState& knot) {
  return {knot.position.to_eigen(), knot.velocity->to_eigen(), knot.acceleration->to_eigen()};
}

bool quintic(const CartesianState& a, const CartesianState& b) {
  return a.velocity && b.velocity && a.acceleration && b.acceleration;
}

bool cubic(const CartesianState& a, const CartesianState& b) { return a.velocity && b.velocity; }

CartesianVector linear(const CartesianState& a, const CartesianState& b, double s) {
  return {a.position.x + (b.position.x - a.position.x) * s, a.position.y + (b.position.y - a.position.y) * s,
          a.position.z + (b.position.z - a.position.z) * s};
}

}  // namespace

namespace {

// The interpolated position and, where both knots carry one, velocity.
struct Interpolated {
  CartesianVector position;
  std::optional<CartesianVector> velocity;
};

Interpolated interpolate(const CartesianState& a, const CartesianState& b, double h, double s) {
  if (quintic(a, b)) {
    const auto r = math::quintic_hermite_state(endpoint(a), endpoint(b), h, s);
    return {vector(r.position), vector(r.velocity)};
  }
  if (cubic(a, b)) {
    const auto r = math::cubic_hermite_state(a.position.to_eigen(), a.velocity->to_eigen(), b.position.to_eigen(),
                                             b.velocity->to_eigen(), h, s);
    return {vector(r.position), vector(r.velocity)};
  }
  return {linear(a, b, s), std::nullopt};
}

}  // namespace

CartesianState hermite_state(const CartesianState& a, const CartesianState& b, const ModifiedJulianDate& epoch,
                             double h, double s) {
  const Interpolated r = interpolate(a, b, h, s);
  return CartesianState{epoch, r.position, r.velocity, std::nullopt, a.reference_frame};
}

std::optional<CartesianState> Ephemeris::state_at_epoch(const ModifiedJulianDate& epoch) const {
  if (knots.empty()) return std::nullopt;
  const Bracket b = locate(*this, epoch);
  if (!b.interpolate) return knots[b.first];
  const std::size_t i = b.first;
  // The cubic form straight from the stored vectors, as interpolate takes it (see above).
  const auto va = knots.velocity(i);
  const auto vb = knots.velocity(i + 1);
  if (va && vb && !(knots.acceleration(i) && knots.acceleration(i + 1))) {
    const auto r = math::cubic_hermite_state(knots.position(i).to_eigen(), va->to_eigen(),
                                             knots.position(i + 1).to_eigen(), vb->to_eigen(), b.h, b.s);
    return std::optional<CartesianState>(std::in_place, epoch, vector(r.position), vector(r.velocity), std::nullopt,
                                         knots.frame(i));
  }
  const CartesianState a = knot_vectors(knots, b.first);
  const Interpolated r = interpolate(a, knot_vectors(knots, b.first + 1), b.h, b.s);
  // Built in place: a state built first would be copied into the result whole.
  return std::optional<CartesianState>(std::in_place, epoch, r.position, r.velocity, std::nullopt, a.reference_frame);
}

Eigen::Vector3d hermite_position(const CartesianState& a, const CartesianState& b, double h, double s) {
  if (quintic(a, b)) return math::quintic_hermite_state(endpoint(a), endpoint(b), h, s).position;
  if (cubic(a, b))
    return math::cubic_hermite_position(a.position.to_eigen(), a.velocity->to_eigen(), b.position.to_eigen(),
                                        b.velocity->to_eigen(), h, s);
  return linear(a, b, s).to_eigen();
}

CartesianState interpolate_state_between(const CartesianState& a, const CartesianState& b,
                                         const ModifiedJulianDate& epoch) {
  const auto hs = interval_and_fraction(a.epoch, b.epoch, epoch);
  if (!hs) return a;
  return hermite_state(a, b, epoch, hs->first, hs->second);
}

Eigen::Vector3d interpolate_position_between(const CartesianState& a, const CartesianState& b,
                                             const ModifiedJulianDate& epoch) {
  const auto hs = interval_and_fraction(a.epoch, b.epoch, epoch);
  if (!hs) return a.position.to_eigen();
  return hermite_position(a, b, hs->first, hs->second);
}

// ---- construction and change ----------------------------------------------------------------

Ephemeris Ephemeris::from_states(std::string satellite_id, std::optional<std::int32_t> norad_id, CartesianState first,
                                 std::size_t capacity) {
  Ephemeris e;
  e.satellite_id = std::move(satellite_id);
  e.norad_id = norad_id.value_or(99999);
  e.uniform_grid = UniformGrid{first.epoch, std::nullopt, true};
  const double r = first.position.to_eigen().norm();
  e.cached_radius_bounds = std::pair{r, r};
  e.knots.reserve(std::max<std::size_t>(capacity, 1));
  e.knots.push_back(std::move(first));
  return e;
}

Ephemeris Ephemeris::from_states_with_metadata(std::string satellite_id, EphemerisKnots knots, UniformGrid grid,
                                               std::pair<double, double> radius_bounds) {
  Ephemeris e;
  e.satellite_id = std::move(satellite_id);
  e.knots = std::move(knots);
  e.uniform_grid = grid;
  e.cached_radius_bounds = radius_bounds;
  return e;
}

std::optional<Ephemeris> Ephemeris::from_states_placeholder_norad(std::string satellite_id,
                                                                  std::vector<CartesianState> states) {
  if (states.empty()) return std::nullopt;
  return from_knots_placeholder_norad(std::move(satellite_id), EphemerisKnots(states));
}

std::optional<Ephemeris> Ephemeris::from_knots_placeholder_norad(std::string satellite_id, EphemerisKnots knots) {
  if (knots.empty()) return std::nullopt;
  Ephemeris e;
  e.satellite_id = std::move(satellite_id);
  e.uniform_grid = UniformGrid{knots.front_epoch(), std::nullopt, true};
  e.knots = std::move(knots);
  ephemeris_grid_and_radius_bounds(e);
  return e;
}

void Ephemeris::push_state(CartesianState state) {
  if (uniform_grid.usable() && !knots.empty() &&
      !keeps_step(state.epoch, knots.back_epoch(), *uniform_grid.step_seconds))
    uniform_grid.is_uniform = false;
  knots.push_back(std::move(state));
  cached_radius_bounds.reset();
  continuous_timeline.reset();
}

void Ephemeris::insert_state(CartesianState state) {
  const double r = state.position.to_eigen().norm();
  EphemerisKnots& states = knots;
  // The first knot not before the new epoch, by binary search over the stored ordering.
  std::size_t b = 0;
  for (std::size_t count = states.size(); count > 0;) {
    const std::size_t half = count / 2;
    if (states.epoch(b + half) < state.epoch) {
      b += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  if (b < states.size() && states.epoch(b) == state.epoch)
    states.replace(b, std::move(state));
  else
    states.insert(b, std::move(state));
  const std::size_t n = states.size();

  // A grid already broken stays broken until the next recomputation; a uniform one only needs
  // the two intervals beside the written knot checked.
  UniformGrid& grid = uniform_grid;
  if (grid.is_uniform) {
    grid.start_epoch = states.front_epoch();
    if (n == 1) {
      grid.step_seconds.reset();
    } else {
      std::optional<double> step = grid.step_seconds;
      if (!step) {
        step = seconds_between(states.epoch(1), states.epoch(0));
        if (step && *step > 0.0) grid.step_seconds = step;
      }
      if (!step || !(*step > 0.0))
        grid.is_uniform = false;
      else if ((b > 0 && !keeps_step(states.epoch(b), states.epoch(b - 1), *step)) ||
               (b + 1 < n && !keeps_step(states.epoch(b + 1), states.epoch(b), *step)))
        grid.is_uniform = false;
    }
  }

  if (cached_radius_bounds)
    cached_radius_bounds =
        std::pair{std::fmin(cached_radius_bounds->first, r), std::fmax(cached_radius_bounds->second, r)};
  else
    cached_radius_bounds = radius_bounds_of(states);
  continuous_timeline.reset();
}

namespace {

// The grid metadata of `count` knots whose k-th epoch is epoch_at(k); `grid` keeps its earlier
// step when the knots are out of order.
template <class EpochAt>
void fill_uniform_grid(UniformGrid& grid, std::size_t count, EpochAt epoch_at) {
  if (count < 2) {
    grid.step_seconds.reset();
    grid.is_uniform = true;
    return;
  }
  grid.start_epoch = epoch_at(0);
  const auto first = seconds_between(epoch_at(1), epoch_at(0));
  if (!first || !(*first > 0.0)) {
    // Knots out of order: the earlier step is kept but not used.
    grid.is_uniform = false;
    return;
  }
  grid.step_seconds = *first;
  grid.is_uniform = true;
  // An interval of one time system is measured from its day and nanosecond differences alone,
  // so one whose differences equal the first interval's is that interval: it keeps the step
  // without being measured again (the case of every interval of a grid built by stepping).
  const ModifiedJulianDate& e0 = epoch_at(0);
  const ModifiedJulianDate& e1 = epoch_at(1);
  const bool one_system = e0.time_system() == e1.time_system();
  const std::int64_t first_days = e1.days() - e0.days();
  const std::int64_t first_ns = e1.nanoseconds() - e0.nanoseconds();
  for (std::size_t k = 1; k + 1 < count; ++k) {
    const ModifiedJulianDate& later = epoch_at(k + 1);
    const ModifiedJulianDate& earlier = epoch_at(k);
    if (one_system && later.time_system() == e0.time_system() && earlier.time_system() == e0.time_system() &&
        later.days() - earlier.days() == first_days && later.nanoseconds() - earlier.nanoseconds() == first_ns)
      continue;
    if (!keeps_step(later, earlier, *first)) {
      grid.is_uniform = false;
      return;
    }
  }
}

}  // namespace

void ephemeris_grid_and_radius_bounds(Ephemeris& ephemeris) {
  const EphemerisKnots& states = ephemeris.knots;
  ephemeris.cached_radius_bounds = radius_bounds_of(states);
  fill_uniform_grid(ephemeris.uniform_grid, states.size(), [&](std::size_t k) { return states.epoch(k); });
}

UniformGrid uniform_grid_of(std::span<const ModifiedJulianDate> epochs) {
  UniformGrid grid{epochs.empty() ? ModifiedJulianDate{} : epochs.front(), std::nullopt, true};
  fill_uniform_grid(grid, epochs.size(), [&](std::size_t k) -> const ModifiedJulianDate& { return epochs[k]; });
  return grid;
}

// ---- windows ----------------------------------------------------------------------------------

std::optional<UniformWindow> Ephemeris::uniform_window(const ModifiedJulianDate& start,
                                                       const ModifiedJulianDate& end) const {
  const EphemerisKnots& states = knots;
  const std::size_t n = states.size();
  if (!uniform_grid.usable() || n < 2) return std::nullopt;
  if (!(start >= states.front_epoch() && end <= states.back_epoch())) return std::nullopt;
  const auto from = seconds_between(start, uniform_grid.start_epoch);
  const auto to = seconds_between(end, uniform_grid.start_epoch);
  if (!from || !to) return std::nullopt;
  const double step = *uniform_grid.step_seconds;
  std::size_t i0 = clamp_index(std::floor(*from / step), n);
  std::size_t i1 = clamp_index(std::ceil(*to / step), n - 1);
  // The quotients are guesses: on a grid whose intervals drift within the uniformity tolerance
  // they can land knots inside the window. Widen by exact epoch comparison until the first knot
  // is at or before start and the last at or after end.
  while (i0 > 0 && start < states.epoch(i0)) --i0;
  while (i1 + 1 < n && states.epoch(i1) < end) ++i1;
  if (!(i0 < i1)) return std::nullopt;
  return UniformWindow{&states, i0, i1 - i0 + 1, step};
}

std::optional<EphemerisWindow> Ephemeris::window_states(const ModifiedJulianDate& start,
                                                        const ModifiedJulianDate& end) const {
  const auto window = uniform_window(start, end);
  if (!window) return std::nullopt;
  const EphemerisKnots& k = *window->knots;
  EphemerisWindow out{{}, {}, k.epoch(window->first), window->step_seconds};
  out.positions.reserve(window->count);
  out.velocities.reserve(window->count);
  for (std::size_t i = window->first; i < window->first + window->count; ++i) {
    const auto velocity = k.velocity(i);
    if (!velocity) return std::nullopt;
    out.positions.push_back(k.position(i).to_eigen());
    out.velocities.push_back(velocity->to_eigen());
  }
  return out;
}

std::optional<ScreeningKnots> Ephemeris::pack_screening_knots(const ModifiedJulianDate& start,
                                                              const ModifiedJulianDate& end) const {
  const auto window = uniform_window(start, end);
  if (!window || window->count > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  const EphemerisKnots& k = *window->knots;
  ScreeningKnots out{{}, window->step_seconds, static_cast<std::uint32_t>(window->count), k.epoch(window->first)};
  out.knots.reserve(6 * window->count);
  for (std::size_t i = window->first; i < window->first + window->count; ++i) {
    const auto velocity = k.velocity(i);
    if (!velocity) return std::nullopt;
    const CartesianVector position = k.position(i);
    for (double value : {position.x, position.y, position.z, velocity->x, velocity->y, velocity->z})
      out.knots.push_back(static_cast<float>(value));
  }
  return out;
}

// ---- stitching --------------------------------------------------------------------------------

std::optional<ModifiedJulianDate> Ephemeris::stitch_crossover(const Ephemeris& early, const Ephemeris& late) {
  if (early.knots.empty() || late.knots.empty()) return std::nullopt;
  const ModifiedJulianDate start = std::max(early.knots.front_epoch(), late.knots.front_epoch());
  const ModifiedJulianDate end = std::min(early.knots.back_epoch(), late.knots.back_epoch());
  if (start > end) return std::nullopt;

  std::vector<ModifiedJulianDate> candidates{start};
  for (const Ephemeris* arc : {&early, &late})
    for (std::size_t k = 0; k < arc->knots.size(); ++k)
      if (const ModifiedJulianDate epoch = arc->knots.epoch(k); start < epoch && epoch < end)
        candidates.push_back(epoch);
  candidates.push_back(end);
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

  // The first closest candidate wins; a NaN separation never compares as closer.
  std::optional<ModifiedJulianDate> crossover;
  double closest = std::numeric_limits<double>::infinity();
  for (const ModifiedJulianDate& epoch : candidates) {
    const auto p = early.position_at_epoch(epoch);
    const auto q = late.position_at_epoch(epoch);
    const double distance = (*p - *q).norm();
    if (!crossover ? distance <= closest : distance < closest) {
      crossover = epoch;
      closest = distance;
    }
  }
  return crossover;
}

std::expected<Ephemeris, EphemerisError> Ephemeris::stitch_states(const Ephemeris& a, const Ephemeris& b) {
  const EphemerisError cannot = EphemerisError::CannotStitch{};
  if (a.knots.empty() || b.knots.empty()) return std::unexpected(cannot);
  const bool b_first = b.knots.front_epoch() < a.knots.front_epoch();
  const Ephemeris& early = b_first ? b : a;
  const Ephemeris& late = b_first ? a : b;
  const std::optional<ModifiedJulianDate> crossover = stitch_crossover(early, late);
  if (!crossover) return std::unexpected(cannot);

  std::vector<CartesianState> knots;
  for (std::size_t k = 0; k < early.knots.size(); ++k)
    if (early.knots.epoch(k) <= *crossover) knots.push_back(early.knots[k]);
  for (std::size_t k = 0; k < late.knots.size(); ++k)
    if (late.knots.epoch(k) > *crossover) knots.push_back(late.knots[k]);
  if (knots.empty()) return std::unexpected(cannot);

  Ephemeris out;
  out.satellite_id = early.satellite_id;
  out.norad_id = early.norad_id;
  out.uniform_grid = UniformGrid{knots.front().epoch, std::nullopt, true};
  out.knots = EphemerisKnots(std::move(knots));
  ephemeris_grid_and_radius_bounds(out);
  return out;
}

// ---- knot order ---------------------------------------------------------------------------------

std::optional<std::size_t> first_knot_out_of_order(std::span<const CartesianState> states) {
  for (std::size_t k = 1; k < states.size(); ++k)
    if (!(states[k - 1].epoch < states[k].epoch)) return k;
  return std::nullopt;
}

namespace {
std::string order_error_text(std::size_t k, const ModifiedJulianDate& epoch, const ModifiedJulianDate& previous,
                             bool same_instant) {
  if (same_instant) return fmt::format("state {} at {} repeats the epoch of state {}", k, epoch, k - 1);
  return fmt::format("state {} at {} precedes state {} at {}", k, epoch, k - 1, previous);
}

// Both epochs as instants on one scale: the common system when they share one, TAI otherwise.
std::expected<std::pair<ModifiedJulianDate, ModifiedJulianDate>, ReferenceDataError> on_one_scale(
    const ModifiedJulianDate& a, const ModifiedJulianDate& b) {
  if (a.time_system() == b.time_system()) return std::pair{a, b};
  auto a_tai = a.to_system(TimeSystem::TAI);
  if (!a_tai) return std::unexpected(a_tai.error());
  auto b_tai = b.to_system(TimeSystem::TAI);
  if (!b_tai) return std::unexpected(b_tai.error());
  return std::pair{*a_tai, *b_tai};
}
}  // namespace

std::string knot_order_error(std::span<const CartesianState> states, std::size_t k) {
  return order_error_text(k, states[k].epoch, states[k - 1].epoch, states[k].epoch == states[k - 1].epoch);
}

std::expected<std::optional<std::size_t>, ReferenceDataError> first_knot_out_of_instant_order(
    const EphemerisKnots& knots) {
  for (std::size_t k = 1; k < knots.size(); ++k) {
    auto pair = on_one_scale(knots.epoch(k - 1), knots.epoch(k));
    if (!pair) return std::unexpected(pair.error());
    if (!(pair->first < pair->second)) return std::optional<std::size_t>{k};
  }
  return std::optional<std::size_t>{};
}

std::string knot_order_error(const EphemerisKnots& knots, std::size_t k) {
  auto pair = on_one_scale(knots.epoch(k - 1), knots.epoch(k));
  const bool same_instant = pair && pair->first == pair->second;
  return order_error_text(k, knots.epoch(k), knots.epoch(k - 1), same_instant);
}

// ---- radius bounds, time line, body-table samples ----------------------------------------------

std::optional<std::pair<double, double>> radius_bounds_of(const EphemerisKnots& states) {
  if (states.empty()) return std::nullopt;
  double lo = std::numeric_limits<double>::infinity(), hi = 0.0;
  for (std::size_t k = 0; k < states.size(); ++k) {
    const double r2 = states.position(k).to_eigen().squaredNorm();
    if (r2 < lo) lo = r2;
    if (r2 > hi) hi = r2;
  }
  return std::pair{std::sqrt(lo), std::sqrt(hi)};
}

std::optional<ContinuousTimeline> build_continuous_timeline(const EphemerisKnots& states) {
  if (states.empty()) return std::nullopt;
  auto table = eop::load_leap_seconds();
  if (!table || (*table)->entries.empty()) return std::nullopt;
  const auto& rows = (*table)->entries;
  auto anchor = states.front_epoch().to_system(TimeSystem::UTC);
  if (!anchor) return std::nullopt;
  auto anchor_offset = tai_minus_utc_ns(rows, anchor->days());
  if (!anchor_offset) return std::nullopt;

  ContinuousTimeline line;
  line.anchor_utc = *anchor;
  line.tags_seconds.reserve(states.size());
  std::int64_t previous = *anchor_offset;
  for (std::size_t k = 0; k < states.size(); ++k) {
    auto utc = states.epoch(k).to_system(TimeSystem::UTC);
    if (!utc) return std::nullopt;
    auto offset = tai_minus_utc_ns(rows, utc->days());
    if (!offset) return std::nullopt;
    const double change = static_cast<double>(*offset - *anchor_offset) * 1e-9;
    if (*offset != previous) {
      // Midnight UTC of the knot's day, in seconds after the anchor.
      const double threshold = span_seconds(utc->days() - anchor->days(), -anchor->nanoseconds());
      line.leap_steps.emplace_back(threshold, change);
      previous = *offset;
    }
    const double u = span_seconds(utc->days() - anchor->days(), utc->nanoseconds() - anchor->nanoseconds());
    line.tags_seconds.push_back(u + change);
  }
  const auto n = line.tags_seconds.size();
  if (n >= 2)
    line.inverse_mean_step = static_cast<double>(n - 1) / (line.tags_seconds.back() - line.tags_seconds.front());
  return line;
}

std::expected<frames::StatePair, Error> teme_state_from_j2000_sample(const ModifiedJulianDate& epoch,
                                                                     const Eigen::Vector3d& position,
                                                                     const Eigen::Vector3d& velocity) {
  auto rotated = frames::j2000_to_teme(epoch, frames::StatePair{position, velocity});
  if (!rotated) return std::unexpected(rotated.error());
  const TimeSpan hour = TimeSpan::from_seconds(3600.0);
  auto later = frames::j2000_to_teme(epoch + hour, frames::StatePair{position, std::nullopt});
  auto earlier = frames::j2000_to_teme(epoch - hour, frames::StatePair{position, std::nullopt});
  if (later && earlier && rotated->velocity) *rotated->velocity += (later->position - earlier->position) / 7200.0;
  return rotated;
}

}  // namespace nv
