// Relative trajectories of a chaser about a chief: the Clohessy-Wiltshire closed form (coasts cut
// by impulsive burns) and the propagated view (two inertial arcs read off by interpolation). Every
// scan of the relative-motion layer reads either kind through RelativeTrajectory.
//
// Relative states are chaser-minus-chief in the chief's RIC axes, velocity in the static
// convention; the closed form acts on the rotating-frame (Hill) velocity, v_hill = v − ω × ρ with
// ω = (0, 0, n).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "core/error.hpp"
#include "elements/cartesian_state.hpp"
#include "elements/ephemeris.hpp"
#include "frames/cartesian_vector.hpp"
#include "propagation/targeting/targeting_error.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

// Position [km] and Hill-convention velocity [km/s] in RIC.
using HillKnot = std::array<double, 6>;

// The knot propagated over `dt` seconds (either sign) at mean motion `n`, stamped with `epoch`,
// velocity in the static convention. Never fails.
CartesianState cw_propagate_relative_state(const HillKnot& knot, const ModifiedJulianDate& epoch, double n, double dt);

// The 3×3 blocks of the Clohessy-Wiltshire transition over `t` seconds (the model's own matrix),
// acting on the Hill velocity; NaN throughout for a mean motion no model accepts.
struct CWLegBlocks {
  Eigen::Matrix3d rr, rv, vr, vv;
};
CWLegBlocks cw_leg_blocks(double n, double t);

// The knot of a static-convention state.
HillKnot hill_knot_of(const CartesianVector& position, const CartesianVector& velocity, double n);

// The operations every scan reads a trajectory through.
class RelativeTrajectory {
 public:
  virtual ~RelativeTrajectory() = default;
  virtual std::span<const ModifiedJulianDate> segment_boundaries() const = 0;
  // Nothing where the trajectory has no state (a segment that does not exist, an epoch the arcs
  // do not cover).
  virtual std::optional<CartesianState> relative_state(std::size_t segment, const ModifiedJulianDate& epoch) const = 0;

  std::size_t segment_count() const {
    const auto b = segment_boundaries();
    return b.empty() ? 0 : b.size() - 1;
  }
  std::optional<ModifiedJulianDate> start_epoch() const;
  std::optional<ModifiedJulianDate> end_epoch() const;
  // The interior boundaries; empty with fewer than two boundaries.
  std::span<const ModifiedJulianDate> burn_epochs() const;
};

// One impulse: its epoch and Δv [km/s, RIC axes at that epoch].
struct RelativeBurn {
  ModifiedJulianDate epoch;
  CartesianVector delta_v;
};

class ClosedFormTrajectory final : public RelativeTrajectory {
 public:
  // From a RIC state with velocity (static convention), burns in any order, to `end_epoch`.
  // Burns at one instant are summed; a burn at the start changes the initial velocity, one at the
  // end is dropped; a burn outside the closed span is refused with its index in epoch order.
  static std::expected<ClosedFormTrajectory, TargetingError> build(const CartesianState& initial_state,
                                                                   std::vector<RelativeBurn> burns,
                                                                   const ModifiedJulianDate& end_epoch, double n);

  std::span<const ModifiedJulianDate> segment_boundaries() const override { return boundaries_; }
  std::optional<CartesianState> relative_state(std::size_t segment, const ModifiedJulianDate& epoch) const override;

  // The post-burn state at the start of a segment; nothing for a segment that does not exist.
  std::optional<CartesianState> segment_state(std::size_t segment) const;
  const std::vector<CartesianState>& segment_states() const { return start_states_; }
  const std::vector<HillKnot>& hill_knots() const { return knots_; }
  double mean_motion() const { return mean_motion_; }

 private:
  std::vector<ModifiedJulianDate> boundaries_;
  std::vector<CartesianState> start_states_;
  std::vector<HillKnot> knots_;
  double mean_motion_ = 0.0;
};

