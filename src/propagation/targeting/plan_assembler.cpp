/*
 * Turns a burn schedule into a linear system in the impulses and solves it. `assemble` checks the
 * inputs and builds one 6×3 block per burn; `solve_system` sums the blocks into the Gram matrix G
 * = Σ Mᵢ·Mᵢᵀ, refuses it when ill-conditioned, and returns the impulses. `solve` takes its
 * right-hand side from the gap between the target and the burn-free arrival, `solve_for_miss` from
 * a miss the caller passes in. Position rows carry a factor of the mean motion on both sides and
 * velocities use the Hill convention, so the blocks and both right-hand sides must change
 * together.
 */
#include "propagation/targeting/plan_assembler.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <Eigen/Core>
#include <Eigen/LU>
#include <fmt/format.h>

#include "core/reference_frame.hpp"
#include "enums/core_enums.hpp"
#include "enums/enum_traits.hpp"

namespace nv {
namespace {

using Matrix = Eigen::MatrixXd;
using Vector = Eigen::VectorXd;

// Solves A·X = B by LU with partial pivoting (the first largest magnitude in the column is the
// pivot); an exactly zero pivot means A is singular.
std::optional<Matrix> lu_solve(Matrix a, Matrix b) {
  // Both arguments are working copies: A is reduced to upper triangular form while B takes the
  // same row operations, and back substitution then leaves X in B.
  const Eigen::Index n = a.rows();
  for (Eigen::Index k = 0; k < n; ++k) {
    Eigen::Index pivot = k;
    for (Eigen::Index i = k + 1; i < n; ++i)
      if (std::fabs(a(i, k)) > std::fabs(a(pivot, k))) pivot = i;
    if (a(pivot, k) == 0.0) return std::nullopt;
    if (pivot != k) {
      a.row(k).swap(a.row(pivot));
      b.row(k).swap(b.row(pivot));
    }
    for (Eigen::Index i = k + 1; i < n; ++i) {
      const double factor = a(i, k) / a(k, k);
      a.row(i).tail(n - k) -= factor * a.row(k).tail(n - k);
      b.row(i) -= factor * b.row(k);
    }
  }
  for (Eigen::Index k = n - 1; k >= 0; --k) {
    // On the last row both slices are empty and their product is zero, so only the division acts.
    b.row(k) -= a.row(k).tail(n - k - 1) * b.bottomRows(n - k - 1);
    b.row(k) /= a(k, k);
  }
  return b;
}

double max_row_sum(const Matrix& m) { return m.cwiseAbs().rowwise().sum().maxCoeff(); }

// sqrt(‖G‖∞·‖G⁻¹‖∞), or nothing when G is exactly singular.
std::optional<double> conditioning(const Matrix& g) {
  Matrix inverse(g.rows(), g.cols());
  if (g.rows() == 3) {
    const Eigen::Matrix3d g3 = g;
    const double det = g3.determinant();
    if (det == 0.0) return std::nullopt;
    // The adjugate over the determinant: exact zeros of a rank-deficient G stay zeros.
    Eigen::Matrix3d adjugate;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        // Cyclic indices carry the cofactor signs: i = 0, j = 1 picks rows 2, 0 and columns 1, 2,
        // giving g21·g02 − g22·g01 with its minus sign built in.
        const int r0 = (j + 1) % 3, r1 = (j + 2) % 3, c0 = (i + 1) % 3, c1 = (i + 2) % 3;
        adjugate(i, j) = g3(r0, c0) * g3(r1, c1) - g3(r0, c1) * g3(r1, c0);
      }
    inverse = adjugate / det;
  } else {
    auto solved = lu_solve(g, Matrix::Identity(g.rows(), g.cols()));
    if (!solved) return std::nullopt;
    inverse = *solved;
  }
  // G squares the condition number of the stacked burn matrix, and the root undoes that: diag(1,
  // 1, 1e-4) has norms 1 and 1e4, which gives 100.
  return std::sqrt(max_row_sum(g) * max_row_sum(inverse));
}

// The directions no burn can move independently enough, from the diagonal of G: each entry is
// the combined sensitivity of one direction to every impulse component.
TargetingError diagnose(const Matrix& g) {
  const Eigen::Index m = g.rows();
  std::vector<double> sigma(static_cast<std::size_t>(m));
  double strongest = 0.0;
  for (Eigen::Index k = 0; k < m; ++k) {
    // Clamped so that a diagonal entry below zero cannot turn into a NaN.
    sigma[k] = std::sqrt(std::max(g(k, k), 0.0));
    if (sigma[k] > strongest) strongest = sigma[k];
  }
  std::vector<TargetDirection> directions;
  // Row k becomes the enumerator of value k, so TargetDirection must keep the row order of the
  // blocks. When no row has any sensitivity, every direction is listed. Rows that are dependent
  // but individually strong leave the list empty.
  for (Eigen::Index k = 0; k < m; ++k)
    if (!(strongest > 0.0) || sigma[k] < ManeuverPlanAssembler::DIAGNOSIS_RATIO * strongest)
      directions.push_back(static_cast<TargetDirection>(k));
  return TargetingError::UnreachableDirections{std::move(directions)};
}

}  // namespace

