#include "launch/detail/arc_height.hpp"

#include <algorithm>
#include <cmath>

#include "elements/ephemeris.hpp"
#include "elements/surface_height.hpp"
#include "frames/state_pair.hpp"
#include "frames/teme.hpp"
#include "math/interval_minimum.hpp"
#include "twobody/arc_clearance.hpp"
#include "core/constants.hpp"

namespace nv::detail {
namespace {

// Samples per interval between two knots. Coasts near the ground are integrated at steps of a
// minute or less and burns at a fraction of a second, so between samples the height departs from
// a parabola through them by metres at most; the lowest sample brackets the lowest point.
constexpr int SAMPLES = 8;
// An interval is searched for its lowest point only when its lowest sample is within this of the
// floor [km]: only low arcs can reach it, and the height cannot fall this far between samples.
constexpr double SEARCH_MARGIN_KM = 50.0;
// The search closes on the fraction of the interval to this (1e-9 of a minute is 60 ns).
constexpr double FRACTION_TOLERANCE = 1e-9;
constexpr int SEARCH_EVALUATIONS = 80;

// A point this little under the floor is on it [km]. Read in the Earth-fixed frame, a body at
// rest on a sea-level pad is at height 0 to the rounding of its 6378 km radius (1e-12 km), and a
// flight's knots and their interpolation add no more than that at the instant it leaves; a
// millimetre is far above that noise and far below any dip a flight could make into the ground.
constexpr double FLOOR_NOISE_KM = 1e-6;
// How long the Earth-fixed frame of one lookup of the orientation tables is carried on by the
// Earth's rotation alone [s]: the pole and UT1 drift by far less than a millimetre of height in it.
constexpr double FRAME_REFRESH_SECONDS = 600.0;

// Heights of TEME positions read in the Earth-fixed frame the pads are placed in (the Finals 1980
// pole and UT1, as the pads are brought into TEME). Read off TEME as they are, the ellipsoid is
// tilted by the polar motion: away from the equator and the poles a sea-level pad seems a few
// centimetres under it, and a flight rising from it seems to dip. Where the tables do not cover
// an epoch the positions are read as they are, the polar motion unknown.
class EarthFixedHeight {
 public:
  // The height of `r` at `seconds` after `base`.
  double operator()(const Eigen::Vector3d& r, const ModifiedJulianDate& base, double seconds) {
    double offset = seconds_from_reference(base) + seconds;
    if (!(std::abs(offset) <= FRAME_REFRESH_SECONDS)) {
      refresh(base + TimeSpan::from_seconds(seconds));
      offset = seconds_from_reference(base) + seconds;
    }
    // Earth-fixed at the reference, then turned on by the rotation since it; an epoch that cannot
    // be placed against the reference (no conversion between their time systems) is read as it is.
    const Eigen::Vector3d earth_fixed =
        std::isfinite(offset)
            ? Eigen::Vector3d(to_earth_fixed_ * (frames::rotation_z(frames::EARTH_ROTATION_RATE * offset) * r))
            : r;
    return height_above_ellipsoid(earth_fixed.x(), earth_fixed.y(), earth_fixed.z());
  }
  double operator()(const CartesianVector& r, const ModifiedJulianDate& epoch) {
    return (*this)(r.to_eigen(), epoch, 0.0);
  }
  // The turn from TEME into the Earth-fixed frame at `epoch` (the identity where the tables do not
  // cover it).
  frames::Matrix3 turn_at(const ModifiedJulianDate& epoch) {
    refresh(epoch);
    return to_earth_fixed_;
  }

 private:
  void refresh(const ModifiedJulianDate& epoch) {
    reference_ = epoch;
    base_.reset();
    to_earth_fixed_ = frames::Matrix3::Identity();
    auto reading = frames::utc_reading(epoch);
    if (!reading) return;
    const eop::UtcDay day = frames::utc_day(*reading);
    auto eop = frames::finals_1980_at(day);
    if (!eop) return;
    const double theta = frames::gmst_1982(frames::mjd_ut1_of(day, eop->ut1_utc_ns));
    to_earth_fixed_ = frames::teme_to_itrf_matrix(theta, eop->polar_x, eop->polar_y);
  }

  // Seconds from the reference to `base`, kept for the base last asked about (the many points
  // read between two knots share it).
  double seconds_from_reference(const ModifiedJulianDate& base) {
    if (!reference_) refresh(base);
    if (base_ && *base_ == base) return base_seconds_;
    const auto span = base.difference(*reference_);
    base_ = base;
    base_seconds_ = span ? span->in_seconds() : NAN;
    return base_seconds_;
  }

