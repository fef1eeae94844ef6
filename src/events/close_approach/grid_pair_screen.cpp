#include "events/close_approach/grid_pair_screen.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <optional>

#include "events/close_approach/detail/knot_interval.hpp"
#include "events/close_approach/pairwise_search.hpp"
#include "parallel/cancel.hpp"
#include "parallel/pool.hpp"

namespace nv {

namespace {

using Vec = Eigen::Vector3d;

// Intervals one task indexes, and tasks that run before their minima are merged: the minima
// held at once stay a small multiple of the pairs that meet their gates, whatever the window.
constexpr std::size_t BLOCK_INTERVALS = 16;
constexpr std::size_t WAVE_BLOCKS = 16;
// Entries a task holds before it evaluates its candidate pairs or folds its minima to one per
// pair: wide gates make many of both, and memory stays bounded whatever the gate.
constexpr std::size_t CANDIDATE_BATCH = std::size_t{1} << 18;
constexpr std::size_t RECORD_BATCH = std::size_t{1} << 18;
// Room (km) for rounding in the boxes and the plane bound: far above the rounding of orbital
// separations, far below any gate worth screening.
constexpr double ROUNDING_KM = 1e-3;
// A minimum is kept when its square lies within the squared gate widened by this fraction; the
// caller then applies the gate to its square root exactly as the scan of one pair does.
constexpr double SQUARED_GATE_ROOM = 1e-9;

struct Box {
  std::array<double, 3> lo;
  std::array<double, 3> hi;
};

// Without early exits: most tests fail on some axis, and which one is not predictable.
bool overlap(const Box& a, const Box& b) {
  return static_cast<bool>(static_cast<int>(a.lo[0] <= b.hi[0]) & static_cast<int>(b.lo[0] <= a.hi[0]) &
                           static_cast<int>(a.lo[1] <= b.hi[1]) & static_cast<int>(b.lo[1] <= a.hi[1]) &
                           static_cast<int>(a.lo[2] <= b.hi[2]) & static_cast<int>(b.lo[2] <= a.hi[2]));
}

// One arc's cubic between knots k and k + 1 in Bernstein form: r0, r0 + s v0 / 3, r1 - s v1 / 3
// and r1, per axis. The curve lies in the hull of these points.
struct ControlPoints {
  std::array<std::array<double, 4>, 3> axis;
};

ControlPoints control_points(const ScreeningArc& arc, std::size_t k, double third_step) {
  const std::size_t at = arc.first + k;
  const CartesianVector r0 = arc.knots->position(at);
  const CartesianVector r1 = arc.knots->position(at + 1);
  const CartesianVector v0 = *arc.knots->velocity(at);
  const CartesianVector v1 = *arc.knots->velocity(at + 1);
  return ControlPoints{{{{r0.x, r0.x + third_step * v0.x, r1.x - third_step * v1.x, r1.x},
                         {r0.y, r0.y + third_step * v0.y, r1.y - third_step * v1.y, r1.y},
                         {r0.z, r0.z + third_step * v0.z, r1.z - third_step * v1.z, r1.z}}}};
}

// Boxes of the pieces of an interval: the interval is cut into `pieces` equal parts, and each
// part of a cubic lies in the hull of its own control points, made from the curve and its
// tangent at the part's ends. Smaller boxes meet fewer neighbours.
class PieceBoxes {
 public:
  explicit PieceBoxes(std::size_t pieces) : pieces_(pieces), value_(pieces + 1), slope_(pieces + 1) {
    for (std::size_t s = 0; s <= pieces; ++s) {
      const double t = static_cast<double>(s) / static_cast<double>(pieces);
      const double u = 1.0 - t;
      value_[s] = {u * u * u, 3.0 * u * u * t, 3.0 * u * t * t, t * t * t};
      // d/dt of the Bernstein basis, divided by 3 pieces so that it makes the inner control points.
      const double f = 1.0 / static_cast<double>(pieces);
      slope_[s] = {-u * u * f, (u * u - 2.0 * u * t) * f, (2.0 * u * t - t * t) * f, t * t * f};
    }
  }
  std::size_t pieces() const { return pieces_; }