// Stores its arguments unchecked, so bad input surfaces only when solving. The member order
// differs from the parameter order, and the braces follow the members.
ManeuverPlanAssembler ManeuverPlanAssembler::create(const ClohessyWiltshireModel& model,
                                                    const CartesianState& initial_state,
                                                    std::vector<ModifiedJulianDate> burn_epochs,
                                                    const RelativeWaypointTarget& target,
                                                    const ModifiedJulianDate& arrival_epoch) {
  return {model, initial_state, target, std::move(burn_epochs), arrival_epoch};
}

ManeuverPlanAssembler ManeuverPlanAssembler::from_schedule(const ClohessyWiltshireModel& model,
                                                           const CartesianState& initial_state,
                                                           const BurnSchedule& schedule,
                                                           const RelativeWaypointTarget& target) {
  // The arrival comes from the schedule, since a template may have moved it from the epoch first
  // asked for.
  return create(model, initial_state, schedule.burn_epochs, target, schedule.arrival_epoch);
}

namespace {

struct Assembled {
  // One block per burn, in the order of `burn_epochs`; the rows are radial, in-track and
  // cross-track position, then velocity.
  std::vector<Eigen::Matrix<double, 6, 3>> blocks;
  // Seconds from the initial state to arrival, kept so that `solve` can propagate the drift over
  // the same interval.
  double span = 0.0;
};

// The checks of every solve, in their fixed order, then each burn's block.
std::expected<Assembled, TargetingError> assemble(const ManeuverPlanAssembler& a) {
  auto span = targeting_seconds_between(a.arrival_epoch, a.initial_state.epoch);
  if (!span) return std::unexpected(std::move(span.error()));
  // Written as a negation so that a NaN span is refused too.
  if (!(*span > 0.0)) return std::unexpected(TargetingError::NonPositiveSpan{*span});
  const std::size_t n_burns = a.burn_epochs.size();
  if (n_burns == 0) return std::unexpected(TargetingError::EmptySchedule{});
  const std::size_t m = a.target.constraint_count();
  // Each burn brings three unknowns. With at least one burn, only a single burn facing six
  // constraints fails here, hence the literal 6.
  if (3 * n_burns < m) return std::unexpected(TargetingError::Overdetermined{6, 3 * n_burns});
  if (a.initial_state.reference_frame != ReferenceFrame::RIC)
    return std::unexpected(TargetingError::NotRelativeState{std::string(enum_name(a.initial_state.reference_frame))});
  if (!a.initial_state.velocity) return std::unexpected(TargetingError::MissingVelocity{});
  Assembled out;
  out.span = *span;
  out.blocks.reserve(n_burns);
  const double n = a.model.mean_motion();
  for (std::size_t i = 0; i < n_burns; ++i) {
    auto u = targeting_seconds_between(a.arrival_epoch, a.burn_epochs[i]);
    if (!u) return std::unexpected(std::move(u.error()));
    // The error carries how far outside the burn lies: here the seconds after arrival, below the
    // seconds before the initial epoch. Burns exactly at either end pass.
    if (*u < 0.0) return std::unexpected(TargetingError::BurnOutsideSpan{i, -*u});
    if (*u > *span) return std::unexpected(TargetingError::BurnOutsideSpan{i, *u - *span});
    // The angle left to arrival sets what a burn can do. At θ = 0 the position rows vanish and the
    // velocity rows are the identity, so a burn at arrival changes velocity alone. At θ = π a
    // radial impulse d moves the arrival by −4d/n in-track and not at all radially.
    const double theta = n * *u;
    const double s = std::sin(theta);
    const double c = std::cos(theta);
    Eigen::Matrix<double, 6, 3> block;
    // Position rows are scaled by n so that every row is in km/s.
    // clang-format off
    block << s,                 2.0 * (1.0 - c),       0.0,
             -2.0 * (1.0 - c),  4.0 * s - 3.0 * theta, 0.0,
             0.0,               0.0,                   s,
             c,                 2.0 * s,               0.0,
             -2.0 * s,          4.0 * c - 3.0,         0.0,
             0.0,               0.0,                   c;
    // clang-format on
    out.blocks.push_back(block);
  }
  return out;
}

std::expected<std::pair<std::vector<CartesianVector>, bool>, TargetingError> solve_system(
    const std::vector<Eigen::Matrix<double, 6, 3>>& blocks, const Vector& b) {
  const Eigen::Index m = b.size();
  const Eigen::Index unknowns = static_cast<Eigen::Index>(3 * blocks.size());
  Matrix g = Matrix::Zero(m, m);
  // Without a velocity constraint m is 3, and `topRows` drops the velocity rows.
  for (const auto& block : blocks) g += block.topRows(m) * block.topRows(m).transpose();
  const auto kappa = conditioning(g);
  // The negated comparison also rejects a NaN estimate, which a plain `>` would let through.
  if (!kappa || !(*kappa <= ManeuverPlanAssembler::CONDITIONING_LIMIT)) return std::unexpected(diagnose(g));
  std::vector<CartesianVector> impulses;
  impulses.reserve(blocks.size());
  // One burn for position alone, or two for position and velocity, leave no freedom. The burn
  // matrix is then solved directly, which avoids the squared condition number of G.
  if (unknowns == m) {
    Matrix stacked(m, m);
    for (std::size_t i = 0; i < blocks.size(); ++i) stacked.middleCols(3 * i, 3) = blocks[i].topRows(m);
    auto x = lu_solve(stacked, b);
    if (!x) return std::unexpected(diagnose(g));
    for (std::size_t i = 0; i < blocks.size(); ++i)
      impulses.push_back({(*x)(3 * i, 0), (*x)(3 * i + 1, 0), (*x)(3 * i + 2, 0)});
    return std::pair{std::move(impulses), true};
  }
  // Δvᵢ = Mᵢᵀλ with Gλ = b: the exact solution of least stacked norm.
  auto lambda = lu_solve(g, b);
  if (!lambda) return std::unexpected(diagnose(g));
  for (const auto& block : blocks) {
    const Eigen::Vector3d dv = block.topRows(m).transpose() * lambda->col(0);
    impulses.push_back(CartesianVector::from_eigen(dv));
  }
  return std::pair{std::move(impulses), false};
}

}  // namespace

