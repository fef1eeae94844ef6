#include "estimation/tracklets/detail/cascade_chance.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <span>
#include <utility>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/Eigenvalues>

#include "estimation/tracklets/detail/cascade_shared.hpp"
#include "estimation/tracklets/sky_index.hpp"
#include "parallel/cancel.hpp"

namespace nv::detail::cascade {

namespace {

// Tracklets of fewer members are not judged: three detections leave a line two degrees of freedom,
// and in a sparse group seen minutes apart one object's triples are as common by chance as
// anything a tracker can weigh.
constexpr std::size_t JUDGED_MEMBERS = 4;
// The other detections of a member's frame around it give the density of unrelated detections it
// stands among: those within half a degree (the neighbourhood of a field of a degree or more), or
// where fewer than NEIGHBOURS lie there, within the first of the wider angles [rad] that holds
// them, so that a thin field's few neighbours do not make its density naught or many times what
// it is. A member alone in its frame stands among none: nothing unrelated could have taken its
// place.
constexpr std::array<double, 4> DENSITY_RADII{0.5 * std::numbers::pi / 180.0, 1.0 * std::numbers::pi / 180.0,
                                              2.0 * std::numbers::pi / 180.0, 4.0 * std::numbers::pi / 180.0};
constexpr std::size_t NEIGHBOURS = 4;
// A tracklet whose kind of chain (its length and frame steps, no faster, no more curved, no
// farther off its motion) the field forms by chance more often than this is not kept. The count
// is of one narrow kind among the thousands a tracker takes (each rate, curvature and pattern of
// skipped frames): chains of four unrelated detections of a field of sixty a frame to the square
// degree count one in a thousand to a few of their own kind, and the tracklets of four or more of
// objects seen among them, in a dense stare or in bursts, one in a hundred thousand or less. An
// object seen only four times among a hundred and fifty unrelated detections a square degree
// counts about one in ten thousand; at two hundred some such objects reach this bound and cannot
// be told from chance.
constexpr double CHANCE_CHAINS = 1e-3;
// The resolution of a fitted rate or curvature: this many times its noise.
constexpr double RESOLVED_SIGMAS = 3.0;

// The logarithm of the volume of a ball of `dimensions` dimensions and radius `radius`.
double log_ball(std::size_t dimensions, double radius) {
  const double d = static_cast<double>(dimensions);
  return 0.5 * d * std::log(std::numbers::pi) - std::lgamma(0.5 * d + 1.0) + d * std::log(radius);
}

// The logarithm of the expected count of chance chains like the one of `points` (the angle along
// and across its motion, and the time from its mean) whose polynomial of `terms` terms per coordinate fits them, apart
// from the densities, seeds and frame steps they share with the other orders: the volume of the chains' parameters (the
// fit's Jacobian, the disc of rates up to its rate and, for a quadratic, of curvatures up to its curvature, each
// widened by its resolution) and of residuals up to theirs (never under the noise's mean). Not a number when the fit is
// singular.
double log_chain_volume(const std::vector<Eigen::Vector3d>& points, double sigma, Eigen::Index terms) {
  Eigen::Matrix3d normal = Eigen::Matrix3d::Zero();
  Eigen::Matrix<double, 3, 2> sides = Eigen::Matrix<double, 3, 2>::Zero();
  double s2 = 0.0, s4 = 0.0;
  for (const Eigen::Vector3d& p : points) {
    const Eigen::Vector3d power(1.0, p.z(), p.z() * p.z());
    normal.topLeftCorner(terms, terms) += power.head(terms) * power.head(terms).transpose();
    sides.topRows(terms) += power.head(terms) * p.head<2>().transpose();
    s2 += power[2];
    s4 += power[2] * power[2];
  }
  const Eigen::LDLT<Eigen::MatrixXd> ldlt(normal.topLeftCorner(terms, terms));
  const double determinant = ldlt.vectorD().prod();
  if (ldlt.info() != Eigen::Success || !(determinant > 0.0) || !(s2 > 0.0)) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  const Eigen::MatrixXd coefficients = ldlt.solve(sides.topRows(terms));
  double chi_square = 0.0;
  for (const Eigen::Vector3d& p : points) {
    const Eigen::Vector3d power(1.0, p.z(), p.z() * p.z());
    const Eigen::Vector2d fitted = coefficients.transpose() * power.head(terms);
    chi_square += (p.head<2>() - fitted).squaredNorm();
  }
  chi_square /= sigma * sigma;
  const std::size_t freedom = 2 * (points.size() - static_cast<std::size_t>(terms));
  const double rate = coefficients.row(1).norm() + RESOLVED_SIGMAS * sigma / std::sqrt(s2);
  double log_volume = std::log(determinant) + std::log(std::numbers::pi * rate * rate);
  if (terms > 2) {
    const double curvature = coefficients.row(2).norm() + RESOLVED_SIGMAS * sigma / std::sqrt(s4);
    log_volume += std::log(std::numbers::pi * curvature * curvature);
  }
  const double radius = std::sqrt(std::max(chi_square, static_cast<double>(freedom))) * sigma;
  return log_volume + log_ball(freedom, radius);
}

}  // namespace

bool drop_chains_of_chance(const MotionFitSamples& samples, std::span<const std::size_t> live,
                           std::vector<std::vector<std::size_t>>& segments) {
  // The frames of `live`: where each begins, and the frame of each detection.
  std::vector<std::size_t> start, frame_of(samples.times.size(), NONE);
  for (std::size_t i = 0; i < live.size(); ++i) {
    if (i == 0 || samples.times[live[i]] != samples.times[live[i - 1]]) start.push_back(i);
    frame_of[live[i]] = start.size() - 1;
  }
  start.push_back(live.size());
  // Frames of more than SCANNED detections are looked up in an index of their directions, made
  // when first asked; the others are scanned.
  constexpr std::size_t SCANNED = 16;
  const std::size_t frames = start.size() - 1;
  std::vector<std::size_t> slot(frames, NONE);
  std::size_t large = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    if (start[f + 1] - start[f] > SCANNED) slot[f] = large++;
  }
  std::vector<SkyIndex> indices(large);
  std::vector<char> indexed(large, 0);
  // The density of the other detections of member m's frame around it [per steradian]: their
  // count within the first of DENSITY_RADII that holds NEIGHBOURS of them (or the widest) over
  // its area; none where the widest holds none.
  const auto density = [&](std::size_t m) {
    const std::size_t f = frame_of[m], from = start[f], to = start[f + 1];
    if (slot[f] != NONE && !indexed[slot[f]]) {
      std::vector<Eigen::Vector3d> directions;
      directions.reserve(to - from);
      for (std::size_t i = from; i < to; ++i) directions.push_back(samples.directions[live[i]]);
      indices[slot[f]].build(std::move(directions));
      indexed[slot[f]] = 1;
    }
    double found = 0.0;
    for (double radius : DENSITY_RADII) {
      std::size_t count = 0;
      const auto near = [&](std::size_t i) {
        if (live[i] != m && angle_between(samples.directions[live[i]], samples.directions[m]) <= radius) ++count;
      };
      if (slot[f] == NONE) {
        for (std::size_t i = from; i < to; ++i) near(i);
      } else {
        indices[slot[f]].within(samples.directions[m], radius, [&](std::size_t i) { near(from + i); });
      }
      found = static_cast<double>(count) / (2.0 * std::numbers::pi * (1.0 - std::cos(radius)));
      if (count >= NEIGHBOURS || count + 1 >= to - from) break;
    }
    return found;
  };
  const double cap = 2.0 * std::numbers::pi * (1.0 - std::cos(DENSITY_RADII.front()));
  const double log_bound = std::log(CHANCE_CHAINS);
  const double log_seeds = std::log(static_cast<double>(std::max<std::size_t>(live.size(), 1)));