  // The box of piece s, widened by `widen`.
  Box box(const ControlPoints& c, std::size_t s, double widen) const {
    Box box;
    for (int axis = 0; axis < 3; ++axis) {
      const std::array<double, 4>& p = c.axis[axis];
      double q0, q1, q2, q3;
      if (pieces_ == 1) {
        q0 = p[0];
        q1 = p[1];
        q2 = p[2];
        q3 = p[3];
      } else {
        q0 = at(value_[s], p);
        q3 = at(value_[s + 1], p);
        q1 = q0 + at(slope_[s], p);
        q2 = q3 - at(slope_[s + 1], p);
      }
      box.lo[axis] = std::min(std::min(q0, q1), std::min(q2, q3)) - widen;
      box.hi[axis] = std::max(std::max(q0, q1), std::max(q2, q3)) + widen;
    }
    return box;
  }

 private:
  static double at(const std::array<double, 4>& w, const std::array<double, 4>& p) {
    return (w[0] * p[0] + w[1] * p[1]) + (w[2] * p[2] + w[3] * p[3]);
  }
  std::size_t pieces_;
  std::vector<std::array<double, 4>> value_;
  std::vector<std::array<double, 4>> slope_;
};

// Whether the pair's relative cubic over the interval keeps farther than `gate` from the origin:
// the plane through the chord's point nearest the origin, square to it, bounds the hull of the
// curve's control points from below.
bool keeps_off(const detail::RelativeKnot& k0, const detail::RelativeKnot& k1, double third_step, double gate) {
  const Vec chord = k1.dr - k0.dr;
  const double length2 = chord.squaredNorm();
  const double t = length2 > 0.0 ? std::clamp(-k0.dr.dot(chord) / length2, 0.0, 1.0) : 0.0;
  const Vec nearest = k0.dr + t * chord;
  const double distance = nearest.norm();
  if (!(distance > gate)) return false;
  const Vec n = nearest / distance;
  const double lowest = std::min(std::min(n.dot(k0.dr), n.dot(k1.dr)),
                                 std::min(n.dot(k0.dr + third_step * k0.dv), n.dot(k1.dr - third_step * k1.dv)));
  return lowest > gate;
}

// One candidate minimum of a pair: its square, and its place in the scan's order (knot k at 2k,
// the refined minimum of interval k at 2k + 1), which breaks ties as the scan does.
struct Record {
  std::uint64_t pair = 0;
  double squared = 0.0;
  std::uint64_t order = 0;
  double fraction = 0.0;
};

bool record_before(const Record& a, const Record& b) {
  if (a.pair != b.pair) return a.pair < b.pair;
  if (a.squared != b.squared) return a.squared < b.squared;
  return a.order < b.order;
}

// Sorted by pair, one record per pair: the smallest, the earliest of equals.
void keep_smallest_per_pair(std::vector<Record>& records) {
  std::sort(records.begin(), records.end(), record_before);
  const auto last =
      std::unique(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.pair == b.pair; });
  records.erase(last, records.end());
}

// The cells of one interval: as wide on each axis as the widest box (so that the centres of two
// overlapping boxes lie in the same or neighbouring cells), numbered x-major over the centres'
// range with free cells on each side, so that a neighbour's number is the cell's number plus a
// fixed offset.
struct CellGrid {
  std::array<double, 3> origin{};
  std::array<double, 3> size{};
  std::uint64_t ny = 0;
  std::uint64_t nz = 0;
  std::uint64_t cells = 0;

