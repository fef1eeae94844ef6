/*
 * Evaluates relative motion over time, either in closed form from the Clohessy-Wiltshire solution
 * or by differencing two ephemerides. The closed-form build sorts and merges burns, cuts the span
 * at them and stores one post-burn start state and one Hill knot per segment, so a later query
 * needs a single propagation from its segment's start. Both kinds expose segment boundaries, from
 * which the start, end and burn epochs are read. The scan helpers turn those spans into sample
 * epochs and bound the step before a scan runs.
 */
#include "propagation/rpo/relative_trajectory.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "core/format.hpp"
#include "elements/relative_state.hpp"
#include "propagation/targeting/clohessy_wiltshire.hpp"
#include "enums/core_enums.hpp"
#include "enums/enum_traits.hpp"

namespace nv {

namespace {

// `later` − `earlier` in seconds, or the conversion failure as the targeting error.
std::expected<double, TargetingError> seconds_from(const ModifiedJulianDate& later, const ModifiedJulianDate& earlier) {
  return targeting_seconds_between(later, earlier);
}

}  // namespace

// The knot holds velocity as seen in the rotating frame, and n must be nonzero because the terms
// divide by it. With x0 = 1 and the rest zero, one period (tau = 2π) brings x back to 1 but moves
// y by -12π, about -37.7: the along-track drift of a radial offset.
CartesianState cw_propagate_relative_state(const HillKnot& k, const ModifiedJulianDate& epoch, double n, double dt) {
  const double tau = n * dt;
  const double s = std::sin(tau);
  const double c = std::cos(tau);
  const double x0 = k[0], y0 = k[1], z0 = k[2], vx0 = k[3], vy0 = k[4], vz0 = k[5];
  const double x = (4.0 - 3.0 * c) * x0 + (s / n) * vx0 + (2.0 * (1.0 - c) / n) * vy0;
  const double y = 6.0 * (s - tau) * x0 + y0 - (2.0 * (1.0 - c) / n) * vx0 + ((4.0 * s - 3.0 * tau) / n) * vy0;
  const double z = c * z0 + (s / n) * vz0;
  const double vx = 3.0 * n * s * x0 + c * vx0 + 2.0 * s * vy0;
  const double vy = -6.0 * n * (1.0 - c) * x0 - 2.0 * s * vx0 + (4.0 * c - 3.0) * vy0;
  const double vz = -n * s * z0 + c * vz0;
  // Adds the frame's rotation back to the velocity, undoing what hill_knot_of removes; the two
  // must keep opposite signs or every chained segment would start wrong.
  return CartesianState{
      epoch, {x, y, z}, CartesianVector{vx - n * y, vy + n * x, vz}, std::nullopt, ReferenceFrame::RIC};
}

CWLegBlocks cw_leg_blocks(double n, double t) {
  CWLegBlocks b;
  const auto model = ClohessyWiltshireModel::create(n);
  if (!model) {
    // A rejected mean motion yields NaN in every block rather than an error, so callers see it
    // only through their own arithmetic.
    b.rr = b.rv = b.vr = b.vv = Eigen::Matrix3d::Constant(NAN);
    return b;
  }
  const Matrix6d phi = model->state_transition_matrix(t);
  b.rr = phi.topLeftCorner<3, 3>();
  b.rv = phi.topRightCorner<3, 3>();
  b.vr = phi.bottomLeftCorner<3, 3>();
  b.vv = phi.bottomRightCorner<3, 3>();
  return b;
}

// Subtracts the frame rotation: with n = 0.001, p = (0, 10, 0) and v = (-0.01, 0, 0), the Hill
// velocity is zero, a point at rest on the along-track axis.
HillKnot hill_knot_of(const CartesianVector& p, const CartesianVector& v, double n) {
  return {p.x, p.y, p.z, v.x + n * p.y, v.y - n * p.x, v.z};
}

std::optional<ModifiedJulianDate> RelativeTrajectory::start_epoch() const {
  const auto b = segment_boundaries();
  if (b.size() < 2) return std::nullopt;
  return b.front();
}

std::optional<ModifiedJulianDate> RelativeTrajectory::end_epoch() const {
  const auto b = segment_boundaries();
  if (b.size() < 2) return std::nullopt;
  return b.back();
}

std::span<const ModifiedJulianDate> RelativeTrajectory::burn_epochs() const {
  const auto b = segment_boundaries();
  // Without this guard the unsigned size() - 2 would wrap for an empty or single-entry list.
  // Exactly two boundaries give an empty span.
  if (b.size() < 2) return {};
  return b.subspan(1, b.size() - 2);
}

std::expected<ClosedFormTrajectory, TargetingError> ClosedFormTrajectory::build(const CartesianState& initial_state,
                                                                                std::vector<RelativeBurn> burns,
                                                                                const ModifiedJulianDate& end_epoch,
                                                                                double n) {
  if (initial_state.reference_frame != ReferenceFrame::RIC)
    return std::unexpected(TargetingError::NotRelativeState{std::string(enum_name(initial_state.reference_frame))});
  if (!initial_state.velocity) return std::unexpected(TargetingError::MissingVelocity{});
  const ModifiedJulianDate& start = initial_state.epoch;
  const auto span = seconds_from(end_epoch, start);
  if (!span) return std::unexpected(span.error());
  // Written as a negation so that a NaN span is refused along with zero and negative ones.
  if (!(*span > 0.0)) return std::unexpected(TargetingError::NonPositiveSpan{*span});

  // Epochs compare in stored order (days, nanoseconds, time system), with no conversion.
  std::stable_sort(burns.begin(), burns.end(),
                   [](const RelativeBurn& a, const RelativeBurn& b) { return a.epoch < b.epoch; });
  for (std::size_t i = 0; i < burns.size(); ++i) {
    const auto before = seconds_from(start, burns[i].epoch);  // start − burn
    if (!before) return std::unexpected(before.error());
    const auto after = seconds_from(burns[i].epoch, end_epoch);  // burn − end
    if (!after) return std::unexpected(after.error());
    // At most one difference is positive for a burn outside the span. In a 100 s span, a burn at
    // 130 s gives -130 and 30, so it is reported as 30 s outside. Burns exactly on either end
    // pass, and the index i counts in sorted order, not the caller's.
    const double outside = std::max(*before, *after);
    if (outside > 0.0) return std::unexpected(TargetingError::BurnOutsideSpan{i, outside});
  }
  std::vector<RelativeBurn> merged;
  merged.reserve(burns.size());
  for (const RelativeBurn& burn : burns) {
    // Sorting has made equal epochs adjacent, so comparing with the last entry suffices. Summing
    // them avoids a zero-length segment.
    if (!merged.empty() && merged.back().epoch == burn.epoch) {
      merged.back().delta_v = merged.back().delta_v + burn.delta_v;
    } else {
      merged.push_back(burn);
    }
  }

  CartesianVector v0 = *initial_state.velocity;
  std::vector<RelativeBurn> interior;
  // A burn at the start goes into the initial velocity, and one at the end is dropped because no
  // segment follows it; neither adds a boundary.
  for (const RelativeBurn& burn : merged) {
    if (burn.epoch == start) {
      v0 = v0 + burn.delta_v;
    } else if (burn.epoch < end_epoch) {
      interior.push_back(burn);
    }
  }

  ClosedFormTrajectory t;
  t.mean_motion_ = n;
  t.boundaries_.reserve(interior.size() + 2);
  // Boundaries number one more than knots and start states: segment i runs from boundary i to i +
  // 1 and starts at knot i.
  t.boundaries_.push_back(start);
  for (const RelativeBurn& burn : interior) t.boundaries_.push_back(burn.epoch);
  t.boundaries_.push_back(end_epoch);
  t.start_states_.push_back(CartesianState{start, initial_state.position, v0, std::nullopt, ReferenceFrame::RIC});
  t.knots_.push_back(hill_knot_of(initial_state.position, v0, n));
  for (const RelativeBurn& burn : interior) {
    const ModifiedJulianDate& previous = t.start_states_.back().epoch;
    const auto dt = seconds_from(burn.epoch, previous);
    if (!dt) return std::unexpected(dt.error());
    CartesianState next = cw_propagate_relative_state(t.knots_.back(), burn.epoch, n, *dt);
    // The impulse changes velocity only, and must be added before the knot is made so that the
    // next segment coasts from the post-burn state.
    next.velocity = *next.velocity + burn.delta_v;
    t.knots_.push_back(hill_knot_of(next.position, *next.velocity, n));
    // Comes last because it moves from next and may reallocate the vector that previous refers
    // into.
    t.start_states_.push_back(std::move(next));
  }
  return t;
}

std::optional<CartesianState> ClosedFormTrajectory::relative_state(std::size_t segment,
                                                                   const ModifiedJulianDate& epoch) const {
  if (segment >= knots_.size() || segment + 1 >= boundaries_.size()) return std::nullopt;
  // The epoch is not clamped to the segment: one past its end extrapolates this coast without the
  // later burns.
  const double dt = (epoch - boundaries_[segment]).in_seconds();
  return cw_propagate_relative_state(knots_[segment], epoch, mean_motion_, dt);
}

std::optional<CartesianState> ClosedFormTrajectory::segment_state(std::size_t segment) const {
  if (segment >= start_states_.size()) return std::nullopt;
  return start_states_[segment];
}

std::expected<PropagatedTrajectoryView, TargetingError> PropagatedTrajectoryView::view(
    const Ephemeris& chief, const Ephemeris& chaser, const ModifiedJulianDate& start, const ModifiedJulianDate& end,
    std::span<const ModifiedJulianDate> burn_epochs) {
  const auto span = seconds_from(end, start);
  if (!span) return std::unexpected(span.error());
  if (!(*span > 0.0)) return std::unexpected(TargetingError::NonPositiveSpan{*span});
  PropagatedTrajectoryView v(chief, chaser);
  std::vector<ModifiedJulianDate> kept;
  // Only burns strictly inside the span become boundaries; sorting must precede unique, which
  // removes adjacent duplicates only.
  for (const ModifiedJulianDate& t : burn_epochs)
    if (start < t && t < end) kept.push_back(t);
  std::stable_sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  v.boundaries_.reserve(kept.size() + 2);
  v.boundaries_.push_back(start);
  v.boundaries_.insert(v.boundaries_.end(), kept.begin(), kept.end());
  v.boundaries_.push_back(end);
  const auto a = chief.get_epoch_range();
  const auto b = chaser.get_epoch_range();
  // Coverage is the overlap of both ranges: 0 to 100 and 40 to 160 give 40 to 100. Disjoint ranges
  // leave it unset; the view is still returned, but its relative_state gives nothing.
  if (a && b) {
    const ModifiedJulianDate first = a->first < b->first ? b->first : a->first;
    const ModifiedJulianDate last = a->second < b->second ? a->second : b->second;
    if (!(last < first)) v.coverage_ = std::make_pair(first, last);
  }
  return v;
}

std::optional<CartesianState> PropagatedTrajectoryView::relative_state(std::size_t,
                                                                       const ModifiedJulianDate& epoch) const {
  if (!coverage_) return std::nullopt;
  return relative_state_between_ephemerides(*chief_, *chaser_, coverage_, epoch);
}

ScanGrid::ScanGrid(const ModifiedJulianDate& start, const ModifiedJulianDate& end, double step)
    : start_(start), end_(end), step_(step) {
  const double span = (end - start).in_seconds();
  if (!(span > 0.0)) return;
  const double quotient = std::ceil(span / step);
  // The range test keeps the cast defined for NaN or huge quotients, which fall back to one
  // sample. A 95 s span at step 30 gives 4 samples: 30, 60, 90 and 95 s; the start is not among
  // them.
  const std::uint64_t k_max = quotient >= 1.0 && quotient < 0x1p63 ? static_cast<std::uint64_t>(quotient) : 0;
  count_ = std::max<std::uint64_t>(k_max, 1);
}

ModifiedJulianDate ScanGrid::operator[](std::uint64_t k) const {
  // The last index returns the end epoch itself, free of rounding. Earlier samples are multiplied
  // out from the start, so errors do not accumulate.
  if (k + 1 >= count_) return end_;
  return start_.add_span(TimeSpan::from_seconds(static_cast<double>(k + 1) * step_));
}

std::vector<ModifiedJulianDate> coarse_scan_epochs(const ModifiedJulianDate& start, const ModifiedJulianDate& end,
                                                   double step) {
  std::vector<ModifiedJulianDate> epochs;
  if (!(step > 0.0) || !std::isfinite(step)) return epochs;
  const ScanGrid grid(start, end, step);
  // Checked before reserving, so an over-fine step costs no memory; the caller gets an empty list,
  // as for an invalid step.
  if (static_cast<double>(grid.size()) > MAXIMUM_SCAN_SAMPLES) return epochs;
  epochs.reserve(grid.size());
  for (std::uint64_t k = 0; k < grid.size(); ++k) epochs.push_back(grid[k]);
  return epochs;
}

std::expected<void, Error> check_scan_step(const RelativeTrajectory& trajectory, double step) {
  // An unusable step is not reported here; it passes as success.
  if (!(step > 0.0) || !std::isfinite(step)) return {};
  const auto b = trajectory.segment_boundaries();
  if (b.size() < 2) return {};
  double samples = 0.0;
  for (std::size_t i = 0; i + 1 < b.size(); ++i) {
    const double span = (b[i + 1] - b[i]).in_seconds();
    if (span > 0.0) samples += std::ceil(span / step);
    // Allows one extra sample per segment: segments of 95 s and 60 s at step 30 count (4 + 1) + (2
    // + 1) = 8. Summing in double avoids integer overflow for tiny steps.
    samples += 1.0;
  }
  if (!(samples <= MAXIMUM_SCAN_SAMPLES))
    return std::unexpected(Error::invalid_argument(
        fmt::format("a step of {} s needs {} samples over the trajectory's span, more than the bound of {}; use a "
                    "coarser step",
                    format_display(step), format_display(samples), format_display(MAXIMUM_SCAN_SAMPLES))));
  return {};
}

std::expected<void, Error> check_step_within_span(const RelativeTrajectory& trajectory, double step) {
  if (!(step > 0.0) || !std::isfinite(step)) return {};
  const auto b = trajectory.segment_boundaries();
  if (b.size() < 2) return {};
  const double span = (b.back() - b.front()).in_seconds();
  // Compares with the whole span, not each segment, and a step equal to the span is accepted.
  if (span > 0.0 && step > span)
    return std::unexpected(Error::invalid_argument(
        fmt::format("step of {} s is longer than the trajectory's span of {} s; use a step no longer than the span",
                    format_display(step), format_display(span))));
  return {};
}

// Goes through TargetingError so that the failure converts to Error as other targeting failures
// do.
Error epoch_conversion_error(const EpochSubtractionError& error) {
  return Error::from(TargetingError{TargetingError::EpochConversion{error.error()}});
}

}  // namespace nv