  std::optional<ModifiedJulianDate> reference_;
  frames::Matrix3 to_earth_fixed_ = frames::Matrix3::Identity();
  std::optional<ModifiedJulianDate> base_;
  double base_seconds_ = 0.0;
};

}  // namespace

std::optional<ArcLowestPoint> lowest_point_below(std::span<const CartesianState> arc, double floor_km) {
  std::optional<ArcLowestPoint> lowest;
  const auto consider = [&](double height, const ModifiedJulianDate& epoch) {
    if (std::isnan(height)) height = -INFINITY;
    if (!lowest || height < lowest->height_km) lowest = ArcLowestPoint{height, epoch};
  };
  EarthFixedHeight height_of;
  for (const CartesianState& knot : arc) consider(height_of(knot.position, knot.epoch), knot.epoch);
  for (std::size_t i = 0; i + 1 < arc.size(); ++i) {
    const CartesianState& a = arc[i];
    const CartesianState& b = arc[i + 1];
    // Without velocities the arc is read linearly between the knots, which cannot dip below both.
    if (!a.velocity || !b.velocity) continue;
    const auto span = b.epoch.difference(a.epoch);
    if (!span) continue;
    const double h = span->in_seconds();
    if (!(h > 0.0)) continue;
    const auto height_at = [&](double s) { return height_of(hermite_position(a, b, h, s), a.epoch, s * h); };
    int lowest_sample = 0;
    double lowest_height = INFINITY;
    for (int k = 0; k <= SAMPLES; ++k) {
      const double height = height_at(static_cast<double>(k) / SAMPLES);
      if (!(height >= lowest_height)) {
        lowest_height = height;
        lowest_sample = k;
      }
    }
    double lowest_fraction = static_cast<double>(lowest_sample) / SAMPLES;
    if (!(lowest_height >= floor_km + SEARCH_MARGIN_KM)) {
      const double lo = static_cast<double>(std::max(lowest_sample - 1, 0)) / SAMPLES;
      const double hi = static_cast<double>(std::min(lowest_sample + 1, SAMPLES)) / SAMPLES;
      const auto found = math::interval_minimum(height_at, lo, hi, FRACTION_TOLERANCE, SEARCH_EVALUATIONS,
                                                [](double, double) { return false; });
      if (found.value < lowest_height) {
        lowest_height = found.value;
        lowest_fraction = found.x;
      }
    }
    // A knot keeps its own epoch: which arc of a scenario a point belongs to is decided by it.
    const ModifiedJulianDate epoch = lowest_fraction <= 0.0   ? a.epoch
                                     : lowest_fraction >= 1.0 ? b.epoch
                                                              : a.epoch + TimeSpan::from_seconds(lowest_fraction * h);
    consider(lowest_height, epoch);
  }
  if (!lowest || lowest->height_km >= floor_km - FLOOR_NOISE_KM) return std::nullopt;
  return lowest;
}

std::optional<ArcBelowSurface> arc_below_surface(std::span<const CartesianState> arc, std::span<const ArcPiece> pieces,
                                                 double floor_km) {
  if (pieces.empty()) return std::nullopt;
  const auto lowest = lowest_point_below(arc, floor_km);
  if (!lowest) return std::nullopt;
  const ArcPiece* piece = &pieces.front();
  for (const ArcPiece& p : pieces)
    if (p.start < lowest->epoch) piece = &p;
  const auto into = lowest->epoch.difference(piece->start);
  return ArcBelowSurface{piece->name, lowest->height_km, into ? into->in_seconds() : 0.0};
}

double arc_floor_from(const CartesianState& start) {
  return std::min(0.0, EarthFixedHeight{}(start.position, start.epoch));
}

TransferClearance::TransferClearance(const CartesianState& departure)
    : position_(departure.position),
      to_earth_fixed_(EarthFixedHeight{}.turn_at(departure.epoch)),
      floor_km_(arc_floor_from(departure)) {}

bool TransferClearance::clears(const CartesianVector& velocity, const CartesianVector& to) const {
  // Every point of the conic is read in the Earth-fixed frame of the departure: the Earth's turn
  // since leaves a height along the geocentric radius as it is, and the polar motion's tilt moves
  // it by a centimetre or so at most, far inside what a two-body arc says of the flight.
  const auto height_of = [&](const CartesianVector& r) {
    const Eigen::Vector3d fixed = to_earth_fixed_ * r.to_eigen();
    return height_above_ellipsoid(fixed.x(), fixed.y(), fixed.z());
  };
  return arc_clears_height(position_, velocity, to, constants::WGS84_MU, floor_km_ - FLOOR_NOISE_KM, height_of);
}

}  // namespace nv::detail