  std::uint64_t key(const Box& box) const {
    std::array<std::uint64_t, 3> c{};
    for (int axis = 0; axis < 3; ++axis)
      c[axis] =
          static_cast<std::uint64_t>(std::floor(((box.lo[axis] + box.hi[axis]) / 2.0 - origin[axis]) / size[axis]));
    return (c[0] * ny + c[1]) * nz + c[2];
  }
};

// At most this many cells per axis: cell numbers stay within 64 bits whatever the spread.
constexpr double MAX_CELLS_PER_AXIS = 1 << 20;

CellGrid cell_grid(std::initializer_list<const std::vector<Box>*> sides) {
  std::array<double, 3> widest{0.0, 0.0, 0.0};
  std::array<double, 3> low{INFINITY, INFINITY, INFINITY};
  std::array<double, 3> high{-INFINITY, -INFINITY, -INFINITY};
  for (const std::vector<Box>* boxes : sides)
    for (const Box& box : *boxes)
      for (int axis = 0; axis < 3; ++axis) {
        widest[axis] = std::max(widest[axis], box.hi[axis] - box.lo[axis]);
        const double centre = (box.lo[axis] + box.hi[axis]) / 2.0;
        low[axis] = std::min(low[axis], centre);
        high[axis] = std::max(high[axis], centre);
      }
  CellGrid grid;
  std::array<std::uint64_t, 3> counts{};
  for (int axis = 0; axis < 3; ++axis) {
    // Widened for the rounding of the centres and their quotients.
    double size = widest[axis] * (1.0 + 1e-9) + ROUNDING_KM;
    size = std::max(size, (high[axis] - low[axis]) / (MAX_CELLS_PER_AXIS - 8.0));
    grid.size[axis] = size;
    // Two free cells below the lowest centre: one would do but for rounding, which could put
    // that centre in cell 0 and its lower neighbours below the numbering.
    grid.origin[axis] = low[axis] - 2.0 * size;
    counts[axis] = static_cast<std::uint64_t>(std::floor((high[axis] - grid.origin[axis]) / size)) + 3;
  }
  grid.ny = counts[1];
  grid.nz = counts[2];
  grid.cells = counts[0] * counts[1] * counts[2];
  return grid;
}

// One side's members sorted by cell, with their boxes in that order.
class SortedCells {
 public:
  void sort(const std::vector<Box>& boxes, const CellGrid& grid) {
    const std::size_t n = boxes.size();
    keys_.resize(n);
    order_.resize(n);
    for (std::size_t p = 0; p < n; ++p) {
      keys_[p] = grid.key(boxes[p]);
      order_[p] = static_cast<std::uint32_t>(p);
    }
    radix_sort(grid.cells);
    sorted_.resize(n);
    for (std::size_t x = 0; x < n; ++x) sorted_[x] = boxes[order_[x]];
  }
  std::size_t size() const { return keys_.size(); }
  std::uint64_t key(std::size_t x) const { return keys_[x]; }
  std::uint32_t position(std::size_t x) const { return order_[x]; }
  const Box& box(std::size_t x) const { return sorted_[x]; }

 private:
  // Least significant digit first, each pass stable; as many passes as the cell numbers need.
  void radix_sort(std::uint64_t cells) {
    constexpr int DIGIT = 11;
    const int bits = std::bit_width(cells);
    const std::size_t n = keys_.size();
    key_swap_.resize(n);
    order_swap_.resize(n);
    for (int shift = 0; shift < bits; shift += DIGIT) {
      counts_.assign(std::size_t{1} << DIGIT, 0);
      for (std::uint64_t k : keys_) ++counts_[(k >> shift) & ((1u << DIGIT) - 1)];
      std::uint32_t sum = 0;
      for (std::uint32_t& c : counts_) {
        const std::uint32_t here = c;
        c = sum;
        sum += here;
      }
      for (std::size_t x = 0; x < n; ++x) {
        const std::uint32_t to = counts_[(keys_[x] >> shift) & ((1u << DIGIT) - 1)]++;
        key_swap_[to] = keys_[x];
        order_swap_[to] = order_[x];
      }
      keys_.swap(key_swap_);
      order_.swap(order_swap_);
    }
  }

