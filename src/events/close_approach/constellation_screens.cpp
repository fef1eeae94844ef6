#include "events/close_approach/constellation_screens.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>
#include <map>
#include <tuple>

#include "core/constants.hpp"
#include "elements/ephemeris_span.hpp"
#include "events/close_approach/detail/knot_interval.hpp"
#include "events/close_approach/detail/screen_path.hpp"
#include "events/close_approach/gpu_screens.hpp"
#include "events/close_approach/grid_pair_screen.hpp"
#include "events/close_approach/pairwise_search.hpp"
#include "frames/state_pair.hpp"
#include "log/log.hpp"
#include "parallel/cancel.hpp"
#include "parallel/pool.hpp"
#include "propagation/work_limits.hpp"

namespace nv {

std::atomic<bool> detail::scan_every_pair{false};

namespace {

constexpr double GRID_AGREEMENT_S = 0.001;
constexpr double VELOCITY_FLOOR = 1e-20;
constexpr double OFFSET_FLOOR_S = 1e-6;
constexpr TimeSpan ARC_STEP{0, 300'000'000'000};

using Vec = Eigen::Vector3d;
using Bounds = std::optional<std::pair<double, double>>;
using PairOutcome = std::expected<std::optional<CloseApproach>, PropagationError>;

template <class... Args>
void log_at(log::Level level, fmt::format_string<Args...> format, Args&&... args) {
  log::write(level, CONSTELLATION_LOG_TARGET, format, std::forward<Args>(args)...);
}

double seconds_since(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

bool cache_covers_in_teme(const std::optional<SharedEphemeris>& cache, const ModifiedJulianDate& start,
                          const ModifiedJulianDate& end) {
  if (!cache) return false;
  const EphemerisKnots& knots = cache->get().knots;
  return spans_instants(knots, start, end) && knots.frame(0) == ReferenceFrame::TEME;
}

// The scan's result from its smallest squared separation and where it lies: nothing unless
// within the threshold.
std::optional<CloseApproach> approach_at(const std::string& primary_id, const std::string& secondary_id,
                                         const ModifiedJulianDate& start, double step_seconds, double threshold_km,
                                         double best, std::size_t best_interval, double best_fraction) {
  const double distance = std::sqrt(best);
  if (!(threshold_km >= distance)) return std::nullopt;
  const double offset = step_seconds * (static_cast<double>(best_interval) + best_fraction);
  const ModifiedJulianDate epoch = offset < OFFSET_FLOOR_S ? start : start + TimeSpan::from_seconds(offset);
  return CloseApproach{primary_id, secondary_id, epoch, distance};
}

// A pair's closest approach in the window, located on both satellites' propagators (the arcs a
// screen caches only decide which pairs are located), named by the members' keys: two members
// may carry one satellite id.
PairOutcome locate_pair(const Satellite& primary, const std::string& primary_key, const Satellite& secondary,
                        const std::string& secondary_key, const ModifiedJulianDate& start,
                        const ModifiedJulianDate& end, double threshold_km) {
  auto found = first_close_approach(propagator_copy(primary), propagator_copy(secondary), start, end, threshold_km);
  if (found && *found) {
    (*found)->primary_id = primary_key;
    (*found)->secondary_id = secondary_key;
  }
  return found;
}

// Bound (km/s^2) of what perturbs a flight from its osculating conic: the Earth's oblateness
// reaches a few 1e-5 at the surface, the Moon, the Sun, drag and radiation pressure far less.
constexpr double PERTURBING_ACCELERATION_BOUND = 1e-4;

// The fastest a body in flight about the Earth moves (km/s): well above the escape speed at the
// surface.
constexpr double FLIGHT_SPEED_BOUND = 12.5;

// Without reading a knot, the most (km) a flight on a uniform grid can leave its knots' shell
// [m, M] between two knots: the radius's second derivative, (v^2 - rdot^2)/r - mu/r^2 plus the
// perturbation, lies within [-(mu/r^2 + a), v^2/r + a], so between two knots a step T apart it
// strays at most that times T^2/8 from them. Below, with r >= m - D: D (m - D) <= c, whose
// smaller root bounds D (the dip grows from 0 at a knot and cannot pass the larger one).
// Nothing without a grid or for a shell too close to the centre to bound.
std::optional<double> shell_reach_between_knots(const Ephemeris& ephemeris, const std::pair<double, double>& shell) {
  constexpr double MU = NUMERICAL_EARTH_MU;
  if (!ephemeris.uniform_grid.usable()) return std::nullopt;
  const double t2 = *ephemeris.uniform_grid.step_seconds * *ephemeris.uniform_grid.step_seconds / 8.0;
  const double m = shell.first;
  const double c = (FLIGHT_SPEED_BOUND * FLIGHT_SPEED_BOUND + PERTURBING_ACCELERATION_BOUND * m) * t2;
  const double discriminant = m * m - 4.0 * c;
  if (!(m > 0.0) || !(discriminant > 0.0)) return std::nullopt;
  const double dip = (m - std::sqrt(discriminant)) / 2.0;
  const double low = m - dip;
  const double rise = (MU / (low * low) + PERTURBING_ACCELERATION_BOUND) * t2;
  const double most = std::max(dip, rise);
  if (!std::isfinite(most)) return std::nullopt;
  return most;
}

// Knots read ahead of the one in hand when the radial rate is read a stride apart.
constexpr std::size_t PREFETCH_STRIDES = 6;

// The radii (inner, outer) km that a path through position r and velocity v (inertial) can reach
// within `reach` seconds either side of it. On the osculating conic the radius moves at the radial
// rate, and its second derivative h^2/r^3 - mu/r^2 lies, for r between perigee and apogee, between
// its least value (at apogee, or at 1.5 p where that lies within the conic) and its value at
// perigee; the radius also never leaves [perigee, apogee]. The path strays from the conic by at
// most half the perturbing acceleration times the square of the time. The knots alone give the
// extremes only where one falls on a knot: between knots a perigee dips below both.
std::pair<double, double> radius_reach(const Vec& r, const Vec& v, double reach) {
  constexpr double MU = NUMERICAL_EARTH_MU;
  const double r2 = r.squaredNorm();
  const double radius = std::sqrt(r2);
  const double rv = r.dot(v);
  const double v2 = v.squaredNorm();
  const double radial_rate = radius > 0.0 ? std::abs(rv) / radius : std::sqrt(v2);
  // Semi-latus rectum from |r x v|^2 = r^2 v^2 - (r.v)^2, eccentricity from the energy.
  const double p = std::max(r2 * v2 - rv * rv, 0.0) / MU;
  const double e = std::sqrt(std::max(1.0 + (v2 - 2.0 * MU / radius) * p / MU, 0.0));
  const double perigee = p / (1.0 + e);
  const double apogee = e < 1.0 ? p / (1.0 - e) : INFINITY;
  const double least_bend = e >= 1.0 / 3.0 ? -4.0 / 27.0 * MU / (p * p) : -e * MU / (apogee * apogee);
  const double most_bend = e * MU / (perigee * perigee);
  const double t2 = reach * reach / 2.0;
  const double slack = PERTURBING_ACCELERATION_BOUND * t2;
  double inner = std::fmax(perigee, radius - radial_rate * reach + least_bend * t2) - slack;
  double outer = std::fmin(apogee, radius + radial_rate * reach + most_bend * t2) + slack;
  // A degenerate conic (no angular momentum) says nothing: any radius.
  if (!std::isfinite(inner)) inner = 0.0;
  if (!std::isfinite(outer)) outer = INFINITY;
  return {std::fmin(inner, radius), std::fmax(outer, radius)};
}

bool shells_overlap(const std::pair<double, double>& a, const std::pair<double, double>& b, double threshold) {
  return !(a.first > b.second + threshold) && !(b.first > a.second + threshold);
}

// One population in screening order: members by id bytes, with their radius shells.
struct Side {
  std::vector<const std::string*> keys;
  std::vector<const Satellite*> members;
  std::vector<Bounds> bounds;

  std::size_t size() const { return members.size(); }
  bool all_bounded() const {
    return std::all_of(bounds.begin(), bounds.end(), [](const Bounds& b) { return b.has_value(); });
  }
};

// `reached`: each member's shell is the one its flight between knots reaches (one pass over its
// knots), else its knots' own (the one-satellite screens widen theirs only where needed).
Side ordered_side(const Constellation& constellation, bool reached = true) {
  std::vector<std::pair<const std::string*, const Satellite*>> refs = collect_table_entry_refs(constellation.members);
  std::sort(refs.begin(), refs.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  Side side;
  for (const auto& [key, member] : refs) {
    side.keys.push_back(key);
    side.members.push_back(member);
  }
  side.bounds = parallel::map(side.size(), [&](std::size_t i) -> Bounds {
    const std::optional<SharedEphemeris>& cache = side.members[i]->ephemeris;
    if (reached) return ephemeris_radius_bounds(cache);
    return cache ? cache->get().radius_bounds() : std::nullopt;
  });
  return side;
}

// The members of one side sorted by their inner radius, so that the members whose shells can
// reach a given outer radius form a prefix found by binary search.
struct Sweep {
  bool enabled = false;
  std::vector<std::size_t> order;
  std::vector<double> minima;
};

Sweep make_sweep(const Side& side, bool enabled) {
  Sweep sweep;
  sweep.enabled = enabled;
  if (!enabled) return sweep;
  sweep.order.resize(side.size());
  for (std::size_t i = 0; i < side.size(); ++i) sweep.order[i] = i;
  std::stable_sort(sweep.order.begin(), sweep.order.end(), [&](std::size_t a, std::size_t b) {
    return std::strong_order(side.bounds[a]->first, side.bounds[b]->first) < 0;
  });
  sweep.minima.reserve(side.size());
  for (std::size_t k : sweep.order) sweep.minima.push_back(side.bounds[k]->first);
  return sweep;
}

// Calls visit(j) for the candidates of member i of `a` among the members of `b`, in ascending
// j: later members only when `a` and `b` are one side, else every member under another key.
template <class Visit>
void for_candidates(const Side& a, std::size_t i, const Side& b, const Sweep& sweep, bool within, double threshold,
                    Visit&& visit) {
  const auto admissible = [&](std::size_t j) {
    if (within) return j > i;
    return *a.keys[i] != *b.keys[j];
  };
  if (sweep.enabled) {
    const double reach = a.bounds[i]->second + threshold;
    const auto prefix_end = std::upper_bound(sweep.minima.begin(), sweep.minima.end(), reach,
                                             [](double v, double m) { return std::strong_order(v, m) < 0; });
    std::vector<std::size_t> picked;
    for (auto it = sweep.minima.begin(); it != prefix_end; ++it) {
      const std::size_t j = sweep.order[static_cast<std::size_t>(it - sweep.minima.begin())];
      if (admissible(j) && shells_overlap(*a.bounds[i], *b.bounds[j], threshold)) picked.push_back(j);
    }
    std::sort(picked.begin(), picked.end());
    for (std::size_t j : picked) visit(j);
    return;
  }
  for (std::size_t j = within ? i + 1 : 0; j < b.size(); ++j) {
    if (!admissible(j)) continue;
    if (a.bounds[i] && b.bounds[j] && !shells_overlap(*a.bounds[i], *b.bounds[j], threshold)) continue;
    visit(j);
  }
}

std::size_t count_candidates(const Side& a, const Side& b, const Sweep& sweep, bool within, double threshold) {
  const std::vector<std::size_t> counts = parallel::map(a.size(), [&](std::size_t i) {
    std::size_t count = 0;
    for_candidates(a, i, b, sweep, within, threshold, [&](std::size_t) { ++count; });
    return count;
  });
  std::size_t total = 0;
  for (std::size_t c : counts) total += c;
  return total;
}

// Per row of a pair screen: how many pairs were evaluated, and every outcome worth keeping
// (a result or an error) in ascending j.
template <class Outcome>
struct Row {
  std::size_t evaluated = 0;
  std::vector<Outcome> outcomes;
};

std::vector<std::optional<ScreeningArc>> arcs_of(const Side& side, const ModifiedJulianDate& start,
                                                 const ModifiedJulianDate& end) {
  return parallel::map(side.size(),
                       [&](std::size_t i) { return screening_arc(side.members[i]->ephemeris, start, end); });
}

std::uint64_t pair_count(std::uint64_t n) { return n < 2 ? 0 : n * (n - 1) / 2; }

struct CloseApproachTexts {
  std::string_view passed;
  std::string_view skipped_pair;
  std::string_view found;
  std::string_view skipped_total;
};

// Whether member j of `b` is among the candidates for_candidates gives member i of `a`.
bool is_candidate(const Side& a, std::size_t i, const Side& b, std::size_t j, const Sweep& sweep, bool within,
                  double threshold) {
  if (within ? j <= i : *a.keys[i] == *b.keys[j]) return false;
  if (sweep.enabled) {
    // The sweep's prefix: the minima not above the reach in the order it sorts them by.
    if (std::strong_order(a.bounds[i]->second + threshold, b.bounds[j]->first) < 0) return false;
    return shells_overlap(*a.bounds[i], *b.bounds[j], threshold);
  }
  return !(a.bounds[i] && b.bounds[j] && !shells_overlap(*a.bounds[i], *b.bounds[j], threshold));
}

// The outcomes of a pair screen worth keeping (a result or an error) in (i, j) order, and the
// number of pairs evaluated.
struct PairOutcomes {
  std::size_t evaluated = 0;
  std::vector<PairOutcome> outcomes;
};

PairOutcomes scan_each_pair(const Side& a, const Side& b, bool within, const Sweep& sweep,
                            const std::vector<std::optional<ScreeningArc>>& arcs_a,
                            const std::vector<std::optional<ScreeningArc>>& arcs_b, const ModifiedJulianDate& start,
                            const ModifiedJulianDate& end, double threshold) {
  // Rows are taken in blocks, and a block's pairs are evaluated grouped by their second member:
  // each second arc is then read from memory once per block instead of once per row, which is
  // what the scan waits on. Outcomes go back to their rows in ascending j.
  constexpr std::size_t ROW_BLOCK = 32;
  const std::size_t blocks = (a.size() + ROW_BLOCK - 1) / ROW_BLOCK;
  const std::vector<std::vector<Row<PairOutcome>>> block_rows = parallel::map(blocks, [&](std::size_t block) {
    const std::size_t lo = block * ROW_BLOCK;
    const std::size_t hi = std::min(lo + ROW_BLOCK, a.size());
    std::vector<Row<PairOutcome>> rows(hi - lo);
    struct Work {
      std::uint32_t j, row, rank;
    };
    std::vector<Work> work;
    for (std::size_t i = lo; i < hi; ++i) {
      Row<PairOutcome>& row = rows[i - lo];
      for_candidates(a, i, b, sweep, within, threshold, [&](std::size_t j) {
        work.push_back({static_cast<std::uint32_t>(j), static_cast<std::uint32_t>(i - lo),
                        static_cast<std::uint32_t>(row.evaluated++)});
      });
    }
    std::sort(work.begin(), work.end(),
              [](const Work& x, const Work& y) { return x.j != y.j ? x.j < y.j : x.row < y.row; });
    std::vector<std::vector<std::pair<std::uint32_t, PairOutcome>>> kept(hi - lo);
    for (const Work& w : work) {
      if (parallel::stop_requested()) break;
      const std::size_t i = lo + w.row;
      PairOutcome outcome = evaluate_pair(*a.members[i], *a.keys[i], arcs_a[i], *b.members[w.j], *b.keys[w.j],
                                          arcs_b[w.j], start, end, threshold);
      if (!outcome || *outcome) kept[w.row].emplace_back(w.rank, std::move(outcome));
    }
    for (std::size_t r = 0; r < rows.size(); ++r) {
      std::sort(kept[r].begin(), kept[r].end(), [](const auto& x, const auto& y) { return x.first < y.first; });
      for (auto& [rank, outcome] : kept[r]) rows[r].outcomes.push_back(std::move(outcome));
    }
    return rows;
  });
  PairOutcomes result;
  for (const auto& block : block_rows)
    for (const auto& row : block) {
      result.evaluated += row.evaluated;
      result.outcomes.insert(result.outcomes.end(), row.outcomes.begin(), row.outcomes.end());
    }
  return result;
}

// count_candidates without visiting the pairs, when every bound is finite and the gate finite and
// not negative: a pair is then a candidate exactly when min_i <= max_j + threshold and
// min_j <= max_i + threshold (the sweep's prefix test is the second), which sorted minima and
// sorted max + threshold count by binary search for each member.
std::uint64_t count_shell_pairs(const Side& a, const Side& b, const Sweep& sweep, bool within, double threshold) {
  const auto finite = [](const Side& side) {
    return std::all_of(side.bounds.begin(), side.bounds.end(),
                       [](const Bounds& x) { return std::isfinite(x->first) && std::isfinite(x->second); });
  };
  if (!sweep.enabled || !(std::isfinite(threshold) && threshold >= 0.0) || !finite(a) || !finite(b))
    return count_candidates(a, b, sweep, within, threshold);
  std::vector<double> minima, reaches;
  minima.reserve(b.size());
  reaches.reserve(b.size());
  for (const Bounds& x : b.bounds) {
    minima.push_back(x->first);
    reaches.push_back(x->second + threshold);
  }
  std::sort(minima.begin(), minima.end());
  std::sort(reaches.begin(), reaches.end());
  std::uint64_t ordered = 0;
  for (const Bounds& x : a.bounds) {
    // Members j with min_j <= max_i + threshold, less those with max_j + threshold < min_i (whose
    // minima lie lower still).
    ordered += static_cast<std::uint64_t>(std::upper_bound(minima.begin(), minima.end(), x->second + threshold) -
                                          minima.begin());
    ordered -= static_cast<std::uint64_t>(std::lower_bound(reaches.begin(), reaches.end(), x->first) - reaches.begin());
  }
  // Within one side each pair counts from both ends and every member meets itself.
  if (within) return (ordered - a.size()) / 2;
  // Across two sides, pairs under one key are never screened; both sides are in key order.
  const auto by_text = [](const std::string* x, const std::string* y) { return *x < *y; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto it = std::lower_bound(b.keys.begin(), b.keys.end(), a.keys[i], by_text);
    if (it == b.keys.end() || **it != *a.keys[i]) continue;
    if (shells_overlap(*a.bounds[i], *b.bounds[static_cast<std::size_t>(it - b.keys.begin())], threshold)) --ordered;
  }
  return ordered;
}

// The grid most arcs share (first epoch, step, knot count), looked for among the first few grids
// met: a population cached in one call shares one.
struct CommonGrid {
  ModifiedJulianDate start;
  double step_seconds = 0.0;
  std::size_t count = 0;
  bool operator==(const CommonGrid&) const = default;
};

std::optional<CommonGrid> common_grid(std::initializer_list<const std::vector<std::optional<ScreeningArc>>*> sides) {
  constexpr std::size_t GRIDS_TRACKED = 8;
  std::vector<std::pair<CommonGrid, std::size_t>> seen;
  for (const auto* arcs : sides)
    for (const std::optional<ScreeningArc>& arc : *arcs) {
      if (!arc) continue;
      const CommonGrid grid{arc->start_epoch, arc->step_seconds, arc->count};
      const auto it = std::find_if(seen.begin(), seen.end(), [&](const auto& g) { return g.first == grid; });
      if (it != seen.end())
        ++it->second;
      else if (seen.size() < GRIDS_TRACKED)
        seen.emplace_back(grid, 1);
    }
  if (seen.empty()) return std::nullopt;
  return std::max_element(seen.begin(), seen.end(), [](const auto& x, const auto& y) { return x.second < y.second; })
      ->first;
}

// Knots farther out than this (km) are left to the scan of each pair: the spatial index keeps its
// cells and its rounding room to orbits that exist.
constexpr double INDEXED_POSITION_LIMIT_KM = 1e9;

bool on_common_grid(const std::optional<ScreeningArc>& arc, const CommonGrid& grid) {
  if (!arc || !(CommonGrid{arc->start_epoch, arc->step_seconds, arc->count} == grid) || arc->count < 2) return false;
  for (std::size_t k = 0; k < arc->count; ++k) {
    const Vec r = arc->position(k);
    const Vec v = arc->velocity(k);
    if (!(r.cwiseAbs().maxCoeff() <= INDEXED_POSITION_LIMIT_KM) ||
        !(v.cwiseAbs().maxCoeff() <= INDEXED_POSITION_LIMIT_KM))
      return false;
  }
  return true;
}

GridSide grid_side(const std::vector<std::optional<ScreeningArc>>& arcs, const std::vector<char>& on_grid) {
  GridSide side;
  for (std::size_t i = 0; i < arcs.size(); ++i)
    if (on_grid[i]) {
      side.members.push_back(static_cast<std::uint32_t>(i));
      side.arcs.push_back(&*arcs[i]);
    }
  return side;
}

// The pairs whose arcs share the common grid go through the spatial index of its intervals; the
// others, and every result, are settled as evaluate_pair settles them. Same outcomes as
// scan_each_pair.
PairOutcomes scan_pairs_on_grid(const Side& a, const Side& b, bool within, const Sweep& sweep,
                                const std::vector<std::optional<ScreeningArc>>& arcs_a,
                                const std::vector<std::optional<ScreeningArc>>& arcs_b, const CommonGrid& grid,
                                const ModifiedJulianDate& start, const ModifiedJulianDate& end, double threshold) {
  const auto flags = [&](const std::vector<std::optional<ScreeningArc>>& arcs) {
    const std::vector<char> on =
        parallel::map(arcs.size(), [&](std::size_t i) -> char { return on_common_grid(arcs[i], grid) ? 1 : 0; });
    return on;
  };
  const std::vector<char> on_a = flags(arcs_a);
  const std::vector<char> on_b = within ? on_a : flags(arcs_b);
  const GridSide side_a = grid_side(arcs_a, on_a);
  const GridSide side_b = within ? GridSide{} : grid_side(arcs_b, on_b);
  const std::function<bool(std::uint32_t, std::uint32_t)> admit = [&](std::uint32_t i, std::uint32_t j) {
    return is_candidate(a, i, b, j, sweep, within, threshold);
  };
  const std::vector<GridPairMinimum> minima =
      grid_pair_minima(side_a, within ? nullptr : &side_b, threshold, grid.step_seconds, grid.count, admit);

  struct Keyed {
    std::uint64_t pair;
    PairOutcome outcome;
  };
  const auto key = [](std::size_t i, std::size_t j) { return (static_cast<std::uint64_t>(i) << 32) | j; };
  std::vector<std::optional<Keyed>> indexed = parallel::map(minima.size(), [&](std::size_t m) -> std::optional<Keyed> {
    const GridPairMinimum& found = minima[m];
    if (parallel::stop_requested()) return std::nullopt;
    const ScreeningArc& pa = *arcs_a[found.i];
    const ScreeningArc& sa = *arcs_b[found.j];
    const double margin = pair_interpolation_margin(pa.interpolation_error_km, sa.interpolation_error_km);
    if (!approach_at(*a.keys[found.i], *b.keys[found.j], pa.start_epoch, pa.step_seconds, threshold + margin,
                     found.squared, found.interval, found.fraction))
      return std::nullopt;
    PairOutcome outcome = locate_pair(*a.members[found.i], *a.keys[found.i], *b.members[found.j], *b.keys[found.j],
                                      start, end, threshold);
    if (outcome && !*outcome) return std::nullopt;
    return Keyed{key(found.i, found.j), std::move(outcome)};
  });

  // Pairs with a member off the common grid: scanned or searched one by one.
  std::vector<std::size_t> off_b;
  for (std::size_t j = 0; j < b.size(); ++j)
    if (!on_b[j]) off_b.push_back(j);
  std::vector<std::vector<Keyed>> rows = parallel::map(a.size(), [&](std::size_t i) {
    std::vector<Keyed> row;
    const auto visit = [&](std::size_t j) {
      if (parallel::stop_requested()) return;
      PairOutcome outcome = evaluate_pair(*a.members[i], *a.keys[i], arcs_a[i], *b.members[j], *b.keys[j], arcs_b[j],
                                          start, end, threshold);
      if (!outcome || *outcome) row.push_back(Keyed{key(i, j), std::move(outcome)});
    };
    if (!on_a[i]) {
      for_candidates(a, i, b, sweep, within, threshold, visit);
    } else {
      for (std::size_t j : off_b)
        if (is_candidate(a, i, b, j, sweep, within, threshold)) visit(j);
    }
    return row;
  });

  std::vector<Keyed> all;
  for (auto& found : indexed)
    if (found) all.push_back(std::move(*found));
  for (auto& row : rows)
    for (auto& keyed : row) all.push_back(std::move(keyed));
  std::sort(all.begin(), all.end(), [](const Keyed& x, const Keyed& y) { return x.pair < y.pair; });
  PairOutcomes result;
  result.evaluated = count_shell_pairs(a, b, sweep, within, threshold);
  result.outcomes.reserve(all.size());
  for (auto& keyed : all) result.outcomes.push_back(std::move(keyed.outcome));
  return result;
}

// The removed members of one population that flew some of the window, in key order: each one's
// shell (what its arc reaches, widened by how far a flight moves after its last knot) and its
// arc on the screen's grid.
struct DepartedSide {
  std::vector<const DepartedMember*> members;
  std::vector<Bounds> bounds;
  std::vector<std::optional<ScreeningArc>> arcs;

  std::size_t size() const { return members.size(); }
  bool empty() const { return members.empty(); }
};

DepartedSide departed_side(const std::vector<DepartedMember>& departed) {
  DepartedSide side;
  for (const DepartedMember& d : departed)
    if (d.flown_until && d.flown_arc && !d.flown_arc->get().knots.empty()) side.members.push_back(&d);
  side.bounds.resize(side.size());
  side.arcs.resize(side.size());
  parallel::for_each(side.size(), [&](std::size_t i) {
    const DepartedMember& d = *side.members[i];
    const std::optional<SharedEphemeris>& cache = d.flown_arc;
    const EphemerisKnots& knots = cache->get().knots;
    const ModifiedJulianDate last = knots.back_epoch();
    if (knots.size() >= 2) side.arcs[i] = screening_arc(cache, knots.front_epoch(), last);
    side.bounds[i] = ephemeris_radius_bounds(cache);
    const auto tail = d.flown_until->difference(last);
    const double reach = tail ? FLIGHT_SPEED_BOUND * std::max(tail->in_seconds(), 0.0) : INFINITY;
    if (side.bounds[i]) side.bounds[i] = std::pair{side.bounds[i]->first - reach, side.bounds[i]->second + reach};
  });
  return side;
}

// A member as a pair screen with removed members sees it: the window it flew to, its shell and
// its arc.
struct Flyer {
  const std::string* key;
  const Satellite* satellite;
  const Bounds* bounds;
  const std::optional<ScreeningArc>* arc;
  ModifiedJulianDate until;
};

Flyer survivor(const Side& side, const std::vector<std::optional<ScreeningArc>>& arcs, std::size_t i,
               const ModifiedJulianDate& end) {
  return {side.keys[i], side.members[i], &side.bounds[i], &arcs[i], end};
}

Flyer departed_flyer(const DepartedSide& side, std::size_t i) {
  const DepartedMember& d = *side.members[i];
  return {&d.key, &d.satellite, &side.bounds[i], &side.arcs[i], *d.flown_until};
}

// The pairs with a removed member whose shells may meet, primary first: within one population
// the member of lower key, across two the member of this one. Keys shared by the two sides are
// never paired.
std::vector<std::pair<Flyer, Flyer>> departed_pairs(const Side& a,
                                                    const std::vector<std::optional<ScreeningArc>>& arcs_a,
                                                    const DepartedSide& da, const Side& b,
                                                    const std::vector<std::optional<ScreeningArc>>& arcs_b,
                                                    const DepartedSide& db, bool within, const ModifiedJulianDate& end,
                                                    double threshold) {
  std::vector<std::pair<Flyer, Flyer>> pairs;
  const auto consider = [&](const Flyer& x, const Flyer& y) {
    if (*x.key == *y.key) return;
    if (*x.bounds && *y.bounds && !shells_overlap(**x.bounds, **y.bounds, threshold)) return;
    if (within && *y.key < *x.key)
      pairs.emplace_back(y, x);
    else
      pairs.emplace_back(x, y);
  };
  for (std::size_t i = 0; i < da.size(); ++i) {
    const Flyer x = departed_flyer(da, i);
    for (std::size_t j = 0; j < b.size(); ++j) consider(x, survivor(b, arcs_b, j, end));
    for (std::size_t j = within ? i + 1 : 0; j < db.size(); ++j) consider(x, departed_flyer(db, j));
  }
  if (!within)
    for (std::size_t j = 0; j < db.size(); ++j) {
      const Flyer y = departed_flyer(db, j);
      for (std::size_t i = 0; i < a.size(); ++i) consider(survivor(a, arcs_a, i, end), y);
    }
  return pairs;
}

ModifiedJulianDate flown_by_both(const Flyer& p, const Flyer& s) { return std::min(p.until, s.until); }

// A pair with a removed member over the part of the window both flew: gated by their arcs as
// evaluate_pair gates a pair, and after the last knot they share (less than a step before the
// earlier of them stopped) by how far the two can close in that time.
PairOutcome evaluate_flown_pair(const Flyer& p, const Flyer& s, const ModifiedJulianDate& start, double threshold) {
  const ModifiedJulianDate until = flown_by_both(p, s);
  const std::optional<ScreeningArc>& pa = *p.arc;
  const std::optional<ScreeningArc>& sa = *s.arc;
  if (pa && sa && std::abs(pa->step_seconds - sa->step_seconds) <= GRID_AGREEMENT_S &&
      pa->start_epoch == sa->start_epoch) {
    const double gate = threshold + pair_interpolation_margin(pa->interpolation_error_km, sa->interpolation_error_km);
    bool worth =
        scan_arcs_for_close_approaches(*pa, *p.key, *sa, *s.key, pa->start_epoch, pa->step_seconds, gate).has_value();
    if (!worth) {
      const std::size_t last = std::min(pa->count, sa->count) - 1;
      const auto tail = until.difference(pa->knots->epoch(pa->first + last));
      const double tail_s = tail ? tail->in_seconds() : NAN;
      const double apart = (pa->position(last) - sa->position(last)).norm();
      worth = !(tail_s <= 0.0) && !(apart - 2.0 * FLIGHT_SPEED_BOUND * tail_s > gate);
    }
    if (!worth) return std::optional<CloseApproach>{};
  }
  return locate_pair(*p.satellite, *p.key, *s.satellite, *s.key, start, until, threshold);
}

// The approaches of the pairs with a removed member, and the failures of those that could not
// be settled.
PairOutcomes departed_pair_outcomes(const Side& a, const std::vector<std::optional<ScreeningArc>>& arcs_a,
                                    const DepartedSide& da, const Side& b,
                                    const std::vector<std::optional<ScreeningArc>>& arcs_b, const DepartedSide& db,
                                    bool within, const ModifiedJulianDate& start, const ModifiedJulianDate& end,
                                    double threshold) {
  const std::vector<std::pair<Flyer, Flyer>> pairs =
      departed_pairs(a, arcs_a, da, b, arcs_b, db, within, end, threshold);
  std::vector<PairOutcome> outcomes = parallel::map(pairs.size(), [&](std::size_t k) -> PairOutcome {
    if (parallel::stop_requested()) return std::optional<CloseApproach>{};
    return evaluate_flown_pair(pairs[k].first, pairs[k].second, start, threshold);
  });
  PairOutcomes result;
  result.evaluated = pairs.size();
  for (PairOutcome& outcome : outcomes)
    if (!outcome || *outcome) result.outcomes.push_back(std::move(outcome));
  return result;
}

// Approaches back in pair order (primary key, then secondary key) once a screen's own list and
// the removed members' approaches are joined.
void sort_by_pair(std::vector<CloseApproach>& approaches) {
  std::stable_sort(approaches.begin(), approaches.end(), [](const CloseApproach& x, const CloseApproach& y) {
    return std::tie(x.primary_id, x.secondary_id) < std::tie(y.primary_id, y.secondary_id);
  });
}

std::vector<CloseApproach> screen_pairs(const Side& a, const Side& b, bool within, const ModifiedJulianDate& start,
                                        const ModifiedJulianDate& end, double threshold, std::uint64_t total_pairs,
                                        bool cross, const DepartedSide& da, const DepartedSide& db) {
  const Sweep sweep = make_sweep(b, a.all_bounded() && b.all_bounded());
  const std::vector<std::optional<ScreeningArc>> arcs_a = arcs_of(a, start, end);
  const std::vector<std::optional<ScreeningArc>> arcs_b_storage =
      within ? std::vector<std::optional<ScreeningArc>>{} : arcs_of(b, start, end);
  const std::vector<std::optional<ScreeningArc>>& arcs_b = within ? arcs_a : arcs_b_storage;
  // The spatial index needs a gate it can widen boxes by, and indices that fit its pair keys.
  std::optional<CommonGrid> grid;
  if (std::isfinite(threshold) && threshold >= 0.0 && !detail::scan_every_pair.load(std::memory_order_relaxed) &&
      a.size() <= std::numeric_limits<std::uint32_t>::max() && b.size() <= std::numeric_limits<std::uint32_t>::max())
    grid = common_grid({&arcs_a, &arcs_b});
  PairOutcomes screened = grid ? scan_pairs_on_grid(a, b, within, sweep, arcs_a, arcs_b, *grid, start, end, threshold)
                               : scan_each_pair(a, b, within, sweep, arcs_a, arcs_b, start, end, threshold);
  const std::size_t evaluated = screened.evaluated;
  const bool any_departed = !da.empty() || !db.empty();
  if (any_departed) {
    PairOutcomes flown = departed_pair_outcomes(a, arcs_a, da, b, arcs_b, db, within, start, end, threshold);
    for (PairOutcome& outcome : flown.outcomes) screened.outcomes.push_back(std::move(outcome));
  }
  if (cross)
    log_at(log::Level::Info, "{} of {} cross-constellation pairs passed radius filter", evaluated, total_pairs);
  else
    log_at(log::Level::Info, "{} of {} pairs passed radius filter", evaluated, total_pairs);
  std::vector<CloseApproach> approaches;
  std::size_t skipped = 0;
  for (const PairOutcome& outcome : screened.outcomes) {
    if (!outcome) {
      ++skipped;
      if (cross)
        log_at(log::Level::Debug, "Skipped a cross constellation close approach pair because {}",
               outcome.error().to_string());
      else
        log_at(log::Level::Debug, "Skipped a close approach pair because {}", outcome.error().to_string());
      continue;
    }
    approaches.push_back(**outcome);
  }
  if (any_departed) sort_by_pair(approaches);
  if (cross) {
    log_at(log::Level::Info, "{} cross-constellation close approaches found", approaches.size());
    if (skipped > 0)
      log_at(log::Level::Info, "Skipped {} cross constellation pairs in close approach screening", skipped);
  } else {
    log_at(log::Level::Info, "{} close approaches found", approaches.size());
    if (skipped > 0) log_at(log::Level::Info, "Skipped {} pairs in close approach screening", skipped);
  }
  return approaches;
}

void warn_non_teme(const Constellation& constellation, const ModifiedJulianDate& start, const ModifiedJulianDate& end) {
  if (!constellation_cache_is_non_teme_over(constellation, start, end)) return;
  log_at(log::Level::Warn,
         "Constellation {} ephemeris cache covers the vs-one screening window but is not in TEME; results are "
         "frame-independent (each served state is converted to TEME), but the direct-array fast path is bypassed "
         "for the non-TEME members in favor of slower per-epoch propagation. Re-cache the constellation in "
         "ReferenceFrame::TEME to restore the fast path.",
         constellation.id);
}

// Proximity over candidate pairs, after dropping those already apart at the window start.
std::vector<ProximityEvent> proximity_pairs(const Side& a, const Side& b, bool within, const ModifiedJulianDate& start,
                                            const ModifiedJulianDate& end, double threshold, const DepartedSide& da,
                                            const DepartedSide& db) {
  const Sweep sweep = make_sweep(b, a.all_bounded() && b.all_bounded());
  const auto started = std::chrono::steady_clock::now();
  const auto start_states = [&](const Side& side) {
    return parallel::map(side.size(), [&](std::size_t i) {
      const Satellite& m = *side.members[i];
      return ephemeris_cache_state_at(m.ephemeris, m.integrator.settings().performance_priority, start);
    });
  };
  const std::vector<std::optional<CartesianState>> states_a = start_states(a);
  const std::vector<std::optional<CartesianState>> states_b = within ? states_a : start_states(b);
  // A start state read from an arc is off by up to the arc's interpolation error: a pair is
  // dropped only when it starts apart by more than the threshold and both errors.
  const auto start_errors = [&](const Side& side) {
    return parallel::map(side.size(), [&](std::size_t i) {
      return arc_interpolation_bound(*side.members[i], start, end).value_or(std::numeric_limits<double>::infinity());
    });
  };
  const std::vector<double> errors_a = start_errors(a);
  const std::vector<double> errors_b = within ? errors_a : start_errors(b);
  using Outcome = std::expected<ProximityReport, PropagationError>;
  const std::vector<Row<Outcome>> rows = parallel::map(a.size(), [&](std::size_t i) {
    Row<Outcome> row;
    for_candidates(a, i, b, sweep, within, threshold, [&](std::size_t j) {
      if (parallel::stop_requested()) return;
      if (states_a[i] && states_b[j] &&
          (states_a[i]->position.to_eigen() - states_b[j]->position.to_eigen()).norm() >
              threshold + errors_a[i] + errors_b[j])
        return;
      Outcome outcome = located_proximity_report(*a.members[i], *b.members[j], start, end, threshold);
      if (outcome)
        for (ProximityEvent& event : outcome->events) {
          event.primary_id = *a.keys[i];
          event.secondary_id = *b.keys[j];
        }
      if (!outcome || !outcome->events.empty()) row.outcomes.push_back(std::move(outcome));
    });
    return row;
  });
  // Pairs with a removed member, over the part of the window both flew.
  const bool any_departed = !da.empty() || !db.empty();
  std::vector<Outcome> flown;
  if (any_departed) {
    const std::vector<std::optional<ScreeningArc>> no_arcs_a(a.size()), no_arcs_b(within ? 0 : b.size());
    const std::vector<std::pair<Flyer, Flyer>> pairs =
        departed_pairs(a, no_arcs_a, da, b, within ? no_arcs_a : no_arcs_b, db, within, end, threshold);
    flown = parallel::map(pairs.size(), [&](std::size_t k) -> Outcome {
      if (parallel::stop_requested()) return ProximityReport{};
      const auto& [p, s] = pairs[k];
      Outcome outcome = located_proximity_report(*p.satellite, *s.satellite, start, flown_by_both(p, s), threshold);
      if (outcome)
        for (ProximityEvent& event : outcome->events) {
          event.primary_id = *p.key;
          event.secondary_id = *s.key;
        }
      return outcome;
    });
  }
  std::vector<ProximityEvent> events;
  std::size_t skipped = 0;
  for (const auto& row : rows)
    for (const Outcome& outcome : row.outcomes) {
      if (!outcome) {
        ++skipped;
        log_at(log::Level::Debug, "Skipped a proximity pair because {}", outcome.error().to_string());
        continue;
      }
      events.insert(events.end(), outcome->events.begin(), outcome->events.end());
    }
  for (const Outcome& outcome : flown) {
    if (!outcome) {
      ++skipped;
      log_at(log::Level::Debug, "Skipped a proximity pair because {}", outcome.error().to_string());
      continue;
    }
    events.insert(events.end(), outcome->events.begin(), outcome->events.end());
  }
  // Back in pair order; a pair's events keep their order.
  if (any_departed)
    std::stable_sort(events.begin(), events.end(), [](const ProximityEvent& x, const ProximityEvent& y) {
      return std::tie(x.primary_id, x.secondary_id) < std::tie(y.primary_id, y.secondary_id);
    });
  log_at(log::Level::Info, "Generated {} proximity events in {:.3}s", events.size(), seconds_since(started));
  if (skipped > 0) log_at(log::Level::Info, "Skipped {} pairs in proximity screening", skipped);
  return events;
}

}  // namespace

std::optional<ScreeningArc> screening_arc(const std::optional<SharedEphemeris>& cache, const ModifiedJulianDate& start,
                                          const ModifiedJulianDate& end) {
  if (!cache || !spans_instants(cache->get().knots, start, end)) return std::nullopt;
  const auto window = cache->get().uniform_window(start, end);
  if (!window) return std::nullopt;
  const EphemerisKnots& knots = *window->knots;
  // Frames are not mixed on the knots: every screened pair is compared in TEME.
  if (knots.frame(window->first) != ReferenceFrame::TEME) return std::nullopt;
  double max_speed = 0.0;
  for (std::size_t k = window->first; k < window->first + window->count; ++k) {
    if (!knots.has_velocity(k) || knots.frame(k) != ReferenceFrame::TEME) return std::nullopt;
    max_speed = std::max(max_speed, knots.velocity(k)->to_eigen().norm());
  }
  return ScreeningArc{&knots,
                      window->first,
                      window->count,
                      window->step_seconds,
                      knots.epoch(window->first),
                      max_speed,
                      hermite_interpolation_error_km(knots, window->first, window->count, window->step_seconds)};
}

std::optional<CloseApproach> scan_arcs_for_close_approaches(const ScreeningArc& primary, const std::string& primary_id,
                                                            const ScreeningArc& secondary,
                                                            const std::string& secondary_id,
                                                            const ModifiedJulianDate& start, double step_seconds,
                                                            double threshold_km) {
  const std::size_t n = std::min(primary.count, secondary.count);
  if (!(step_seconds > 0.0) || n < 2) return std::nullopt;
  const detail::ScanGate gate(step_seconds, threshold_km);

  detail::RelativeKnot k0 = detail::relative_knot(primary, secondary, 0);
  double best = (std::isinf(k0.u) || std::isnan(k0.u)) ? std::numeric_limits<double>::infinity() : k0.u;
  std::size_t best_interval = 0;
  double best_fraction = 0.0;
  // The pair's separation changes by at most one step's worth of the bounding relative speed per
  // knot. While the pair is farther apart than the threshold plus two such steps, no knot and no
  // interval ahead can be flagged or come within the threshold (the Hermite curve strays less
  // than 1.3 steps' worth from its chord), so those knots are passed over: they cannot change a
  // result within the threshold, and above it there is no result. 5% covers speeds between knots.
  const double reach_per_knot = step_seconds * (primary.max_speed + secondary.max_speed) * 1.05;
  const double far = threshold_km + 2.0 * reach_per_knot;
  const bool may_skip = std::isfinite(far) && threshold_km >= 0.0 && reach_per_knot > 0.0;
  for (std::size_t k = 1; k < n; ++k) {
    if (may_skip && k0.u > far * far) {
      const double knots_away = std::floor((std::sqrt(k0.u) - far) / reach_per_knot);
      if (knots_away >= 2.0) {
        const std::size_t last = k - 1 + static_cast<std::size_t>(std::min(knots_away, static_cast<double>(n)));
        if (last >= n - 1) break;
        k0 = detail::relative_knot(primary, secondary, last);
        k = last;
        continue;
      }
    }
    const detail::RelativeKnot k1 = detail::relative_knot(primary, secondary, k);
    if (const auto interval = detail::flagged_interval_minimum(k0, k1, gate); interval && interval->squared < best) {
      best = interval->squared;
      best_interval = k - 1;
      best_fraction = interval->fraction;
    }
    if (k1.u < best) {
      best = k1.u;
      best_interval = k;
      best_fraction = 0.0;
    }
    k0 = k1;
  }
  return approach_at(primary_id, secondary_id, start, step_seconds, threshold_km, best, best_interval, best_fraction);
}

std::optional<std::pair<double, double>> ephemeris_radius_bounds(const std::optional<SharedEphemeris>& cache) {
  if (!cache) return std::nullopt;
  const Ephemeris& ephemeris = cache->get();
  const auto on_knots = ephemeris.radius_bounds();
  if (!on_knots) return std::nullopt;
  const EphemerisKnots& knots = ephemeris.knots;
  const std::size_t n = knots.size();
  const std::optional<double> step =
      ephemeris.uniform_grid.usable() ? ephemeris.uniform_grid.step_seconds : std::optional<double>{};
  // The inertial state of a knot: Earth-fixed knots carry the velocity seen from the rotating
  // Earth (omega x r added); nothing for a knot without a velocity or a relative state.
  const auto inertial = [&](std::size_t k) -> std::optional<std::pair<Vec, Vec>> {
    const ReferenceFrame frame = knots.frame(k);
    const auto velocity = knots.velocity(k);
    if (!velocity || frame == ReferenceFrame::RIC) return std::nullopt;
    const Vec r = knots.position(k).to_eigen();
    Vec v = velocity->to_eigen();
    if (frame == ReferenceFrame::ITRF || frame == ReferenceFrame::PEF)
      v += frames::EARTH_ROTATION_RATE * Vec(-r.y(), r.x(), 0.0);
    return std::pair{r, v};
  };
  // Between two knots whose radial rates share a sign the radius runs from one knot's to the
  // other's: an extreme inside needs the rate to turn twice, which takes half the shortest
  // radial oscillation (a quarter of a revolution, where the oblateness drives it) and is ruled
  // out over spans up to an eighth of the osculating period at both ends. So the rate is read
  // every eighth of a period (every knot of an uneven or coarser grid), and only the spans where
  // it turns, or that are too long for the argument, are widened from their two ends.
  constexpr double MU = NUMERICAL_EARTH_MU;
  struct Turn {
    int sign = 0;         // of r.v; 0 for a zero, or a knot without an inertial velocity
    double eighth = NAN;  // an eighth of the osculating period, s (infinite off an ellipse)
  };
  const auto turn_at = [&](std::size_t k) -> Turn {
    const ReferenceFrame frame = knots.frame(k);
    if (!knots.has_velocity(k) || frame == ReferenceFrame::RIC) return {};
    // The stored numbers as they stand: only a few knots' full states are ever needed.
    const double* x = knots.position_velocity_data(k);
    double vx = x[3], vy = x[4];
    if (frame == ReferenceFrame::ITRF || frame == ReferenceFrame::PEF) {
      vx -= frames::EARTH_ROTATION_RATE * x[1];
      vy += frames::EARTH_ROTATION_RATE * x[0];
    }
    const double rate = x[0] * vx + x[1] * vy + x[2] * x[5];
    const double r2 = x[0] * x[0] + x[1] * x[1] + x[2] * x[2];
    const double inverse_a = 2.0 / std::sqrt(r2) - (vx * vx + vy * vy + x[5] * x[5]) / MU;
    return {
        rate > 0.0   ? 1
        : rate < 0.0 ? -1
                     : 0,
        inverse_a > 0.0 ? constants::PI / 4.0 * std::sqrt(1.0 / (inverse_a * inverse_a * inverse_a * MU)) : INFINITY};
  };
  // Seconds from knot a to knot b; NaN when they cannot be told.
  const auto gap = [&](std::size_t a, std::size_t b) {
    if (step) return *step * static_cast<double>(b - a);
    const auto span = knots.epoch(b).difference(knots.epoch(a));
    return span ? span->in_seconds() : NAN;
  };
  double lo = on_knots->first, hi = on_knots->second;
  // The span between knots a < b, from both ends over half of it (the whole conic of both when
  // its length cannot be told).
  const auto widen = [&](std::size_t a, std::size_t b) {
    const double length = gap(a, b);
    const double reach = std::isfinite(length) && length >= 0.0 ? length / 2.0 : INFINITY;
    for (const std::size_t at : {a, b})
      if (const auto state = inertial(at)) {
        const auto [inner, outer] = radius_reach(state->first, state->second, reach);
        lo = std::fmin(lo, inner);
        hi = std::fmax(hi, outer);
      }
  };
  Turn ta = turn_at(0);
  for (std::size_t a = 0; a + 1 < n;) {
    const std::size_t stride =
        step && *step > 0.0 && *step <= ta.eighth ? static_cast<std::size_t>(std::min(ta.eighth / *step, 1e6)) : 1;
    const std::size_t b = std::min(a + stride, n - 1);
    // The reads a stride apart each miss the cache: ask for those a few strides ahead.
    if (const std::size_t ahead = b + PREFETCH_STRIDES * stride; ahead < n)
      __builtin_prefetch(knots.position_velocity_data(ahead));
    const Turn tb = turn_at(b);
    const bool quiet = ta.sign != 0 && ta.sign == tb.sign && gap(a, b) <= std::fmin(ta.eighth, tb.eighth);
    if (!quiet) widen(a, b);
    a = b;
    ta = tb;
  }
  return std::pair{lo, hi};
}

bool radius_shells_may_meet(const std::optional<SharedEphemeris>& a, const std::optional<SharedEphemeris>& b,
                            double threshold_km) {
  return radius_bounds_may_meet(ephemeris_radius_bounds(a), ephemeris_radius_bounds(b), threshold_km);
}

bool radius_bounds_may_meet(const Bounds& a, const Bounds& b, double threshold_km) {
  return !a || !b || shells_overlap(*a, *b, threshold_km);
}

std::optional<std::optional<std::pair<double, double>>> member_shell_meeting(
    const std::optional<SharedEphemeris>& member, const Bounds& other_bounds, double threshold_km) {
  // The reach between knots only widens the knots' shell: it is looked at only when that keeps
  // apart, which spares the pass over the knots of every member that meets anyway.
  const Bounds on_knots = member ? member->get().radius_bounds() : std::nullopt;
  if (radius_bounds_may_meet(on_knots, other_bounds, threshold_km)) return on_knots;
  if (const auto most = shell_reach_between_knots(member->get(), *on_knots)) {
    const Bounds widest = std::pair{on_knots->first - *most, on_knots->second + *most};
    if (!radius_bounds_may_meet(widest, other_bounds, threshold_km)) return std::nullopt;
  }
  Bounds reached = ephemeris_radius_bounds(member);
  if (radius_bounds_may_meet(reached, other_bounds, threshold_km)) return reached;
  return std::nullopt;
}

PairOutcome evaluate_pair(const Satellite& primary, const std::string& primary_key,
                          const std::optional<ScreeningArc>& primary_arc, const Satellite& secondary,
                          const std::string& secondary_key, const std::optional<ScreeningArc>& secondary_arc,
                          const ModifiedJulianDate& start, const ModifiedJulianDate& end, double threshold_km) {
  // Knot k of one arc meets knot k of the other only when both grids start together.
  if (primary_arc && secondary_arc &&
      std::abs(primary_arc->step_seconds - secondary_arc->step_seconds) <= GRID_AGREEMENT_S &&
      primary_arc->start_epoch == secondary_arc->start_epoch) {
    // The arcs only decide whether the pair is worth locating: the gate is widened by the pair's
    // interpolation error bound, so that no approach within the threshold is lost.
    const double margin =
        pair_interpolation_margin(primary_arc->interpolation_error_km, secondary_arc->interpolation_error_km);
    if (!scan_arcs_for_close_approaches(*primary_arc, primary_key, *secondary_arc, secondary_key,
                                        primary_arc->start_epoch, primary_arc->step_seconds, threshold_km + margin))
      return std::optional<CloseApproach>{};
  }
  return locate_pair(primary, primary_key, secondary, secondary_key, start, end, threshold_km);
}

std::expected<void, PropagationError> ensure_teme_arc_cache(Satellite& satellite, const ModifiedJulianDate& start,
                                                            const ModifiedJulianDate& end) {
  if (cache_covers_in_teme(satellite.ephemeris, start, end)) return {};
  std::optional<SharedEphemeris> detached = std::move(satellite.ephemeris);
  satellite.ephemeris.reset();
  auto built = satellite.propagate_window(start, end, ARC_STEP, ReferenceFrame::TEME);
  if (built) return {};
  satellite.ephemeris = std::move(detached);
  return std::unexpected(std::move(built.error()));
}

bool constellation_cache_is_non_teme_over(const Constellation& constellation, const ModifiedJulianDate& start,
                                          const ModifiedJulianDate& end) {
  const ConstellationCacheWindow& w = constellation.cache_window;
  if (w.reference_frame)
    return w.start && w.end && *w.start <= start && *w.end >= end && *w.reference_frame != ReferenceFrame::TEME;
  for (const auto& [key, member] : constellation.members) {
    if (!member.ephemeris) continue;
    const EphemerisKnots& knots = member.ephemeris->get().knots;
    if (spans_instants(knots, start, end) && knots.frame(0) != ReferenceFrame::TEME) return true;
  }
  return false;
}

std::vector<DepartedMember> ensure_constellation_teme_cache(Constellation& constellation,
                                                            const ModifiedJulianDate& start,
                                                            const ModifiedJulianDate& end, DevicePreference device,
                                                            bool copy) {
  const ConstellationCacheWindow& w = constellation.cache_window;
  // The recorded window is trusted only as far as the members' arcs bear it out: a member whose
  // arc does not cover the window in TEME (a failed caching kept its old arc, or an arc was
  // attached by hand) would otherwise be screened from whatever it holds.
  const bool every_arc_covers =
      std::all_of(constellation.members.begin(), constellation.members.end(),
                  [&](const auto& e) { return cache_covers_in_teme(e.second.ephemeris, start, end); });
  if (every_arc_covers && w.start && w.end && *w.start <= start && *w.end >= end) {
    if (w.reference_frame == ReferenceFrame::TEME) return {};
    if (!w.reference_frame) return {};
  }
  // A screen asked to use a GPU the process does not have runs on the CPU, its caching included:
  // the missing device is no member's failure, so none may be purged for it.
  if (constellation.device_refusal(device)) device = DevicePreference::CPU;
  // Members that still lack a usable arc afterwards fall back to the pairwise search. Those the
  // caching removes are screened over what they flew: an approach before a decay still happened.
  std::vector<PurgedMember> removed;
  (void)constellation.cache_ephemeris(start, end, ARC_STEP, ReferenceFrame::TEME, true, device, &removed);
  if (removed.empty()) return {};
  std::vector<DepartedMember> departed = departed_members(std::move(removed), start, end, ARC_STEP);
  for (const DepartedMember& d : departed) {
    if (d.flown_until) {
      if (copy)
        log_at(log::Level::Warn,
               "Screening {} of constellation {} only up to {}, the part of the window it flew, because {}", d.key,
               constellation.id, *d.flown_until, d.reason);
      else
        log_at(log::Level::Warn,
               "Removed {} from constellation {} because {}; screened up to {}, the part of the window it flew", d.key,
               constellation.id, d.reason, *d.flown_until);
    } else if (copy) {
      log_at(log::Level::Warn, "Left {} of constellation {} out of the screen because {}; it flew none of the window",
             d.key, constellation.id, d.reason);
    } else {
      log_at(log::Level::Warn, "Removed {} from constellation {} because {}; it flew none of the window", d.key,
             constellation.id, d.reason);
    }
  }
  return departed;
}

std::vector<std::pair<const std::string*, const Satellite*>> collect_table_entry_refs(
    const ConstellationMembers& members) {
  std::vector<std::pair<const std::string*, const Satellite*>> refs;
  refs.reserve(members.size());
  for (const auto& [key, member] : members) refs.emplace_back(&key, &member);
  return refs;
}

std::optional<std::pair<const Satellite*, const Satellite*>> CommonMemberPairs::common_member_pairs_next() {
  while (next_ < ids_.size()) {
    const std::string& id = ids_[next_++];
    const auto a = first_.find(id);
    const auto b = second_.find(id);
    if (a != first_.end() && b != second_.end()) return std::pair{&a->second, &b->second};
  }
  return std::nullopt;
}

std::expected<CloseApproachReport, PropagationError> close_approaches_vs_one(
    const Constellation& constellation, Satellite& other, const ModifiedJulianDate& start,
    const ModifiedJulianDate& end, DevicePreference device, double threshold_km) {
  // Refused before the satellite is cached or any member is looked at, on either device.
  if (auto refusal = encounter_inputs_refusal(start, end, threshold_km)) return std::unexpected(std::move(*refusal));
  log_at(log::Level::Info, "Screening {} satellites against satellite {} for close approaches",
         constellation.members.size(), other.id);
  if (auto ready = ensure_teme_arc_cache(other, start, end); !ready) return std::unexpected(std::move(ready.error()));
  warn_non_teme(constellation, start, end);

  const Side side = ordered_side(constellation, false);
  if (auto on_device = gpu_close_approaches_vs_one(side.members, side.keys, other, start, end, device, threshold_km))
    return CloseApproachReport{start, end, threshold_km, {}}.set_close_approaches(std::move(*on_device));
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < side.size(); ++i)
    if (side.members[i]->id != other.id) candidates.push_back(i);
  const Bounds other_bounds = ephemeris_radius_bounds(other.ephemeris);
  const std::vector<char> meets = parallel::map(candidates.size(), [&](std::size_t k) -> char {
    return member_shell_meeting(side.members[candidates[k]]->ephemeris, other_bounds, threshold_km) ? 1 : 0;
  });
  std::vector<std::size_t> kept;
  for (std::size_t k = 0; k < candidates.size(); ++k)
    if (meets[k]) kept.push_back(candidates[k]);
  log_at(log::Level::Info, "Screening {} satellites against {}", candidates.size(), other.id);
  log_at(log::Level::Info, "{} satellites passed radius filter against {}", kept.size(), other.id);
  const auto started = std::chrono::steady_clock::now();

  std::optional<ScreeningArc> other_arc;
  if (std::isfinite(threshold_km) && threshold_km >= 0.0 && start <= end &&
      cache_covers_in_teme(other.ephemeris, start, end))
    other_arc = screening_arc(other.ephemeris, start, end);
  const Satellite& secondary = other;
  std::vector<PairOutcome> outcomes = parallel::map(kept.size(), [&](std::size_t k) -> PairOutcome {
    if (parallel::stop_requested()) return std::optional<CloseApproach>{};
    const Satellite& member = *side.members[kept[k]];
    std::optional<ScreeningArc> member_arc;
    if (other_arc && cache_covers_in_teme(member.ephemeris, start, end))
      member_arc = screening_arc(member.ephemeris, start, end);
    return evaluate_pair(member, *side.keys[kept[k]], member_arc, secondary, other.id, other_arc, start, end,
                         threshold_km);
  });
  // The other flies the whole window, so a search that failed met a member that stopped flying
  // in it (a decay, a theory leaving its domain): that member is screened over what it flew, as
  // the population screens screen the members their caching removes.
  std::vector<PurgedMember> stopped;
  std::map<std::string, std::size_t> stopped_at;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (outcomes[k] || outcomes[k].error().kind == PropagationErrorKind::Interrupted) continue;
    stopped_at.emplace(*side.keys[kept[k]], k);
    stopped.push_back({*side.keys[kept[k]], side.members[kept[k]]->clone(), outcomes[k].error()});
  }
  if (!stopped.empty() && !parallel::stop_requested()) {
    const std::vector<DepartedMember> departed = departed_members(std::move(stopped), start, end, ARC_STEP);
    for (const DepartedMember& d : departed) {
      if (!d.flown_until) {
        log_at(log::Level::Warn, "Left {} of constellation {} out of the screen because {}; it flew none of the window",
               d.key, constellation.id, d.reason);
        continue;
      }
      log_at(log::Level::Warn,
             "Screening {} of constellation {} only up to {}, the part of the window it flew, because {}", d.key,
             constellation.id, *d.flown_until, d.reason);
      outcomes[stopped_at.at(d.key)] =
          locate_pair(d.satellite, d.key, secondary, other.id, start, *d.flown_until, threshold_km);
    }
  }
  std::vector<CloseApproach> approaches;
  std::size_t skipped = 0;
  for (const PairOutcome& outcome : outcomes) {
    if (!outcome) {
      ++skipped;
      log_at(log::Level::Debug, "Skipped a close approach candidate because {}", outcome.error().to_string());
    } else if (*outcome) {
      approaches.push_back(**outcome);
    }
  }
  log_at(log::Level::Info, "{} close approaches found for {} in {:.3}s", approaches.size(), other.id,
         seconds_since(started));
  if (skipped > 0) log_at(log::Level::Info, "Skipped {} satellites in close approach screening", skipped);
  return CloseApproachReport{start, end, threshold_km, {}}.set_close_approaches(std::move(approaches));
}

CloseApproachReport close_approaches_vs_many(Constellation& constellation, Constellation* other,
                                             const ModifiedJulianDate& start, const ModifiedJulianDate& end,
                                             DevicePreference device, double threshold_km) {
  CloseApproachReport report{start, end, threshold_km, {}};
  const std::vector<DepartedMember> departed = ensure_constellation_teme_cache(constellation, start, end, device);
  // A stop while the arcs were flown leaves nothing worth screening: every pair would be
  // searched through the propagator, long after Ctrl-C.
  if (parallel::stop_requested()) return report;
  const DepartedSide da = departed_side(departed);
  if (other == nullptr) {
    log_at(log::Level::Info, "Screening {} satellites for close approaches", constellation.members.size());
    if (constellation.members.size() + da.size() < 2) return report;
    const Side side = ordered_side(constellation);
    if (auto on_device = gpu_close_approaches_within(side.members, side.keys, start, end, device, threshold_km)) {
      report.close_approaches = std::move(*on_device);
      if (!da.empty()) {
        // The device screens the members that flew the whole window; the pairs with a member
        // removed part-way are settled here.
        const std::vector<std::optional<ScreeningArc>> arcs = arcs_of(side, start, end);
        const PairOutcomes flown =
            departed_pair_outcomes(side, arcs, da, side, arcs, da, true, start, end, threshold_km);
        for (const PairOutcome& outcome : flown.outcomes) {
          if (outcome)
            report.close_approaches.push_back(**outcome);
          else
            log_at(log::Level::Debug, "Skipped a close approach pair because {}", outcome.error().to_string());
        }
      }
      return report;
    }
    report.close_approaches =
        screen_pairs(side, side, true, start, end, threshold_km, pair_count(side.size()), /*cross=*/false, da, da);
    return report;
  }
  const std::vector<DepartedMember> other_departed =
      ensure_constellation_teme_cache(*other, start, end, device, /*copy=*/true);
  if (parallel::stop_requested()) return report;
  const DepartedSide db = departed_side(other_departed);
  log_at(log::Level::Info, "Screening {} satellites against {} satellites for close approaches",
         constellation.members.size(), other->members.size());
  const Side a = ordered_side(constellation);
  const Side b = ordered_side(*other);
  report.close_approaches = screen_pairs(a, b, false, start, end, threshold_km,
                                         static_cast<std::uint64_t>(a.size()) * b.size(), /*cross=*/true, da, db);
  return report;
}

std::expected<ProximityReport, PropagationError> proximity_vs_one(const Constellation& constellation, Satellite& other,
                                                                  const ModifiedJulianDate& start,
                                                                  const ModifiedJulianDate& end, double threshold_km) {
  if (auto refusal = encounter_inputs_refusal(start, end, threshold_km)) return std::unexpected(std::move(*refusal));
  log_at(log::Level::Info, "Screening {} satellites against satellite {} for proximity events",
         constellation.members.size(), other.id);
  if (auto ready = ensure_teme_arc_cache(other, start, end); !ready) return std::unexpected(std::move(ready.error()));
  warn_non_teme(constellation, start, end);
  const Side side = ordered_side(constellation, false);
  const Bounds other_bounds = ephemeris_radius_bounds(other.ephemeris);
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < side.size(); ++i)
    if (side.members[i]->id != other.id && member_shell_meeting(side.members[i]->ephemeris, other_bounds, threshold_km))
      candidates.push_back(i);
  log_at(log::Level::Info, "{} of {} satellites passed radius filter against {}", candidates.size(), side.size(),
         other.id);
  const auto started = std::chrono::steady_clock::now();
  const Satellite& secondary = other;
  using Outcome = std::expected<ProximityReport, PropagationError>;
  const std::vector<Outcome> outcomes = parallel::map(candidates.size(), [&](std::size_t k) -> Outcome {
    if (parallel::stop_requested()) return ProximityReport{};
    Outcome outcome = located_proximity_report(*side.members[candidates[k]], secondary, start, end, threshold_km);
    if (outcome)
      for (ProximityEvent& event : outcome->events) event.primary_id = *side.keys[candidates[k]];
    return outcome;
  });
  ProximityReport report{start, end, threshold_km, {}};
  std::size_t skipped = 0;
  for (const Outcome& outcome : outcomes) {
    if (!outcome) {
      ++skipped;
      log_at(log::Level::Debug, "Skipped a proximity candidate because {}", outcome.error().to_string());
      continue;
    }
    report.events.insert(report.events.end(), outcome->events.begin(), outcome->events.end());
  }
  log_at(log::Level::Info, "Generated {} proximity events from {} satellites in {:.3}s", report.events.size(),
         candidates.size(), seconds_since(started));
  if (skipped > 0) log_at(log::Level::Info, "Skipped {} satellites in proximity screening", skipped);
  return report;
}

ProximityReport proximity_vs_many(Constellation& constellation, Constellation* other, const ModifiedJulianDate& start,
                                  const ModifiedJulianDate& end, DevicePreference device, double threshold_km) {
  ProximityReport report{start, end, threshold_km, {}};
  const std::vector<DepartedMember> departed = ensure_constellation_teme_cache(constellation, start, end, device);
  if (parallel::stop_requested()) return report;
  const DepartedSide da = departed_side(departed);
  if (other == nullptr) {
    log_at(log::Level::Info, "Screening {} satellites for pairwise proximity events", constellation.members.size());
    if (constellation.members.size() + da.size() < 2) return report;
    const Side side = ordered_side(constellation);
    const Sweep sweep = make_sweep(side, side.all_bounded());
    log_at(log::Level::Info, "{} of {} pairwise pairs passed radius filter",
           count_candidates(side, side, sweep, true, threshold_km), pair_count(side.size()));
    report.events = proximity_pairs(side, side, true, start, end, threshold_km, da, da);
    return report;
  }
  log_at(log::Level::Info, "Screening {} satellites against {} satellites for proximity events",
         constellation.members.size(), other->members.size());
  const std::vector<DepartedMember> other_departed =
      ensure_constellation_teme_cache(*other, start, end, device, /*copy=*/true);
  if (parallel::stop_requested()) return report;
  const DepartedSide db = departed_side(other_departed);
  const Side a = ordered_side(constellation);
  const Side b = ordered_side(*other);
  const Sweep sweep = make_sweep(b, a.all_bounded() && b.all_bounded());
  const std::uint64_t total = static_cast<std::uint64_t>(a.size()) * b.size();
  const std::uint64_t passed = count_candidates(a, b, sweep, false, threshold_km);
  std::uint64_t shared_keys = 0;
  for (const std::string* key : a.keys) shared_keys += other->members.contains(*key) ? 1 : 0;
  const std::uint64_t removed = total >= passed + shared_keys ? total - passed - shared_keys : 0;
  log_at(log::Level::Info, "{} total candidate pairs", total);
  log_at(log::Level::Info, "{} pairs filtered by radius bounds", removed);
  log_at(log::Level::Info, "{} pairs passed initial filter", passed);
  report.events = proximity_pairs(a, b, false, start, end, threshold_km, da, db);
  return report;
}

namespace {

// The maneuver screen compares a member with its twin knot for knot. Arcs on different grids
// (element sets on 300 s knots, integrated twins on their own) differ by their interpolation
// errors, which a burn of a metre per second turns into tens of seconds of epoch and a large
// part of the jump; both are put on one grid this fine, where cubic interpolation stays at
// centimetres. Long windows coarsen it to at most MANEUVER_GRID_KNOTS knots per arc.
constexpr double MANEUVER_GRID_S = 30.0;
constexpr double MANEUVER_GRID_KNOTS = 100'000.0;

// A copy of the satellite whose cache is a TEME arc on the grid start + k step (k = 0 … count − 1),
// sampled from its own cache when that is at least as fine, else from a fresh propagation.
std::expected<Satellite, PropagationError> on_maneuver_grid(const Satellite& satellite, const ModifiedJulianDate& start,
                                                            TimeSpan step, std::size_t count) {
  const ModifiedJulianDate last =
      start.add_span(TimeSpan::from_seconds(step.in_seconds() * static_cast<double>(count - 1)));
  Satellite source = satellite.clone();
  const auto spacing = ephemeris_cache_window_step(source.ephemeris, start, last);
  const bool fine =
      cache_covers_in_teme(source.ephemeris, start, last) && spacing && *spacing <= step.in_seconds() * (1.0 + 1e-9);
  if (!fine) {
    // A satellite without a source of its own (an arc attached by hand) is read from its arc.
    Satellite fresh = satellite.clone_without_caches();
    auto built = fresh.propagate_window(start, last, step, ReferenceFrame::TEME);
    if (built)
      source = std::move(fresh);
    else if (!cache_covers_in_teme(source.ephemeris, start, last))
      return std::unexpected(std::move(built.error()));
  }
  const PerformancePriority priority = source.integrator.settings().performance_priority;
  std::vector<CartesianState> states;
  states.reserve(count);
  ModifiedJulianDate epoch = start;
  for (std::size_t k = 0; k < count; ++k) {
    if (parallel::stop_requested()) return std::unexpected(PropagationError::interrupted());
    if (k > 0) epoch = start.add_span(TimeSpan::from_seconds(step.in_seconds() * static_cast<double>(k)));
    auto state = ephemeris_cache_state_at(source.ephemeris, priority, epoch);
    if (!state) return std::unexpected(PropagationError{PropagationErrorKind::MissingSatelliteState, satellite.id});
    state->epoch = epoch;
    states.push_back(std::move(*state));
  }
  auto arc = Ephemeris::from_states_placeholder_norad(satellite.id, std::move(states));
  if (!arc) return std::unexpected(PropagationError{PropagationErrorKind::MissingSatelliteState, satellite.id});
  Satellite copy = satellite.clone_without_caches();
  copy.ephemeris = SharedEphemeris(std::move(*arc));
  return copy;
}

}  // namespace

ManeuverReport maneuver_events(Constellation& constellation, Constellation& future, const ModifiedJulianDate& start,
                               const ModifiedJulianDate& end, double distance_threshold, double velocity_threshold,
                               DevicePreference device) {
  const auto started = std::chrono::steady_clock::now();
  log_at(log::Level::Info, "Screening {} current satellites against {} future satellites for maneuver events",
         constellation.members.size(), future.members.size());
  const std::vector<DepartedMember> departed = ensure_constellation_teme_cache(constellation, start, end, device);
  const std::vector<DepartedMember> future_departed =
      ensure_constellation_teme_cache(future, start, end, device, /*copy=*/true);

  // A member removed part-way is compared with its twin over the part of the window both flew.
  struct Counterpart {
    const Satellite* satellite;
    std::optional<ModifiedJulianDate> until;  // nothing: the whole window
  };
  const auto lookup = [](const Constellation& c, const std::vector<DepartedMember>& gone,
                         const std::string& id) -> std::optional<Counterpart> {
    if (const auto it = c.members.find(id); it != c.members.end()) return Counterpart{&it->second, std::nullopt};
    const auto it = std::lower_bound(gone.begin(), gone.end(), id,
                                     [](const DepartedMember& d, const std::string& key) { return d.key < key; });
    if (it != gone.end() && it->key == id && it->flown_until) return Counterpart{&it->satellite, it->flown_until};
    return std::nullopt;
  };
  std::vector<std::string> ids = constellation.sorted_keys();
  if (!departed.empty()) {
    for (const DepartedMember& d : departed) ids.push_back(d.key);
    std::sort(ids.begin(), ids.end());
  }
  std::vector<std::pair<const Satellite*, const Satellite*>> matched;
  std::vector<const std::string*> matched_keys;
  std::vector<std::optional<ModifiedJulianDate>> matched_until;
  for (const std::string& id : ids) {
    const auto a = lookup(constellation, departed, id);
    const auto b = lookup(future, future_departed, id);
    if (!a || !b) continue;
    matched.emplace_back(a->satellite, b->satellite);
    matched_keys.push_back(&id);
    matched_until.push_back(a->until && b->until ? std::min(*a->until, *b->until) : a->until ? a->until : b->until);
  }
  log_at(log::Level::Info, "{} satellites matched between current and future constellations", matched.size());

  // One grid for both sides of every pair, from the window start.
  const auto span = end.difference(start);
  const double window = span && start <= end ? span->in_seconds() : 0.0;
  const double grid_s = std::max(MANEUVER_GRID_S, window / MANEUVER_GRID_KNOTS);
  const TimeSpan grid_step = TimeSpan::from_seconds(grid_s);
  const auto knots = static_cast<std::size_t>(std::ceil(window / grid_step.in_seconds())) + 1;
  using Outcome = std::expected<std::optional<ManeuverEvent>, PropagationError>;
  const std::vector<Outcome> outcomes = parallel::map(matched.size(), [&](std::size_t k) -> Outcome {
    if (parallel::stop_requested()) return std::optional<ManeuverEvent>{};
    Outcome outcome = std::optional<ManeuverEvent>{};
    // A pair with a member removed part-way ends at the last knot of the grid both flew.
    ModifiedJulianDate pair_end = end;
    std::size_t pair_knots = knots;
    if (const auto& until = matched_until[k]) {
      const auto flown = until->difference(start);
      const double flown_s = flown ? std::max(flown->in_seconds(), 0.0) : 0.0;
      pair_knots = static_cast<std::size_t>(std::floor(flown_s / grid_step.in_seconds())) + 1;
      pair_end = *until;
      if (pair_knots >= 2)
        pair_end = start.add_span(TimeSpan::from_seconds(grid_step.in_seconds() * static_cast<double>(pair_knots - 1)));
    }
    if (start <= end && std::isfinite(window) && pair_knots >= 2) {
      auto current = on_maneuver_grid(*matched[k].first, start, grid_step, pair_knots);
      if (!current) return std::unexpected(std::move(current.error()));
      auto twin = on_maneuver_grid(*matched[k].second, start, grid_step, pair_knots);
      if (!twin) return std::unexpected(std::move(twin.error()));
      outcome = maneuver_event(*current, *twin, start, pair_end, distance_threshold, velocity_threshold);
    } else {
      outcome = maneuver_event(*matched[k].first, *matched[k].second, start, pair_end, distance_threshold,
                               velocity_threshold);
    }
    // Members are named by their keys: two members may carry one satellite id.
    if (outcome && *outcome) (*outcome)->satellite_id = *matched_keys[k];
    return outcome;
  });
  ManeuverReport report{start, end, distance_threshold, velocity_threshold, {}};
  std::size_t skipped = 0;
  for (const Outcome& outcome : outcomes) {
    if (!outcome) {
      ++skipped;
      log_at(log::Level::Debug, "Skipped a maneuver candidate because {}", outcome.error().to_string());
    } else if (*outcome) {
      report.maneuvers.push_back(**outcome);
    }
  }
  log_at(log::Level::Info, "Generated {} maneuver events from {} matched satellites in {:.3}s", report.maneuvers.size(),
         matched.size(), seconds_since(started));
  if (skipped > 0) log_at(log::Level::Info, "Skipped {} satellites in maneuver screening", skipped);
  return report;
}

}  // namespace nv
