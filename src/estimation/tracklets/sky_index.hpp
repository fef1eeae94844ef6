// A static index of directions on the sky (unit vectors) for the searches of tracklet formation:
// the directions within an angle of a point are found in time that grows with how many lie
// there, not with the whole frame, so a frame of thousands of detections costs each track or
// seed only its neighbourhood.
//
// A k-d tree over the vectors in space: the angle between two unit vectors grows with their
// chord, so a cap on the sky is a ball in space.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include <Eigen/Core>

namespace nv {

class SkyIndex {
 public:
  // Indexes `directions` (unit vectors); a direction is reported by its position in the list.
  void build(std::vector<Eigen::Vector3d> directions) {
    points_ = std::move(directions);
    ids_.clear();
    strays_.clear();
    for (std::size_t i = 0; i < points_.size(); ++i) (points_[i].allFinite() ? ids_ : strays_).push_back(i);
    nodes_.clear();
    leaf_of_.assign(points_.size(), NO_NODE);
    if (!ids_.empty()) split(0, ids_.size(), NO_NODE);
    live_.resize(nodes_.size());
    retired_.resize(points_.size());
    clear_marks();
  }

  std::size_t size() const { return points_.size(); }

  // Visits the position of every direction whose angle from `centre` is at most `angle`, and
  // perhaps a few just beyond it (a rounding's worth): the caller applies its own exact test.
  // The order is unspecified. Directions that are not finite are visited by every search (no
  // distance says where they lie), as is every direction when the centre or angle is not finite.
  // Whether `test` holds for some direction that `within` would visit, trying them in the same
  // way but stopping at the first that passes: a question of existence costs the neighbourhood
  // up to that direction, not the whole cap.
  template <class Test>
  bool any_within(const Eigen::Vector3d& centre, double angle, Test&& test) const {
    for (std::size_t id : strays_) {
      if (test(id)) return true;
    }
    if (nodes_.empty()) return false;
    if (!(angle < std::numbers::pi) || !centre.allFinite()) {
      for (std::size_t id : ids_) {
        if (test(id)) return true;
      }
      return false;
    }
    if (!(angle >= 0.0)) return false;
    const double chord = 2.0 * std::sin(angle / 2.0) * (1.0 + 1e-9) + 1e-12;
    return search_any(0, centre, chord, chord * chord, test);
  }

  template <class Visit>
  void within(const Eigen::Vector3d& centre, double angle, Visit&& visit) const {
    within_cap<false>(centre, angle, visit);
  }

  // Retire marks. A searcher that passes over the same taken directions again and again (a crowd
  // of them around every centre it tries) retires them, and `within_live` then neither visits
  // them nor descends into a part of the tree that holds no other: its cost follows the live
  // directions near the centre, not the retired ones. Every other search still visits them all.
  // Marks last until `restore` or the next `build`.
  void retire(std::size_t id) {
    if (id >= retired_.size() || retired_[id] != 0) return;
    retired_[id] = 1;
    ++retired_count_;
    for (std::size_t at = leaf_of_[id]; at != NO_NODE; at = nodes_[at].parent) --live_[at];
  }

  bool retired(std::size_t id) const { return id < retired_.size() && retired_[id] != 0; }

  // Brings every retired direction back.
  void restore() {
    if (retired_count_ != 0) clear_marks();
  }

  // `within` without the retired directions.
  template <class Visit>
  void within_live(const Eigen::Vector3d& centre, double angle, Visit&& visit) const {
    within_cap<true>(centre, angle, visit);
  }