  std::vector<std::size_t> members;
  std::vector<Eigen::Vector3d> points;
  std::vector<std::vector<std::size_t>> kept;
  kept.reserve(segments.size());
  std::size_t visited = 0;
  for (auto& segment : segments) {
    if (parallel::stop_requested_at(visited++)) return false;
    const std::size_t n = segment.size();
    const auto keep = [&] { kept.push_back(std::move(segment)); };
    if (n < JUDGED_MEMBERS) {
      keep();
      continue;
    }
    members = segment;
    std::stable_sort(members.begin(), members.end(),
                     [&](std::size_t a, std::size_t b) { return samples.times[a] < samples.times[b]; });
    bool judged = true;
    Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
    double sigma = 0.0, mean_time = 0.0, log_steps = 0.0, log_density_bound = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t m = members[i];
      judged = judged && frame_of[m] != NONE && samples.directions[m].allFinite();
      if (!judged) break;
      scatter += samples.directions[m] * samples.directions[m].transpose();
      sigma = std::max(sigma, samples.noise_floors[m]);
      mean_time += samples.times[m];
      const std::size_t f = frame_of[m];
      log_density_bound += std::log(static_cast<double>(start[f + 1] - start[f] - 1));
      if (i > 0) log_steps += std::log(static_cast<double>(std::max<std::size_t>(f - frame_of[members[i - 1]], 1)));
    }
    if (!judged || !(sigma > 0.0)) {
      keep();
      continue;
    }
    mean_time /= static_cast<double>(n);
    // The members on the great circle nearest them: the angle along it (unwrapped in time order)
    // and the angle off it, in which one object's uniform motion is a line however far it goes.
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(scatter);
    const Eigen::Vector3d pole = solver.eigenvectors().col(0).normalized();
    const Eigen::Vector3d& first = samples.directions[members.front()];
    Eigen::Vector3d e1 = first - first.dot(pole) * pole;
    if (solver.info() != Eigen::Success || !pole.allFinite() || !(e1.norm() > 0.0)) {
      keep();
      continue;
    }
    e1.normalize();
    const Eigen::Vector3d e2 = pole.cross(e1);
    points.clear();
    double previous = 0.0;
    for (std::size_t m : members) {
      const Eigen::Vector3d& u = samples.directions[m];
      double along = std::atan2(u.dot(e2), u.dot(e1));
      along += 2.0 * std::numbers::pi * std::round((previous - along) / (2.0 * std::numbers::pi));
      previous = along;
      points.emplace_back(along, std::asin(std::clamp(u.dot(pole), -1.0, 1.0)), samples.times[m] - mean_time);
    }
    // Of the line and, where the members over-determine it, the quadratic, the fit that makes the
    // chain the rarer.
    double log_volume = log_chain_volume(points, sigma, 2);
    if (const double curved = log_chain_volume(points, sigma, 3); curved < log_volume) log_volume = curved;
    if (std::isnan(log_volume)) {
      keep();
      continue;
    }
    // The densities around the members (each at most the rest of its frame over the narrowest
    // cap), one member's share each.
    const double share = static_cast<double>(n - 1) / static_cast<double>(n);
    const double log_rest = log_seeds + log_steps + log_volume;
    if (!(log_rest + share * (log_density_bound - static_cast<double>(n) * std::log(cap)) > log_bound)) {
      keep();
      continue;
    }
    double log_density = 0.0;
    for (std::size_t m : members) log_density += std::log(density(m));
    if (!(log_rest + share * log_density > log_bound)) keep();
  }
  segments = std::move(kept);
  return true;
}

}  // namespace nv::detail::cascade