  std::vector<std::uint64_t> keys_;
  std::vector<std::uint32_t> order_;
  std::vector<Box> sorted_;
  std::vector<std::uint64_t> key_swap_;
  std::vector<std::uint32_t> order_swap_;
  std::vector<std::uint32_t> counts_;
};

// A run of neighbouring cells: [key + from, key + to] for the cell numbered key.
struct NeighbourRun {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
};

class IntervalScreen {
 public:
  IntervalScreen(const GridSide& first, const GridSide* second, double threshold_km, double step_seconds,
                 std::size_t pieces, const std::function<bool(std::uint32_t, std::uint32_t)>& admit)
      : first_(first),
        second_(second != nullptr ? *second : first),
        within_(second == nullptr),
        threshold_(threshold_km),
        step_(step_seconds),
        third_step_(step_seconds / 3.0),
        pieces_(pieces),
        admit_(admit) {
    widen_first_ = widths(first_);
    widen_second_ = within_ ? widen_first_ : widths(second_);
  }

  // The smallest candidate per pair over intervals [lo, hi), sorted by pair.
  std::vector<Record> run(std::size_t lo, std::size_t hi) {
    std::vector<Record> records;
    for (std::size_t k = lo; k < hi; ++k) {
      if (parallel::stop_requested()) break;
      index_interval(k, records);
    }
    keep_smallest_per_pair(records);
    return records;
  }

 private:
  // Half the threshold and the arc's own interpolation error bound: two boxes so widened overlap
  // wherever the pair's relative curve comes within its gate.
  std::vector<double> widths(const GridSide& side) const {
    std::vector<double> widen(side.arcs.size());
    for (std::size_t p = 0; p < widen.size(); ++p) {
      const double error = side.arcs[p]->interpolation_error_km;
      widen[p] = threshold_ / 2.0 + (std::isfinite(error) && error > 0.0 ? error : 0.0) + ROUNDING_KM;
    }
    return widen;
  }

  void make_controls(const GridSide& side, std::size_t k, std::vector<ControlPoints>& controls) const {
    constexpr std::size_t AHEAD = 8;
    const std::size_t n = side.arcs.size();
    controls.resize(n);
    for (std::size_t p = 0; p < n; ++p) {
      // The knots of one member lie apart from the next member's: ask for them ahead.
      if (p + AHEAD < n) {
        const ScreeningArc& next = *side.arcs[p + AHEAD];
        __builtin_prefetch(&next.knots->position_velocity_data(next.first + k)[0]);
        __builtin_prefetch(&next.knots->position_velocity_data(next.first + k)[11]);
      }
      controls[p] = control_points(*side.arcs[p], k, third_step_);
    }
  }

  void make_boxes(const std::vector<ControlPoints>& controls, const std::vector<double>& widen, std::size_t s,
                  std::vector<Box>& boxes) const {
    boxes.resize(controls.size());
    for (std::size_t p = 0; p < boxes.size(); ++p) boxes[p] = pieces_.box(controls[p], s, widen[p]);
  }

  void index_interval(std::size_t k, std::vector<Record>& records) {
    make_controls(first_, k, controls_first_);
    if (!within_) make_controls(second_, k, controls_second_);
    candidates_.clear();
    for (std::size_t s = 0; s < pieces_.pieces(); ++s) {
      make_boxes(controls_first_, widen_first_, s, boxes_first_);
      if (!within_) make_boxes(controls_second_, widen_second_, s, boxes_second_);
      index_piece(k, records);
    }
    evaluate_candidates(k, records);
  }

  // A pair whose boxes meet in several pieces is evaluated once (twice at most when the batch
  // filled in between, which changes nothing: the smallest minimum is kept).
  void evaluate_candidates(std::size_t k, std::vector<Record>& records) {
    std::sort(candidates_.begin(), candidates_.end());
    candidates_.erase(std::unique(candidates_.begin(), candidates_.end()), candidates_.end());
    for (std::uint64_t pair : candidates_) {
      const auto p = static_cast<std::uint32_t>(pair >> 32);
      const auto q = static_cast<std::uint32_t>(pair & 0xFFFFFFFFu);
      std::uint32_t i = first_.members[p];
      std::uint32_t j = second_.members[q];
      const ScreeningArc* primary = first_.arcs[p];
      const ScreeningArc* secondary = second_.arcs[q];
      if (within_ && j < i) {
        std::swap(i, j);
        std::swap(primary, secondary);
      }
      if (admit_(i, j)) evaluate(i, j, *primary, *secondary, k, records);
    }
    candidates_.clear();
    if (records.size() >= fold_at_) {
      keep_smallest_per_pair(records);
      fold_at_ = std::max(RECORD_BATCH, 2 * records.size());
    }
  }