  // Visits the position of every direction of the strip along the great circle through `centre`
  // in direction `heading` (a unit vector square to `centre`): within `along` rad of `centre`
  // along that circle and within `cross` rad of it, and perhaps a few beyond it, each once. A fast
  // track's gate is long and narrow: the cap around it holds many times the detections the gate
  // does. The strip is looked up as a row of caps, each visiting only the directions level with
  // its own stretch of the circle. Non-finite input falls back to the cap that holds the strip.
  template <class Visit>
  void within_strip(const Eigen::Vector3d& centre, const Eigen::Vector3d& heading, double along, double cross,
                    Visit&& visit) const {
    constexpr std::size_t MAX_PIECES = 64;
    const bool narrow =
        along > cross && along < 0.25 * std::numbers::pi && cross >= 0.0 && centre.allFinite() && heading.allFinite();
    if (!narrow || nodes_.empty()) {
      within(centre, along + cross, visit);
      return;
    }
    for (std::size_t id : strays_) visit(id);
    const double ratio = along / cross;  // more than one; not a number only for no width at all
    const std::size_t pieces =
        ratio < static_cast<double>(MAX_PIECES) ? static_cast<std::size_t>(std::ceil(ratio)) : MAX_PIECES;
    const double piece = 2.0 * along / static_cast<double>(pieces);
    // The plane square to the circle at each boundary between pieces: a direction lies past a
    // boundary when it lies on the positive side of its plane.
    const auto boundary = [&](std::size_t j) {
      const double b = -along + piece * static_cast<double>(j);
      return Eigen::Vector3d(std::cos(b) * heading - std::sin(b) * centre);
    };
    // From the middle of a piece, a direction level with it and within `cross` of the circle lies
    // no further than the hypotenuse of half the piece and `cross`.
    const double radius = std::hypot(0.5 * piece, cross) * (1.0 + 1e-9) + 1e-12;
    const double chord = 2.0 * std::sin(radius / 2.0) * (1.0 + 1e-9) + 1e-12;
    Eigen::Vector3d low = boundary(0);
    for (std::size_t j = 0; j < pieces; ++j) {
      const Eigen::Vector3d high = boundary(j + 1);
      const double middle = -along + piece * (static_cast<double>(j) + 0.5);
      const Eigen::Vector3d at = std::cos(middle) * centre + std::sin(middle) * heading;
      const bool last = j + 1 == pieces;
      auto level = [&](std::size_t id) {
        const Eigen::Vector3d& u = points_[id];
        if (u.dot(low) >= 0.0 && (last || u.dot(high) < 0.0)) visit(id);
      };
      search(0, at, chord, chord * chord, level);
      low = high;
    }
  }

  // `within_strip` that visits no direction beyond the strip but by a rounding's worth: the
  // directions whose angle along the circle from `centre` is within `along` and whose angle off
  // it is within `cross`, each once, in an unspecified order. A long strip's row of caps (at most
  // 64 of them) and a wide one's single cap visit many detections well off the strip, and a fast
  // chain's gate in a wide field is longer still: a searcher that judges only what lies within
  // its gate visits its strip alone. A strip reaching a quarter turn from `centre`, or non-finite
  // input, falls back to the cap that holds it.
  template <class Visit>
  void within_strip_only(const Eigen::Vector3d& centre, const Eigen::Vector3d& heading, double along, double cross,
                         Visit&& visit) const {
    const bool bounded = along >= 0.0 && cross >= 0.0 && along + cross < 0.5 * std::numbers::pi && centre.allFinite() &&
                         heading.allFinite();
    if (!bounded || nodes_.empty()) {
      within(centre, along + cross, visit);
      return;
    }
    for (std::size_t id : strays_) visit(id);
    // Off the circle by less than `cross`: within a slab about the plane of the circle. Along it
    // by less than `along` either way: on the inner side of the planes square to the circle at
    // both ends (within a quarter turn they meet the circle's half about `centre` only there).
    const double a = along * (1.0 + 1e-9) + 1e-12;
    Slab slabs[3];
    slabs[0] = {centre.cross(heading), -(std::sin(cross * (1.0 + 1e-9) + 1e-12) + 1e-12)};
    slabs[0].high = -slabs[0].low;
    slabs[1] = {Eigen::Vector3d(std::cos(a) * heading + std::sin(a) * centre), -1e-12, 2.0};
    slabs[2] = {Eigen::Vector3d(std::sin(a) * centre - std::cos(a) * heading), -1e-12, 2.0};
    search_slabs(0, slabs, visit);
  }