// A borrowed view of two arcs over [start, end]: nothing is copied but the boundaries, so the
// arcs must outlive it.
class PropagatedTrajectoryView final : public RelativeTrajectory {
 public:
  // Burns strictly inside the span are kept (sorted, duplicates dropped); the span must be
  // strictly positive.
  static std::expected<PropagatedTrajectoryView, TargetingError> view(const Ephemeris& chief, const Ephemeris& chaser,
                                                                      const ModifiedJulianDate& start,
                                                                      const ModifiedJulianDate& end,
                                                                      std::span<const ModifiedJulianDate> burn_epochs);

  std::span<const ModifiedJulianDate> segment_boundaries() const override { return boundaries_; }
  // The segment is ignored.
  std::optional<CartesianState> relative_state(std::size_t segment, const ModifiedJulianDate& epoch) const override;

  const std::optional<std::pair<ModifiedJulianDate, ModifiedJulianDate>>& coverage() const { return coverage_; }
  const Ephemeris& chief() const { return *chief_; }
  const Ephemeris& chaser() const { return *chaser_; }

 private:
  PropagatedTrajectoryView(const Ephemeris& chief, const Ephemeris& chaser) : chief_(&chief), chaser_(&chaser) {}
  const Ephemeris* chief_;
  const Ephemeris* chaser_;
  std::vector<ModifiedJulianDate> boundaries_;
  std::optional<std::pair<ModifiedJulianDate, ModifiedJulianDate>> coverage_;
};

// What a propagated trajectory keeps: its own copies of the two arcs, the span and the burn
// epochs as given; the view is rebuilt from them for every use.
struct PropagatedTrajectory {
  Ephemeris chief;
  Ephemeris chaser;
  ModifiedJulianDate start_epoch;
  ModifiedJulianDate end_epoch;
  std::vector<ModifiedJulianDate> burn_epochs;

  std::expected<PropagatedTrajectoryView, TargetingError> view() const {
    return PropagatedTrajectoryView::view(chief, chaser, start_epoch, end_epoch, burn_epochs);
  }
};

// The most samples one scan may take over a trajectory at one step: a finer step is refused
// before the walk starts (the scans hold the interpreter lock and cannot be stopped).
inline constexpr double MAXIMUM_SCAN_SAMPLES = 1e8;

// The scan grid of one span [start, end] at `step` seconds, produced on demand: start + k·step
// for k = 1 … count − 1 (rounded to the nanosecond, in start's time system), then end itself.
// Empty when the span is not positive. Never holds the epochs.
class ScanGrid {
 public:
  ScanGrid(const ModifiedJulianDate& start, const ModifiedJulianDate& end, double step);
  std::uint64_t size() const { return count_; }
  ModifiedJulianDate operator[](std::uint64_t k) const;

 private:
  ModifiedJulianDate start_;
  ModifiedJulianDate end_;
  double step_;
  std::uint64_t count_ = 0;
};

// The grid as a list (tests and small spans only; every scan walks ScanGrid instead).
std::vector<ModifiedJulianDate> coarse_scan_epochs(const ModifiedJulianDate& start, const ModifiedJulianDate& end,
                                                   double step);

// A step's seconds: days × 86 400 (saturating) plus nanoseconds × 1e-9.
inline double step_seconds(const TimeSpan& step) { return step.in_seconds(); }

// Whether a scan at `step` seconds over the trajectory stays within MAXIMUM_SCAN_SAMPLES;
// otherwise the refusal naming the step and the bound. A step that is not usable (zero,
// negative, not finite) passes: the scans answer it with their empty results.
std::expected<void, Error> check_scan_step(const RelativeTrajectory& trajectory, double step);

// A step a caller chose for a scan of the whole trajectory: one longer than the trajectory's span
// would sample nothing but the segment ends (an infinite step saturates to such a span), so it is
// refused naming the step. Unusable steps and trajectories without a span pass, as above.
std::expected<void, Error> check_step_within_span(const RelativeTrajectory& trajectory, double step);

// The Python-facing text of an epoch subtraction the reference tables cannot make.
Error epoch_conversion_error(const EpochSubtractionError& error);

}  // namespace nv