  // The pairs of positions whose boxes overlap in the current piece, added to the candidates.
  void index_piece(std::size_t k, std::vector<Record>& records) {
    const CellGrid grid = within_ ? cell_grid({&boxes_first_}) : cell_grid({&boxes_first_, &boxes_second_});
    cells_first_.sort(boxes_first_, grid);
    if (!within_) cells_second_.sort(boxes_second_, grid);
    const std::uint64_t row = grid.ny * grid.nz;
    const std::uint64_t nz = grid.nz;
    runs_.clear();
    if (within_) {
      // Each pair once: within a cell, and with the 13 neighbours that follow it.
      runs_ = {
          {1, 1}, {nz - 1, nz + 1}, {row - nz - 1, row - nz + 1}, {row - 1, row + 1}, {row + nz - 1, row + nz + 1}};
    } else {
      for (std::uint64_t dx = 0; dx < 3; ++dx)
        for (std::uint64_t dy = 0; dy < 3; ++dy) {
          // Offsets below zero wrap around, and the key added to them wraps back.
          const std::uint64_t start = (dx - 1) * row + (dy - 1) * nz - 1;
          runs_.push_back({start, start + 2});
        }
    }
    const SortedCells& cells = cells_first_;
    const SortedCells& others = within_ ? cells_first_ : cells_second_;
    const auto test = [&](std::size_t a, std::size_t b) {
      if (!overlap(cells.box(a), others.box(b))) return;
      candidates_.push_back((static_cast<std::uint64_t>(cells.position(a)) << 32) | others.position(b));
      if (candidates_.size() >= CANDIDATE_BATCH) evaluate_candidates(k, records);
    };
    // The occupied cells, as runs of members.
    cell_starts_.clear();
    for (std::size_t x = 0; x < cells.size(); ++x)
      if (x == 0 || cells.key(x) != cells.key(x - 1)) cell_starts_.push_back(static_cast<std::uint32_t>(x));
    cell_starts_.push_back(static_cast<std::uint32_t>(cells.size()));
    const std::size_t occupied = cell_starts_.size() - 1;
    if (within_)
      for (std::size_t c = 0; c < occupied; ++c)
        for (std::size_t a = cell_starts_[c]; a < cell_starts_[c + 1]; ++a)
          for (std::size_t b = a + 1; b < cell_starts_[c + 1]; ++b) test(a, b);
    // One neighbour offset at a time: the cells ascend, so the first member at or after each
    // cell's neighbour run only moves forward.
    const std::size_t count = others.size();
    for (const NeighbourRun& run : runs_) {
      std::size_t next = 0;
      for (std::size_t c = 0; c < occupied; ++c) {
        const std::uint64_t key = cells.key(cell_starts_[c]);
        const std::uint64_t from = key + run.from;
        const std::uint64_t to = key + run.to;
        while (next < count && others.key(next) < from) ++next;
        for (std::size_t b = next; b < count && others.key(b) <= to; ++b)
          for (std::size_t a = cell_starts_[c]; a < cell_starts_[c + 1]; ++a) test(a, b);
      }
    }
  }

