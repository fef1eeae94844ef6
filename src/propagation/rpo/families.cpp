/*
 * Builds relative trajectories around a target for four families of motion and decides which of
 * them a set of crossing constraints admits. Parameter types check their input in create and are
 * changed through with_ methods that return copies. Each insert function turns parameters into a
 * position and a velocity in the rotating Hill frame, and family_insertion_from_hill_state
 * converts those into a RIC state and a closed-form trajectory. judge_family_insertion then scans
 * the finished trajectory for contact with the v-bar or the r-bar.
 */
#include "propagation/rpo/families.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Core>
#include <Eigen/SVD>
#include <fmt/format.h>

#include "core/constants.hpp"
#include "core/copy_with.hpp"
#include "core/format.hpp"
#include "enums/enum_traits.hpp"
#include "propagation/rpo/trajectory_scans.hpp"

namespace nv {

using constants::PI;

namespace {

// The most coarse samples of the closest-approach search: the phase window grows with the
// oscillation over the offset, and absurd ratios must not turn the search into a hang.
constexpr double MAXIMUM_CPA_COARSE_SAMPLES = 1e6;

CartesianVector vec(const Eigen::Vector3d& v) { return CartesianVector::from_eigen(v); }

std::string family_text(RelativeOrbitFamily family) { return std::string(enum_text(family)); }

}  // namespace

std::string FamilyInsertion::repr() const {
  return fmt::format("FamilyInsertion(family={}, segments={})", family_text(family), trajectory.segment_count());
}

// Hill velocity is measured in the rotating frame, so the rotation n about the cross-track axis is
// added as n × r = (-n·y, n·x, 0). A point at rest at y = 2 with n = 0.001 gets the velocity
// (-0.002, 0, 0). The trajectory ends at epoch plus span, and a build error is passed on
// unchanged.
std::expected<FamilyInsertion, TargetingError> family_insertion_from_hill_state(
    RelativeOrbitFamily family, const ModifiedJulianDate& epoch, const CartesianVector& position,
    const CartesianVector& hill_velocity, const TimeSpan& span, std::vector<RelativeBurn> burns, double n) {
  const CartesianVector velocity{hill_velocity.x - n * position.y, hill_velocity.y + n * position.x, hill_velocity.z};
  const CartesianState state{epoch, position, velocity, std::nullopt, ReferenceFrame::RIC};
  auto trajectory = ClosedFormTrajectory::build(state, std::move(burns), epoch.add_span(span), n);
  if (!trajectory) return std::unexpected(std::move(trajectory.error()));
  return FamilyInsertion{family, std::move(*trajectory)};
}

std::expected<NMCParameters, Error> NMCParameters::create(double a) {
  // The negated form refuses NaN as well as zero, negative and infinite values.
  if (!(std::isfinite(a) && a > 0.0))
    return std::unexpected(Error::invalid_argument(
        fmt::format("in_track_semi_major_axis must be finite and strictly positive, got {}", format_display(a))));
  return NMCParameters{a};
}

NMCParameters NMCParameters::with_in_plane_phase(double phase) const {
  return copy_with(*this, &NMCParameters::in_plane_phase, phase);
}

NMCParameters NMCParameters::with_cross_track(double amplitude, double phase) const {
  NMCParameters p = *this;
  p.cross_track_amplitude = amplitude;
  p.cross_track_phase = phase;
  return p;
}

// Uses the in-plane phase of the moment. A later with_in_plane_phase does not move the cross-track
// phase, so set the in-plane phase first to keep the 90° between them.
NMCParameters NMCParameters::with_cross_track_in_quadrature(double amplitude) const {
  return with_cross_track(amplitude, in_plane_phase + PI / 2.0);
}

NMCParameters NMCParameters::with_in_track_center_offset(double offset) const {
  return copy_with(*this, &NMCParameters::in_track_center_offset, offset);
}

// A non-finite or non-positive value is ignored without an error and the copy keeps its present
// revolutions.
NMCParameters NMCParameters::with_revolutions(double value) const {
  return (std::isfinite(value) && value > 0.0) ? copy_with(*this, &NMCParameters::revolutions, value) : *this;
}

// The in-track coordinate is offset - a·sin(phase), which reaches zero when a is at least
// |offset|. Touching counts as reaching, and so does a NaN.
bool NMCParameters::reaches_the_r_bar() const { return !(in_track_semi_major_axis < std::abs(in_track_center_offset)); }

// The squared radial/cross-track distance is a constant p + q plus two oscillations at twice the
// orbital phase; root is their combined amplitude, so p + q - root is the minimum. For a = 2, b =
// 3 in quadrature, p = 0.5, q = 4.5 and root = 4, giving a separation of 1. In phase, root is p +
// q and the separation is 0. The clamps at zero keep rounding from producing the root of a
// negative number.
double NMCParameters::minimum_rc_separation() const {
  const double a = in_track_semi_major_axis;
  const double b = cross_track_amplitude;
  const double p = a * a / 8.0;
  const double q = b * b / 2.0;
  const double delta = cross_track_phase - in_plane_phase;
  const double root = std::sqrt(std::max(p * p + q * q + 2.0 * p * q * std::cos(2.0 * delta), 0.0));
  return std::sqrt(std::max(p + q - root, 0.0));
}

std::string NMCParameters::repr() const {
  return fmt::format("NMCParameters(in_track_semi_major_axis={}, cross_track_amplitude={})",
                     format_display(in_track_semi_major_axis), format_display(cross_track_amplitude));
}

std::expected<FMCParameters, Error> FMCParameters::create(double range, double arc_span, double plane_angle,
                                                          std::int64_t leg_count) {
  // The signed count is tested before the cast to unsigned below, where -1 would become a huge
  // number.
  if (!(std::isfinite(range) && range > 0.0 && std::isfinite(arc_span) && arc_span > 0.0 &&
        std::isfinite(plane_angle) && leg_count >= 1))
    return std::unexpected(Error::invalid_argument(
        fmt::format("a forced-motion arc needs a positive range and arc span, a finite plane angle, and at least one "
                    "leg, got {} km, {} rad, {} rad, {} legs",
                    format_display(range), format_display(arc_span), format_display(plane_angle), leg_count)));
  // Every leg is a vertex and a burn held in memory: the count is bounded before anything is built.
  if (static_cast<std::uint64_t>(leg_count) > MAXIMUM_BURN_COUNT)
    return std::unexpected(Error::invalid_argument(
        fmt::format("a forced-motion arc takes at most {} legs, got {}", MAXIMUM_BURN_COUNT, leg_count)));
  return FMCParameters{range, arc_span, plane_angle, static_cast<std::uint64_t>(leg_count), std::nullopt};
}

FMCParameters FMCParameters::with_duration(const TimeSpan& value) const {
  return value.in_seconds() > 0.0 ? copy_with(*this, &FMCParameters::duration, value) : *this;
}

// The default flies the arc at the mean motion, so a full 2π arc takes one orbital period.
TimeSpan FMCParameters::get_duration(double n) const {
  if (duration) return *duration;
  return TimeSpan::from_seconds(arc_span / n);
}

// Returns leg_count + 1 points, both ends included, starting on the radial axis. The plane angle
// tilts the arc from in-track towards cross-track. Range 1, arc π, two legs and plane angle 0 give
// (1,0,0), (0,1,0) and (-1,0,0). Each angle is computed from j, so rounding does not build up
// along the arc.
std::vector<CartesianVector> FMCParameters::vertices() const {
  std::vector<CartesianVector> out;
  out.reserve(leg_count + 1);
  for (std::uint64_t j = 0; j <= leg_count; ++j) {
    const double theta = static_cast<double>(j) * arc_span / static_cast<double>(leg_count);
    out.push_back({range * std::cos(theta), range * std::sin(theta) * std::cos(plane_angle),
                   range * std::sin(theta) * std::sin(plane_angle)});
  }
  return out;
}

std::string FMCParameters::repr() const {
  return fmt::format("FMCParameters(range={}, arc_span={}, leg_count={})", format_display(range),
                     format_display(arc_span), leg_count);
}

std::expected<DriftParameters, Error> DriftParameters::create(double radial_offset, double cross_track_amplitude,
                                                              double insertion_lead) {
  // The offset has to be non-zero because drift_cpa_range divides by its magnitude; the sign tells
  // whether the drift runs above or below the target.
  if (!(std::isfinite(radial_offset) && radial_offset != 0.0 && std::isfinite(cross_track_amplitude) &&
        cross_track_amplitude >= 0.0 && std::isfinite(insertion_lead) && insertion_lead > 0.0))
    return std::unexpected(Error::invalid_argument(fmt::format(
        "a drift needs a finite non-zero radial offset, a non-negative cross-track amplitude, and a "
        "strictly positive insertion lead, got {}, {}, {} km",
        format_display(radial_offset), format_display(cross_track_amplitude), format_display(insertion_lead))));
  return DriftParameters{radial_offset, cross_track_amplitude, insertion_lead};
}

std::expected<DriftParameters, Error> DriftParameters::co_elliptic(double radial_offset, double insertion_lead) {
  if (!(std::isfinite(radial_offset) && radial_offset != 0.0 && std::isfinite(insertion_lead) && insertion_lead > 0.0))
    return std::unexpected(Error::invalid_argument(
        fmt::format("a co-elliptic corridor needs a finite non-zero radial offset and a strictly positive insertion "
                    "lead, got {}, {} km",
                    format_display(radial_offset), format_display(insertion_lead))));
  return DriftParameters{radial_offset, 0.0, insertion_lead};
}

// Zero switches the oscillation off. Negative, infinite and NaN values are ignored and an
// unchanged copy is returned.
DriftParameters DriftParameters::with_radial_oscillation(double value) const {
  return (value == 0.0 || (std::isfinite(value) && value > 0.0))
             ? copy_with(*this, &DriftParameters::radial_oscillation, value)
             : *this;
}

double DriftParameters::cpa_range() const { return drift_cpa_range(*this); }

// The closest approach is computed anew on each call, which means the sampled search when the
// oscillation is as large as the offset.
std::string DriftParameters::repr() const {
  return fmt::format("DriftParameters(radial_offset={}, cpa_range={})", format_display(radial_offset),
                     format_display(cpa_range()));
}

std::expected<PerchParameters, Error> PerchParameters::create(double offset, const TimeSpan& hold) {
  const double seconds = hold.in_seconds();
  if (!(std::isfinite(offset) && offset != 0.0 && std::isfinite(seconds) && seconds > 0.0))
    return std::unexpected(Error::invalid_argument(
        fmt::format("a perch needs a finite non-zero in-track offset and a strictly positive hold, got offset {} km "
                    "and {} s",
                    format_display(offset), format_display(seconds))));
  // The fields are filled by position, with the hold first, the reverse of the argument order.
  return PerchParameters{hold, offset};
}

std::string PerchParameters::repr() const {
  return fmt::format("PerchParameters(in_track_offset={}, hold_duration={} s)", format_display(in_track_offset),
                     seconds_text(hold_duration));
}

// Starts on a 2:1 ellipse with radial half-width a/2 and in-track half-width a. The velocity is
// the derivative of the position, and its in-track part equals -2n times the radial offset: the
// condition for no secular drift. For a = 2 and phase 0, the radial offset is 1 and the in-track
// velocity -2n. Changing one of the two alone would make the ellipse walk away.
std::expected<FamilyInsertion, TargetingError> insert_nmc(const NMCParameters& p, const ModifiedJulianDate& epoch,
                                                          double n) {
  const double a = p.in_track_semi_major_axis;
  const double phi = p.in_plane_phase;
  const double b = p.cross_track_amplitude;
  const double psi = p.cross_track_phase;
  const CartesianVector position{a / 2.0 * std::cos(phi), p.in_track_center_offset - a * std::sin(phi),
                                 b * std::cos(psi)};
  const CartesianVector hill{-(a / 2.0) * n * std::sin(phi), -a * n * std::cos(phi), -b * n * std::sin(psi)};
  const TimeSpan span = TimeSpan::from_seconds(p.revolutions * 2.0 * PI / n);
  return family_insertion_from_hill_state(RelativeOrbitFamily::NMC, epoch, position, hill, span, {}, n);
}

std::expected<FamilyInsertion, TargetingError> insert_drift(const DriftParameters& p, const ModifiedJulianDate& epoch,
                                                            double n) {
  const double rate = p.drift_rate(n);
  const double t_c = p.insertion_lead / std::abs(rate);
  if (!(std::isfinite(t_c) && t_c > 0.0)) return std::unexpected(TargetingError::NonPositiveSpan{t_c});
  const bool above = p.radial_offset > 0.0;
  // Sets the starting phase so that after t_c it is π above the target or 0 below it. There the
  // oscillation brings the path nearest, to |offset| - e when e is smaller than the offset, just
  // as the in-track and cross-track terms pass through zero.
  const double g = (above ? PI : 0.0) - n * t_c;
  const double e = p.radial_oscillation;
  const double c = p.cross_track_amplitude;
  // The start is ahead of the target when above it and behind when below, so the drift closes the
  // distance.
  const double lead = above ? p.insertion_lead : -p.insertion_lead;
  const CartesianVector position{p.radial_offset + e * std::cos(g), lead - 2.0 * e * std::sin(g),
                                 c * std::cos(g + PI / 2.0)};
  const CartesianVector hill{-e * n * std::sin(g), rate - 2.0 * e * n * std::cos(g), -c * n * std::sin(g + PI / 2.0)};
  // Twice the time to the target makes the pass symmetric, ending one lead beyond it.
  return family_insertion_from_hill_state(RelativeOrbitFamily::DRIFT, epoch, position, hill,
                                          TimeSpan::from_seconds(2.0 * t_c), {}, n);
}

std::expected<FamilyInsertion, TargetingError> insert_perch(const PerchParameters& p, const ModifiedJulianDate& epoch,
                                                            double n) {
  // A point on the in-track axis at rest in the Hill frame is an equilibrium of the linearised
  // motion, so the hold needs no burns.
  return family_insertion_from_hill_state(RelativeOrbitFamily::PERCH, epoch, {0.0, p.in_track_offset, 0.0},
                                          {0.0, 0.0, 0.0}, p.hold_duration, {}, n);
}

std::expected<FamilyInsertion, TargetingError> insert_fmc(const FMCParameters& p, const ModifiedJulianDate& epoch,
                                                          double n) {
  const TimeSpan total = p.get_duration(n);
  const double m = static_cast<double>(p.leg_count);
  const double tau = total.in_seconds() / m;
  if (!(std::isfinite(tau) && tau > 0.0)) return std::unexpected(TargetingError::NonPositiveSpan{total.in_seconds()});
  const std::vector<CartesianVector> r = p.vertices();
  // The legs last equally long, so one set of transition blocks and one pseudo-inverse serve them
  // all.
  const CWLegBlocks phi = cw_leg_blocks(n, tau);
  // The velocity-to-position block loses rank at some leg times: its cross-track entry
  // sin(n·tau)/n vanishes after half an orbit, as with a single π leg at the default duration. A
  // plain inverse would fail there, so singular values under 1e-12 of the largest are dropped.
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(phi.rv, Eigen::ComputeFullU | Eigen::ComputeFullV);
  if (svd.info() != Eigen::Success) return std::unexpected(TargetingError::UnreachableDirections{});
  const Eigen::Vector3d sigma = svd.singularValues();
  const double floor = 1e-12 * sigma.maxCoeff();
  Eigen::Matrix3d inverse_sigma = Eigen::Matrix3d::Zero();
  for (int i = 0; i < 3; ++i)
    if (sigma(i) > floor) inverse_sigma(i, i) = 1.0 / sigma(i);
  const Eigen::Matrix3d pinv = svd.matrixV() * inverse_sigma * svd.matrixU().transpose();

  std::vector<Eigen::Vector3d> departures;
  departures.reserve(p.leg_count);
  for (std::uint64_t j = 0; j < p.leg_count; ++j) {
    const Eigen::Vector3d b = r[j + 1].to_eigen() - phi.rr * r[j].to_eigen();
    const Eigen::Vector3d v = pinv * b;
    // The pseudo-inverse returns a best fit even for a vertex out of reach, so the arrival is
    // checked to 1e-9 of the range, one micrometre at 1 km. A leg that does not need the lost
    // direction still passes, while a NaN is refused.
    if (!((phi.rv * v - b).norm() <= 1e-9 * p.range)) return std::unexpected(TargetingError::UnreachableDirections{});
    departures.push_back(v);
  }
  std::vector<RelativeBurn> burns;
  burns.reserve(p.leg_count - 1);
  // Burns sit at the interior vertices only: three legs give burns at tau and 2·tau. The first
  // departure velocity belongs to the initial state, and no burn stops the motion at the last
  // vertex. Both velocities in the difference are Hill velocities at the same point, so the
  // frame's rotation term cancels.
  for (std::uint64_t k = 1; k < p.leg_count; ++k) {
    const Eigen::Vector3d arrival = phi.vr * r[k - 1].to_eigen() + phi.vv * departures[k - 1];
    burns.push_back(RelativeBurn{epoch.add_span(TimeSpan::from_seconds(static_cast<double>(k) * tau)),
                                 vec(departures[k] - arrival)});
  }
  return family_insertion_from_hill_state(RelativeOrbitFamily::FMC, epoch, r[0], vec(departures[0]), total,
                                          std::move(burns), n);
}

double drift_cpa_range(const DriftParameters& p) {
  const double d = p.radial_offset;
  const double e = p.radial_oscillation;
  const double c = p.cross_track_amplitude;
  const double L = p.insertion_lead;
  const double ad = std::abs(d);
  // The radial distance never falls below |d| - e, and the path attains it on passing the target,
  // where the other two coordinates are zero. A larger oscillation reaches across the in-track
  // axis and needs the search.
  if (e < ad) return ad - e;
  const double u_c = L / (1.5 * ad);
  // Beyond w from the passing phase the drift alone contributes 4e + 2|d| in-track, of which the
  // oscillation can cancel only 2e, so the minimum cannot lie there. For d = 1, e = 2, L = 30 the
  // passing phase is 20 and w is 6.67, giving a window from 13.33 to 26.67, which is then clipped
  // to the flown span.
  const double w = (4.0 * e + 2.0 * ad) / (1.5 * ad);
  const double u_lo = std::max(u_c - w, 0.0);
  const double u_hi = std::min(u_c + w, 2.0 * u_c);
  const double g0 = (d > 0.0 ? PI : 0.0) - u_c;
  const double lead = d > 0.0 ? L : -L;
  const auto r2 = [&](double u) {
    const double s = std::sin(g0 + u);
    const double k = std::cos(g0 + u);
    const double x = d + e * k;
    const double y = lead - 1.5 * d * u - 2.0 * e * s;
    const double z = c * s;
    return x * x + y * y + z * z;
  };
  // Steps are at most 0.05 rad until the cap applies; the window above takes 267. A NaN width
  // passes through min and max, so the finite test below replaces it before the integer cast,
  // which would be undefined.
  const double coarse = std::min(std::max(std::ceil((u_hi - u_lo) / 0.05), 1.0), MAXIMUM_CPA_COARSE_SAMPLES);
  const auto samples = static_cast<std::uint64_t>(std::isfinite(coarse) ? coarse : 1.0);
  const double h = (u_hi - u_lo) / static_cast<double>(samples);
  std::uint64_t best = 0;
  double best_value = INFINITY;
  for (std::uint64_t i = 0; i <= samples; ++i) {
    const double value = r2(u_lo + h * static_cast<double>(i));
    if (value < best_value) {
      best_value = value;
      best = i;
    }
  }
  // Brackets the minimum between the neighbours of the best sample, held inside the window at
  // either end.
  double lower = best == 0 ? u_lo : u_lo + h * (static_cast<double>(best) - 1.0);
  double upper = std::min(u_lo + h * (static_cast<double>(best) + 1.0), u_hi);
  // Each pass drops the third of the bracket that cannot hold the minimum, assuming just one
  // inside. 120 passes shrink it by (2/3)^120, about 7e-22, beyond double precision.
  for (int iteration = 0; iteration < 120; ++iteration) {
    const double v = (upper - lower) / 3.0;
    if (r2(upper - v) > r2(lower + v)) {
      upper = upper - v;
    } else {
      lower = lower + v;
    }
  }
  return std::sqrt(r2(0.5 * (lower + upper)));
}

std::string FamilyRejection::to_string() const {
  const char* phrase = violates_v_bar && violates_r_bar ? "crosses or occupies both the v-bar and the r-bar"
                       : violates_v_bar                 ? "crosses or occupies the v-bar"
                       : violates_r_bar                 ? "crosses or occupies the r-bar"
                                                        : "was excluded without a crossing violation";
  return fmt::format("{} rejected: it {}", family_text(family), phrase);
}

// Chooses by family alone, not by geometry: an ellipse listed for the v-bar permission can still
// cross the r-bar when its centre offset is small. judge_family_insertion tests the actual
// trajectory.
std::vector<RelativeOrbitFamily> reachable_families(const RPOConstraints& g) {
  using F = RelativeOrbitFamily;
  if (g.allow_v_bar_crossing && g.allow_r_bar_crossing) return {F::NMC, F::FMC, F::PERCH, F::DRIFT};
  if (g.allow_v_bar_crossing) return {F::NMC, F::PERCH};
  if (g.allow_r_bar_crossing) return {F::DRIFT};
  return {};
}

std::expected<std::optional<FamilyRejection>, Error> judge_family_insertion(const FamilyInsertion& insertion,
                                                                            bool allow_v_bar, bool allow_r_bar,
                                                                            double step) {
  // An empty optional means accepted; with both crossings allowed, nothing can be violated and the
  // scan is skipped.
  if (allow_v_bar && allow_r_bar) return std::optional<FamilyRejection>{};
  const auto sides = keeps_strict_sides(insertion.trajectory, step);
  if (!sides) return std::unexpected(sides.error());
  FamilyRejection rejection;
  rejection.family = insertion.family;
  // Losing a strict radial side means touching the v-bar, where the radial offset is zero; losing
  // the in-track side means touching the r-bar.
  rejection.violates_v_bar = !allow_v_bar && !sides->radial;
  rejection.violates_r_bar = !allow_r_bar && !sides->in_track;
  if (!rejection.violates_v_bar && !rejection.violates_r_bar) return std::optional<FamilyRejection>{};
  return std::optional<FamilyRejection>{rejection};
}

}  // namespace nv