 private:
  static constexpr std::size_t LEAF = 8;

  static constexpr std::size_t NO_NODE = std::numeric_limits<std::size_t>::max();

  struct Node {
    std::size_t begin = 0, end = 0;
    std::size_t parent = NO_NODE;
    int axis = -1;  // -1 for a leaf
    double cut = 0.0;
    std::size_t left = 0, right = 0;
    Eigen::Vector3d lo, hi;  // the box that holds its directions
  };

  // The directions u with `low` <= normal.u <= `high`.
  struct Slab {
    Eigen::Vector3d normal;
    double low = 0.0, high = 0.0;
  };

  // Visits the directions under node `at` within every one of three slabs, passing over a node
  // whose box lies outside one of them. `open` marks the slabs whose bounds may still cut the
  // node (bit i for slab i): a box well inside a slab, by more than a rounding of the product
  // that tests a direction against it, holds only directions that pass that test, so neither its
  // children's boxes nor its directions are tested against that slab again. The order of the
  // visits and the directions visited are those of testing every slab everywhere; a fast
  // track's strip crosses dozens of leaves, and its walk tested every direction of each against
  // all three slabs.
  template <class Visit>
  void search_slabs(std::size_t at, const Slab (&slabs)[3], Visit& visit, unsigned open = 7) const {
    // Far more than the rounding of a dot product of unit vectors, far less than any gate.
    constexpr double INSIDE_MARGIN = 1e-12;
    const Node& node = nodes_[at];
    for (unsigned s = 0; s < 3; ++s) {
      if ((open & (1u << s)) == 0) continue;
      const Slab& slab = slabs[s];
      // The least and greatest of normal.u over the box.
      const Eigen::Vector3d a = slab.normal.cwiseProduct(node.lo), b = slab.normal.cwiseProduct(node.hi);
      const double least = a.cwiseMin(b).sum(), greatest = a.cwiseMax(b).sum();
      if (least > slab.high || greatest < slab.low) return;
      if (least >= slab.low + INSIDE_MARGIN && greatest <= slab.high - INSIDE_MARGIN) open &= ~(1u << s);
    }
    if (node.axis < 0) {
      for (std::size_t i = node.begin; i < node.end; ++i) {
        const std::size_t id = ids_[i];
        const Eigen::Vector3d& u = points_[id];
        bool inside = true;
        for (unsigned s = 0; s < 3 && inside; ++s) {
          if ((open & (1u << s)) == 0) continue;
          const double x = slabs[s].normal.dot(u);
          inside = x >= slabs[s].low && x <= slabs[s].high;
        }
        if (inside) visit(id);
      }
      return;
    }
    search_slabs(node.left, slabs, visit, open);
    search_slabs(node.right, slabs, visit, open);
  }

  std::size_t split(std::size_t begin, std::size_t end, std::size_t parent) {
    const std::size_t at = nodes_.size();
    nodes_.push_back(Node{begin, end, parent});
    const auto leaf = [&] {
      for (std::size_t i = begin; i < end; ++i) leaf_of_[ids_[i]] = at;
      return at;
    };
    Eigen::Vector3d lo = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity()), hi = -lo;
    for (std::size_t i = begin; i < end; ++i) {
      lo = lo.cwiseMin(points_[ids_[i]]);
      hi = hi.cwiseMax(points_[ids_[i]]);
    }
    nodes_[at].lo = lo;
    nodes_[at].hi = hi;
    if (end - begin <= LEAF) return leaf();
    int axis = 0;
    (hi - lo).maxCoeff(&axis);
    if (!(hi[axis] > lo[axis])) return leaf();  // all alike (or not numbers): one leaf
    const std::size_t mid = begin + (end - begin) / 2;
    std::nth_element(ids_.begin() + static_cast<std::ptrdiff_t>(begin), ids_.begin() + static_cast<std::ptrdiff_t>(mid),
                     ids_.begin() + static_cast<std::ptrdiff_t>(end),
                     [&](std::size_t a, std::size_t b) { return points_[a][axis] < points_[b][axis]; });
    const double cut = points_[ids_[mid]][axis];
    const std::size_t left = split(begin, mid, at);
    const std::size_t right = split(mid, end, at);
    nodes_[at].axis = axis;
    nodes_[at].cut = cut;
    nodes_[at].left = left;
    nodes_[at].right = right;
    return at;
  }