  // Interval k of the pair as the scan of the pair takes it, with the knots at both ends.
  void evaluate(std::uint32_t i, std::uint32_t j, const ScreeningArc& primary, const ScreeningArc& secondary,
                std::size_t k, std::vector<Record>& records) const {
    const double gate =
        threshold_ + pair_interpolation_margin(primary.interpolation_error_km, secondary.interpolation_error_km);
    const detail::RelativeKnot k0 = detail::relative_knot(primary, secondary, k);
    const detail::RelativeKnot k1 = detail::relative_knot(primary, secondary, k + 1);
    if (keeps_off(k0, k1, third_step_, gate + ROUNDING_KM)) return;
    const double limit = gate * gate * (1.0 + SQUARED_GATE_ROOM);
    const std::uint64_t pair = (static_cast<std::uint64_t>(i) << 32) | j;
    const std::uint64_t order = 2 * static_cast<std::uint64_t>(k);
    if (k0.u <= limit) records.push_back({pair, k0.u, order, 0.0});
    if (const auto m = detail::flagged_interval_minimum(k0, k1, detail::ScanGate(step_, gate));
        m && m->squared <= limit)
      records.push_back({pair, m->squared, order + 1, m->fraction});
    if (k1.u <= limit) records.push_back({pair, k1.u, order + 2, 0.0});
  }

  const GridSide& first_;
  const GridSide& second_;
  bool within_;
  double threshold_;
  double step_;
  double third_step_;
  PieceBoxes pieces_;
  const std::function<bool(std::uint32_t, std::uint32_t)>& admit_;
  std::vector<double> widen_first_;
  std::vector<double> widen_second_;

  std::vector<ControlPoints> controls_first_;
  std::vector<ControlPoints> controls_second_;
  std::vector<Box> boxes_first_;
  std::vector<Box> boxes_second_;
  SortedCells cells_first_;
  SortedCells cells_second_;
  std::vector<NeighbourRun> runs_;
  std::vector<std::uint32_t> cell_starts_;
  // Pairs of positions (first side, grid side) whose boxes met in this interval.
  std::vector<std::uint64_t> candidates_;
  std::size_t fold_at_ = RECORD_BATCH;
};

// Pieces per interval: the cost of sorting grows with their number and the cost of testing
// neighbours falls with its square, which balances near the cube root of the population over 8.
std::size_t pieces_for(std::size_t members) {
  const double pieces = std::round(std::cbrt(static_cast<double>(members)) / 8.0);
  return static_cast<std::size_t>(std::clamp(pieces, 1.0, 8.0));
}

}  // namespace

std::vector<GridPairMinimum> grid_pair_minima(const GridSide& first, const GridSide* second, double threshold_km,
                                              double step_seconds, std::size_t knot_count,
                                              const std::function<bool(std::uint32_t, std::uint32_t)>& admit) {
  std::vector<GridPairMinimum> minima;
  if (knot_count < 2 || first.arcs.empty() || (second != nullptr && second->arcs.empty())) return minima;
  const std::size_t intervals = knot_count - 1;
  const std::size_t blocks = (intervals + BLOCK_INTERVALS - 1) / BLOCK_INTERVALS;
  const std::size_t pieces = pieces_for(first.arcs.size() + (second != nullptr ? second->arcs.size() : 0));
  std::vector<Record> kept;
  for (std::size_t wave = 0; wave < blocks; wave += WAVE_BLOCKS) {
    if (parallel::stop_requested()) break;
    const std::size_t count = std::min(WAVE_BLOCKS, blocks - wave);
    std::vector<std::vector<Record>> found = parallel::map(count, [&](std::size_t b) {
      const std::size_t lo = (wave + b) * BLOCK_INTERVALS;
      IntervalScreen screen(first, second, threshold_km, step_seconds, pieces, admit);
      return screen.run(lo, std::min(lo + BLOCK_INTERVALS, intervals));
    });
    for (const std::vector<Record>& records : found) kept.insert(kept.end(), records.begin(), records.end());
    keep_smallest_per_pair(kept);
  }
  minima.reserve(kept.size());
  for (const Record& r : kept)
    minima.push_back(GridPairMinimum{static_cast<std::uint32_t>(r.pair >> 32),
                                     static_cast<std::uint32_t>(r.pair & 0xFFFFFFFFu), r.squared,
                                     static_cast<std::size_t>(r.order / 2), r.fraction});
  return minima;
}

}  // namespace nv
