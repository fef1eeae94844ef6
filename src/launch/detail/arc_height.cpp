#include "launch/detail/arc_height.hpp"

#include <algorithm>
#include <cmath>

#include "elements/ephemeris.hpp"
#include "elements/surface_height.hpp"
#include "math/interval_minimum.hpp"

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

double height_of(const Eigen::Vector3d& r) { return height_above_ellipsoid(r.x(), r.y(), r.z()); }

double height_of(const CartesianVector& r) { return height_above_ellipsoid(r.x, r.y, r.z); }

}  // namespace

std::optional<ArcLowestPoint> lowest_point_below(std::span<const CartesianState> arc, double floor_km) {
  std::optional<ArcLowestPoint> lowest;
  const auto consider = [&](double height, const ModifiedJulianDate& epoch) {
    if (std::isnan(height)) height = -INFINITY;
    if (!lowest || height < lowest->height_km) lowest = ArcLowestPoint{height, epoch};
  };
  for (const CartesianState& knot : arc) consider(height_of(knot.position), knot.epoch);
  for (std::size_t i = 0; i + 1 < arc.size(); ++i) {
    const CartesianState& a = arc[i];
    const CartesianState& b = arc[i + 1];
    // Without velocities the arc is read linearly between the knots, which cannot dip below both.
    if (!a.velocity || !b.velocity) continue;
    const auto span = b.epoch.difference(a.epoch);
    if (!span) continue;
    const double h = span->in_seconds();
    if (!(h > 0.0)) continue;
    const auto height_at = [&](double s) { return height_of(hermite_position(a, b, h, s)); };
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
  if (!lowest || lowest->height_km >= floor_km) return std::nullopt;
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

double arc_floor_from(const CartesianState& start) { return std::min(0.0, height_of(start.position)); }

}  // namespace nv::detail