  void clear_marks() {
    std::fill(retired_.begin(), retired_.end(), 0);
    for (std::size_t at = 0; at < nodes_.size(); ++at) live_[at] = nodes_[at].end - nodes_[at].begin;
    retired_count_ = 0;
  }

  template <bool LIVE, class Visit>
  void within_cap(const Eigen::Vector3d& centre, double angle, Visit& visit) const {
    for (std::size_t id : strays_) {
      if (!LIVE || retired_[id] == 0) visit(id);
    }
    if (nodes_.empty()) return;
    if (!(angle < std::numbers::pi) || !centre.allFinite()) {
      for (std::size_t id : ids_) {
        if (!LIVE || retired_[id] == 0) visit(id);
      }
      return;
    }
    if (!(angle >= 0.0)) return;
    const double chord = 2.0 * std::sin(angle / 2.0) * (1.0 + 1e-9) + 1e-12;
    search<LIVE>(0, centre, chord, chord * chord, visit);
  }

  // With `LIVE`, retired directions are passed over and a subtree without live ones is not entered.
  template <bool LIVE = false, class Visit>
  void search(std::size_t at, const Eigen::Vector3d& centre, double chord, double chord2, Visit& visit) const {
    if (LIVE && live_[at] == 0) return;
    const Node& node = nodes_[at];
    if (node.axis < 0) {
      for (std::size_t i = node.begin; i < node.end; ++i) {
        const std::size_t id = ids_[i];
        if (LIVE && retired_[id] != 0) continue;
        if ((points_[id] - centre).squaredNorm() <= chord2) visit(id);
      }
      return;
    }
    // The left side holds coordinates at most the cut, the right side at least it.
    const double c = centre[node.axis];
    if (c - chord <= node.cut) search<LIVE>(node.left, centre, chord, chord2, visit);
    if (c + chord >= node.cut) search<LIVE>(node.right, centre, chord, chord2, visit);
  }

  // `search` stopping at the first direction that passes `test`; the nearer side first.
  template <class Test>
  bool search_any(std::size_t at, const Eigen::Vector3d& centre, double chord, double chord2, Test& test) const {
    const Node& node = nodes_[at];
    if (node.axis < 0) {
      for (std::size_t i = node.begin; i < node.end; ++i) {
        if ((points_[ids_[i]] - centre).squaredNorm() <= chord2 && test(ids_[i])) return true;
      }
      return false;
    }
    const double c = centre[node.axis];
    const bool left_first = c <= node.cut;
    const std::size_t near = left_first ? node.left : node.right, far = left_first ? node.right : node.left;
    const bool near_reached = left_first ? c - chord <= node.cut : c + chord >= node.cut;
    const bool far_reached = left_first ? c + chord >= node.cut : c - chord <= node.cut;
    return (near_reached && search_any(near, centre, chord, chord2, test)) ||
           (far_reached && search_any(far, centre, chord, chord2, test));
  }

  std::vector<Eigen::Vector3d> points_;
  std::vector<std::size_t> ids_;     // the finite directions, in tree order
  std::vector<std::size_t> strays_;  // the others
  std::vector<Node> nodes_;
  std::vector<std::size_t> leaf_of_;  // the leaf holding each finite direction
  std::vector<char> retired_;         // by direction
  std::vector<std::size_t> live_;     // by node: the directions under it not retired
  std::size_t retired_count_ = 0;     // retired since the last restore (zero: nothing to undo)
};

}  // namespace nv
