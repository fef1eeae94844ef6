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
    if (!ids_.empty()) split(0, ids_.size());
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
    for (std::size_t id : strays_) visit(id);
    if (nodes_.empty()) return;
    if (!(angle < std::numbers::pi) || !centre.allFinite()) {
      for (std::size_t id : ids_) visit(id);
      return;
    }
    if (!(angle >= 0.0)) return;
    const double chord = 2.0 * std::sin(angle / 2.0) * (1.0 + 1e-9) + 1e-12;
    search(0, centre, chord, chord * chord, visit);
  }

 private:
  static constexpr std::size_t LEAF = 8;

  struct Node {
    std::size_t begin = 0, end = 0;
    int axis = -1;  // -1 for a leaf
    double cut = 0.0;
    std::size_t left = 0, right = 0;
  };

  std::size_t split(std::size_t begin, std::size_t end) {
    const std::size_t at = nodes_.size();
    nodes_.push_back(Node{begin, end});
    if (end - begin <= LEAF) return at;
    Eigen::Vector3d lo = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity()), hi = -lo;
    for (std::size_t i = begin; i < end; ++i) {
      lo = lo.cwiseMin(points_[ids_[i]]);
      hi = hi.cwiseMax(points_[ids_[i]]);
    }
    int axis = 0;
    (hi - lo).maxCoeff(&axis);
    if (!(hi[axis] > lo[axis])) return at;  // all alike (or not numbers): one leaf
    const std::size_t mid = begin + (end - begin) / 2;
    std::nth_element(ids_.begin() + static_cast<std::ptrdiff_t>(begin), ids_.begin() + static_cast<std::ptrdiff_t>(mid),
                     ids_.begin() + static_cast<std::ptrdiff_t>(end),
                     [&](std::size_t a, std::size_t b) { return points_[a][axis] < points_[b][axis]; });
    const double cut = points_[ids_[mid]][axis];
    const std::size_t left = split(begin, mid);
    const std::size_t right = split(mid, end);
    nodes_[at].axis = axis;
    nodes_[at].cut = cut;
    nodes_[at].left = left;
    nodes_[at].right = right;
    return at;
  }

  template <class Visit>
  void search(std::size_t at, const Eigen::Vector3d& centre, double chord, double chord2, Visit& visit) const {
    const Node& node = nodes_[at];
    if (node.axis < 0) {
      for (std::size_t i = node.begin; i < node.end; ++i) {
        if ((points_[ids_[i]] - centre).squaredNorm() <= chord2) visit(ids_[i]);
      }
      return;
    }
    // The left side holds coordinates at most the cut, the right side at least it.
    const double c = centre[node.axis];
    if (c - chord <= node.cut) search(node.left, centre, chord, chord2, visit);
    if (c + chord >= node.cut) search(node.right, centre, chord, chord2, visit);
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
};

}  // namespace nv