std::expected<ManeuverPlan, TargetingError> ManeuverPlanAssembler::solve() const {
  auto assembled = assemble(*this);
  if (!assembled) return std::unexpected(std::move(assembled.error()));
  const double n = model.mean_motion();
  const CartesianVector& r = initial_state.position;
  const CartesianVector& v = *initial_state.velocity;
  Eigen::Matrix<double, 6, 1> start;
  // The transition matrix works on Hill velocities, so the static ones gain the frame-rotation
  // terms first.
  start << r.x, r.y, r.z, v.x + n * r.y, v.y - n * r.x, v.z;
  // The arrival state if no burn were made.
  const Eigen::Matrix<double, 6, 1> drift = model.state_transition_matrix(assembled->span) * start;
  const std::size_t m = target.constraint_count();
  Vector b(static_cast<Eigen::Index>(m));
  const CartesianVector& c = target.center;
  // Scaled by n to match the block rows: with n = 0.001 rad/s, a gap of 2 km becomes 0.002 km/s.
  b(0) = n * (c.x - drift(0));
  b(1) = n * (c.y - drift(1));
  b(2) = n * (c.z - drift(2));
  if (m == 6) {
    // Relies on six constraints implying a velocity. The rotation terms use the target's center,
    // the point where that velocity has to hold.
    const CartesianVector& w = target.velocity->center;
    b(3) = (w.x + n * c.y) - drift(3);
    b(4) = (w.y - n * c.x) - drift(4);
    b(5) = w.z - drift(5);
  }
  auto solved = solve_system(assembled->blocks, b);
  if (!solved) return std::unexpected(std::move(solved.error()));
  return ManeuverPlan{
      burn_epochs, std::move(solved->first), std::string(ClohessyWiltshireModel::NAME), solved->second, {}, {}};
}

std::expected<std::pair<std::vector<CartesianVector>, bool>, TargetingError> ManeuverPlanAssembler::solve_for_miss(
    const CartesianVector& position_miss, const CartesianVector& velocity_miss) const {
  // Repeats every check of `solve`, the initial velocity included, although only the epoch of the
  // initial state enters the system.
  auto assembled = assemble(*this);
  if (!assembled) return std::unexpected(std::move(assembled.error()));
  const std::size_t m = target.constraint_count();
  Vector b(static_cast<Eigen::Index>(m));
  const double n = model.mean_motion();
  // The miss is target minus achieved, the same sign as in `solve`; the opposite sign would double
  // the miss. `velocity_miss` is ignored for a position-only target.
  b(0) = n * position_miss.x;
  b(1) = n * position_miss.y;
  b(2) = n * position_miss.z;
  if (m == 6) {
    b(3) = velocity_miss.x;
    b(4) = velocity_miss.y;
    b(5) = velocity_miss.z;
  }
  return solve_system(assembled->blocks, b);
}

std::string ManeuverPlanAssembler::repr() const {
  return fmt::format("ManeuverPlanAssembler(burn_count={}, constraint_count={})", burn_epochs.size(),
                     target.constraint_count());
}

}  // namespace nv
