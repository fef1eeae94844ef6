/*
 * Common groundwork for angles-only orbit determination, from input conversion to the final check.
 * Observations become samples of two angles, a site position and an epoch in TEME, and
 * `line_of_sight` turns the angles into the unit vectors that the geometry works on. Further
 * helpers supply a rough velocity, put a trial position back on a sight line and judge whether a
 * seed orbit is plausible. At the end a candidate state is flown to the sample epochs and its
 * directions are compared with the observed ones. No state is kept between calls.
 */
#include "estimation/iod/iod_common.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "twobody/time_offset.hpp"
#include "twobody/two_body.hpp"

namespace nv {
namespace {

constexpr double MIN_SLANT_RANGE = 50.0;          // km
constexpr double MAX_SEED_SEMI_MAJOR_AXIS = 2e5;  // km
constexpr double MIN_SEED_PERIGEE = 6300.0;       // km
constexpr double POLAR_AXIS_SWITCH = 0.9;
constexpr double MIN_TRIPLE_PRODUCT = 1e-14;
constexpr double MAX_LINE_OF_SIGHT_MISS = 0.01;  // rad
constexpr std::uint64_t CHECK_PROPAGATION_LIMIT = 50;

}  // namespace

// Signed seconds from b to a: positive when a is the later epoch.
std::expected<double, Error> iod_seconds_between(const ModifiedJulianDate& a, const ModifiedJulianDate& b) {
  auto span = a.difference(b);
  if (!span) return std::unexpected(Error::from(span.error()));
  return iod::span_seconds(*span);
}

std::expected<IncreasingOffsets, Error> strictly_increasing_offsets(const ModifiedJulianDate& t1,
                                                                    const ModifiedJulianDate& t2,
                                                                    const ModifiedJulianDate& t3) {
  auto dt21 = iod_seconds_between(t2, t1);
  if (!dt21) return std::unexpected(dt21.error());
  auto dt31 = iod_seconds_between(t3, t1);
  if (!dt31) return std::unexpected(dt31.error());
  // The negated form also refuses NaN. Epochs at 0, 60 and 180 s pass and give 60, 180 and 120;
  // the last is a subtraction, so the offsets agree with each other exactly as computed.
  if (!(*dt21 > 0.0 && *dt31 > *dt21)) {
    return std::unexpected(Error::invalid_argument("observation epochs must be strictly increasing"));
  }
  return IncreasingOffsets{*dt21, *dt31, *dt31 - *dt21};
}

CartesianVector line_of_sight(double right_ascension, double declination) {
  const double cd = std::cos(declination);
  return {cd * std::cos(right_ascension), cd * std::sin(right_ascension), std::sin(declination)};
}

std::expected<IodAngleSample, Error> to_iod_angle_sample(const Observation& observation) {
  // The conversion comes before anything is read, so that angles, site position and epoch all
  // belong to the same TEME state. Only the two angles are required; a range, if there is one, is
  // not used.
  auto teme = observation.topocentric_state.to_frame(ReferenceFrame::TEME);
  if (!teme) return std::unexpected(std::move(teme.error()));
  const TopocentricElements& elements = teme->elements();
  if (!elements.right_ascension) {
    return std::unexpected(Error::invalid_argument("angles-only IOD requires right_ascension on every observation"));
  }
  if (!elements.declination) {
    return std::unexpected(Error::invalid_argument("angles-only IOD requires declination on every observation"));
  }
  return IodAngleSample{*elements.right_ascension, *elements.declination, teme->origin_state().position, teme->epoch()};
}

std::expected<std::array<IodAngleSample, 3>, Error> to_iod_angle_samples(
    const std::array<Observation, 3>& observations) {
  std::array<IodAngleSample, 3> samples;
  for (std::size_t i = 0; i < 3; ++i) {
    auto sample = to_iod_angle_sample(observations[i]);
    if (!sample) return std::unexpected(std::move(sample.error()));
    samples[i] = *sample;
  }
  return samples;
}

// A velocity at right angles to r with the circular speed sqrt(mu / r); r must not be zero. Away
// from the poles it points north: for r = (7000, 0, 0) km and mu = 398600 it is about 7.55 km/s
// along +z.
CartesianVector circular_velocity_guess(const CartesianVector& r, double mu) {
  const double magnitude = r.magnitude();
  const double speed = std::sqrt(mu / magnitude);
  const CartesianVector r_hat = (1.0 / magnitude) * r;
  // Near the z axis the cross product with z would shrink towards zero and its normalisation would
  // fail, so x takes over once |z| of the unit vector reaches 0.9.
  const CartesianVector axis =
      std::abs(r_hat.z) < POLAR_AXIS_SWITCH ? CartesianVector{0.0, 0.0, 1.0} : CartesianVector{1.0, 0.0, 0.0};
  const CartesianVector normal = r_hat.cross(axis);
  const CartesianVector u = (1.0 / normal.magnitude()) * normal;
  return speed * u.cross(r_hat);
}

CartesianVector project_to_line_of_sight(const CartesianVector& p, const CartesianVector& site,
                                         const CartesianVector& direction) {
  // The direction must be a unit vector for the dot product to be a range. A point behind the site
  // or too close is moved out: a projection of -300 km becomes 50 km along the direction.
  const double rho = std::max(direction.dot(p - site), MIN_SLANT_RANGE);
  return site + rho * direction;
}

std::expected<void, Error> check_lines_of_sight_not_coplanar(const CartesianVector& l1, const CartesianVector& l2,
                                                             const CartesianVector& l3) {
  // A NaN direction is left to the steps that name it.
  if (std::abs(l1.dot(l2.cross(l3))) < MIN_TRIPLE_PRODUCT) {
    return std::unexpected(Error::invalid_argument("line-of-sight vectors are coplanar (degenerate geometry)"));
  }
  return {};
}

// Gives one angle in radians, from 0 to pi, per sample. The time step is signed, so samples before
// the state's epoch are reached by flying backwards. A single failed propagation fails the whole
// call.
std::expected<std::vector<double>, Error> line_of_sight_misses(const CartesianState& state,
                                                               std::span<const IodAngleSample> samples, double mu) {
  if (!state.velocity) return std::unexpected(Error::invalid_argument("IOD result has no velocity"));
  std::vector<double> misses(samples.size());
  for (std::size_t k = 0; k < samples.size(); ++k) {
    auto dt = iod_seconds_between(samples[k].epoch, state.epoch);
    if (!dt) return std::unexpected(std::move(dt.error()));
    auto flown = propagate_two_body_universal(state.position, *state.velocity, CHECK_PROPAGATION_LIMIT, *dt, mu);
    if (!flown) return std::unexpected(std::move(flown.error()));
    const CartesianVector seen = flown->position - samples[k].site_position;
    const CartesianVector observed = line_of_sight(samples[k].right_ascension, samples[k].declination);
    // The angle from the cross and dot products keeps its precision at small misses.
    misses[k] = std::atan2(seen.cross(observed).magnitude(), seen.dot(observed));
    if (!std::isfinite(misses[k])) {
      return std::unexpected(Error::invalid_argument(
          fmt::format("IOD result could not be flown to observation {} (non-finite position)", k + 1)));
    }
  }
  return misses;
}

// Passes the state through unchanged if all three misses, the middle one included, are within the
// bound of 0.01 rad, about 10 km across at a range of 1000 km.
std::expected<CartesianState, Error> reproducing_lines_of_sight(std::string_view method, CartesianState state,
                                                                const std::array<IodAngleSample, 3>& samples,
                                                                double mu) {
  auto misses = line_of_sight_misses(state, samples, mu);
  if (!misses) return std::unexpected(misses.error().prefixed(fmt::format("{} result is not a valid orbit: ", method)));
  for (std::size_t k = 0; k < 3; ++k) {
    if ((*misses)[k] > MAX_LINE_OF_SIGHT_MISS) {
      return std::unexpected(Error::invalid_argument(
          fmt::format("{} result does not reproduce the observed lines of sight (miss of {:.4f} rad at observation "
                      "{}, above {:.2f} rad)",
                      method, (*misses)[k], k + 1, MAX_LINE_OF_SIGHT_MISS)));
    }
  }
  return state;
}

// Accepts only bound orbits of moderate size whose perigee is high enough. With mu = 398600, a
// horizontal 7.0 km/s at 7000 km gives a of about 6143 km and a perigee near 5286 km, so it is
// refused; the circular 7.55 km/s passes. The comparisons are written so that NaN is refused as
// well.
bool accept_gauss_seed(const CartesianVector& r, const CartesianVector& v, double mu) {
  const double energy = v.dot(v) / 2.0 - mu / r.magnitude();
  if (!(energy < 0.0)) return false;
  const double a = -mu / (2.0 * energy);
  if (!(a < MAX_SEED_SEMI_MAJOR_AXIS)) return false;
  const CartesianVector h = r.cross(v);
  // For a nearly circular orbit rounding can make the difference slightly negative; the floor of
  // zero keeps the root real.
  const double ecc = std::sqrt(std::max(1.0 - h.dot(h) / (mu * a), 0.0));
  const double perigee = a * (1.0 - ecc);
  return perigee > MIN_SEED_PERIGEE;
}

}  // namespace nv
