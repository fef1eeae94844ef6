#include "access/earth_fixed_observer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "access/sensor_access_grid.hpp"
#include "frames/state_pair.hpp"

namespace nv {
namespace {

constexpr const char* NO_SAMPLES = "failed to build earth-fixed observer ephemeris";

std::expected<CartesianVector, Error> itrf_position(const CartesianState& observer) {
  auto itrf = observer.to_reference_frame(ReferenceFrame::ITRF, PerformancePriority::Balanced);
  if (!itrf) return std::unexpected(std::move(itrf.error()));
  return itrf->position;
}

std::expected<Ephemeris, Error> observer_ephemeris(EphemerisKnots knots) {
  auto ephemeris = Ephemeris::from_knots_placeholder_norad(EARTH_FIXED_OBSERVER_ID, std::move(knots));
  if (!ephemeris) return std::unexpected(Error::invalid_argument(NO_SAMPLES));
  return std::move(*ephemeris);
}

}  // namespace

std::expected<Ephemeris, Error> earth_fixed_observer_ephemeris(const CartesianState& observer,
                                                               const ModifiedJulianDate& start,
                                                               const ModifiedJulianDate& end) {
  if (end < start) return std::unexpected(Error::invalid_argument("start epoch must be <= end epoch"));
  // The samples follow the epochs as stored, so they are counted that way too; this cannot fail.
  const double span_seconds = static_cast<double>(end.days() - start.days()) * 86400.0 +
                              static_cast<double>(end.nanoseconds() - start.nanoseconds()) * 1e-9;
  constexpr double max_span_seconds =
      static_cast<double>((EARTH_FIXED_OBSERVER_MAX_SAMPLES - 1) * EARTH_FIXED_OBSERVER_STEP_SECONDS);
  if (span_seconds > max_span_seconds) {
    return std::unexpected(Error::invalid_argument(fmt::format(
        "earth-fixed observer ephemeris span of {} s exceeds the limit of {} s ({} samples at {} s)", span_seconds,
        max_span_seconds, EARTH_FIXED_OBSERVER_MAX_SAMPLES, EARTH_FIXED_OBSERVER_STEP_SECONDS)));
  }
  const auto position = itrf_position(observer);
  if (!position) return std::unexpected(position.error());

  // Each sample written once, straight into the table's knots. The site is at rest in ITRF, so the
  // conversion gives each knot its Earth-rotation velocity and lookups between the one-minute knots
  // are cubic: linear chords cut the arc by up to some 20 m, tens of milliseconds of access edge.
  EphemerisKnots knots;
  knots.reserve(static_cast<std::size_t>(span_seconds / EARTH_FIXED_OBSERVER_STEP_SECONDS) + 2);
  const TimeSpan step{0, EARTH_FIXED_OBSERVER_STEP_SECONDS * 1'000'000'000};
  for (ModifiedJulianDate t = start;;) {
    const CartesianState fixed{t, *position, CartesianVector{0.0, 0.0, 0.0}, std::nullopt, ReferenceFrame::ITRF};
    auto teme = fixed.to_reference_frame(ReferenceFrame::TEME, PerformancePriority::Balanced);
    if (!teme) return std::unexpected(std::move(teme.error()));
    knots.push_back(*teme);
    if (!(t < end)) break;
    t = std::min(t.add_span(step), end);
  }
  return observer_ephemeris(std::move(knots));
}

std::expected<Ephemeris, Error> earth_fixed_observer_states_at(const CartesianState& observer,
                                                               const SharedAccessGrid& grid) {
  const auto& epochs = grid.epochs;
  const auto& rotations = grid.rotations;
  const auto position = itrf_position(observer);
  if (!position) return std::unexpected(position.error());
  const Eigen::Vector3d r = position->to_eigen();
  const std::size_t count = std::min(epochs.size(), rotations.size());
  EphemerisKnots knots;
  knots.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const Eigen::Vector3d p = rotate_itrf_to_teme(r, rotations[i]);
    // TEME turns with the Earth about their common z axis (polar motion moves it by microradians),
    // so the site's TEME velocity is ω × p, as the frame hub gives it.
    knots.push_back(CartesianState{epochs[i], CartesianVector::from_eigen(p),
                                   CartesianVector::from_eigen(frames::earth_rate_cross(p)), std::nullopt,
                                   ReferenceFrame::TEME});
  }
  return observer_ephemeris(std::move(knots));
}

}  // namespace nv
