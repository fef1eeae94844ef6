// The builders of sensor access grids and the access margin at an arbitrary epoch. They sit
// above the elements because they evaluate the analytic Sun and Moon of the perturbation
// models; the grid records and the margin arithmetic they fill and call are
// access/sensor_access_grid.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <Eigen/Core>

#include "core/error_variant.hpp"
#include "core/reference_data_error.hpp"
#include "elements/geodetic.hpp"
#include "access/sensor_access_grid.hpp"

namespace nv {

// At most this many samples per grid (about 694 days at one a minute) and this many target
// samples over all targets of a shared grid (some 2.4 GB of positions); larger requests are
// refused before anything is allocated.
inline constexpr std::uint64_t ACCESS_GRID_MAX_SAMPLES = EARTH_FIXED_OBSERVER_MAX_SAMPLES;
inline constexpr std::uint64_t ACCESS_GRID_MAX_BODY_SAMPLES = 100'000'000;

namespace detail {
struct AccessGridErrorCases {
  struct ReversedSpan {
    friend bool operator==(const ReversedSpan&, const ReversedSpan&) = default;
  };
  struct UtcConversion {
    ReferenceDataError error;
    friend bool operator==(const UtcConversion&, const UtcConversion&) = default;
  };
  // The Earth-orientation lookup behind a sample's rotations.
  struct Rotation {
    ReferenceDataError error;
    friend bool operator==(const Rotation&, const Rotation&) = default;
  };
  struct TooManySamples {
    std::uint64_t samples;
    std::uint64_t targets;
    friend bool operator==(const TooManySamples&, const TooManySamples&) = default;
  };
  // A stop request (Ctrl-C) ended the sampling.
  struct Interrupted {
    friend bool operator==(const Interrupted&, const Interrupted&) = default;
  };
  using Variant = std::variant<ReversedSpan, UtcConversion, Rotation, TooManySamples, Interrupted>;
};
}  // namespace detail

// Why a grid cannot be built: "start epoch must be <= end epoch", "UTC conversion failed: {}",
// the Earth-orientation error's own text, the size refusal, or "interrupted".
struct AccessGridError : ErrorVariant<detail::AccessGridErrorCases> {
  using ErrorVariant::ErrorVariant;
  std::string to_string() const;
};

// A stopped sampling is a failure of the work; every other refusal is the request's.
inline Error::Kind error_kind(const AccessGridError& error) {
  return std::holds_alternative<AccessGridError::Interrupted>(error.value) ? Error::Kind::Failure
                                                                           : Error::Kind::InvalidArgument;
}

// The two rotations of TEME into ITRF at an epoch's UTC, as the grid takes them at its samples.
std::expected<EarthFixedRotation, AccessGridError> rotation_at(const ModifiedJulianDate& epoch);

// The shared grid of a span: per sample its rotations at the sample's UTC, the analytic Sun and
// Moon, every target's position (sampled in parallel, one target per task, input order kept;
// NaN for a target without states) and, when sites are given, the transmitter sites rotated
// into TEME.
std::expected<SharedAccessGrid, AccessGridError> build_shared_access_grid(
    std::span<const Ephemeris* const> targets, std::span<const GeodeticPosition> transmitter_sites,
    const ModifiedJulianDate& start, const ModifiedJulianDate& end);

// One observer's grid over columns of its own: the observer looked up at every sample (an
// observer without states gives an empty grid), the analytic Sun and Moon, its shadow clearance
// when `shadow` is set and, when sites are given (Earth-fixed, km), the sites rotated into TEME.
std::expected<SensorAccessGrid, AccessGridError> build_owned_access_grid(
    const Ephemeris& observer, const ModifiedJulianDate& start, const ModifiedJulianDate& end,
    std::optional<std::span<const Eigen::Vector3d>> transmitter_itrf_positions, bool shadow);

// The analytic Sun or Moon at an epoch (TEME-like equator and equinox of date, km); nothing when
// the epoch does not convert to TT.
std::optional<Eigen::Vector3d> analytic_sun_position(const ModifiedJulianDate& epoch);
std::optional<Eigen::Vector3d> analytic_moon_position(const ModifiedJulianDate& epoch);

// The four bores of an access question.
struct InertialBore {
  Eigen::Vector3d direction;  // the same at every epoch
};
struct HorizonBore {
  double azimuth;    // rad, clockwise from north
  double elevation;  // rad
};
struct TargetBore {
  const Ephemeris* primary;  // tracked target; the bore is its position minus the observer's
  // No bore outside the tracked table's first and last epochs, instead of its nearer end knot.
  bool within_span = false;
};

// The tracked position for a target bore at `epoch`, absent where the bore has none.
std::optional<Eigen::Vector3d> tracked_position(const TargetBore& bore, const ModifiedJulianDate& epoch);
struct ZenithBore {};
using AccessBore = std::variant<InertialBore, HorizonBore, TargetBore, ZenithBore>;

// What a margin at an arbitrary epoch needs; the grid provides the Sun and Moon samples.
struct EpochMarginContext {
  const Ephemeris& observer;
  const Ephemeris& target;
  const SensorAccessGrid& grid;
  AccessBore bore;
  const BistaticGate* gate = nullptr;
  const SensorConstraints& constraints;
};

// The margin at `epoch`: positions interpolated, the Sun and Moon interpolated from the grid or
// evaluated afresh, the transmitter sites rotated at the epoch's UTC and the observer's shadow
// computed afresh. Nothing when a position, the Sun, the Moon, the bore or the UTC conversion is
// not available.
std::optional<double> access_margin_at_epoch(const EpochMarginContext& context, const ModifiedJulianDate& epoch);
// The gate terms behind that margin (their minimum), absent where it is.
std::optional<AccessTerms> access_terms_at_epoch(const EpochMarginContext& context, const ModifiedJulianDate& epoch);

}  // namespace nv
