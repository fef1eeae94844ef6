// Candidate ground sites for coverage and placement: regular latitude/longitude meshes over a
// box or the whole Earth (arguments in degrees, sites in radians at altitude 0 with an empty id
// and no name, row-major from south to north and west to east), their land-only subsets from the
// embedded 0.25-degree land raster, and the land test of one point.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/error_variant.hpp"
#include "elements/geodetic.hpp"

namespace nv {

// A mesh of more sites than this (some 190 MB of sites before any Python object) is refused
// before anything is allocated; the whole Earth at 0.25 degrees has 1,038,240.
inline constexpr std::uint64_t GEODETIC_GRID_MAX_SITES = 2'000'000;

namespace detail {
struct GeodeticGridErrorCases {
  struct InvalidStep {
    double step;
    friend bool operator==(const InvalidStep&, const InvalidStep&) = default;
  };
  struct InvertedBounds {
    const char* axis;  // "latitude" or "longitude"
    double minimum;
    double maximum;
    friend bool operator==(const InvertedBounds&, const InvertedBounds&) = default;
  };
  // An infinite bound would give an endless axis, and a NaN one a single row or column at the
  // other bound.
  struct NonFiniteBound {
    const char* name;
    double value;
    friend bool operator==(const NonFiniteBound&, const NonFiniteBound&) = default;
  };
  struct TooManySites {
    double latitudes;
    double longitudes;
    friend bool operator==(const TooManySites&, const TooManySites&) = default;
  };
  // NaN or an infinity cannot be mapped to a raster cell.
  struct NonFiniteAngle {
    const char* name;
    double value;
    friend bool operator==(const NonFiniteAngle&, const NonFiniteAngle&) = default;
  };
  using Variant = std::variant<InvalidStep, InvertedBounds, NonFiniteBound, TooManySites, NonFiniteAngle>;
};
}  // namespace detail

// "step must be finite and positive, got {}", "latitude_max ({}) must be >= latitude_min ({})"
// (likewise for longitude), "{} must be finite, got {}" for a bound or an angle, and the size
// refusal; numbers in their shortest round-trip form.
struct GeodeticGridError : ErrorVariant<detail::GeodeticGridErrorCases> {
  using ErrorVariant::ErrorVariant;
  std::string to_string() const;
};

using GeodeticSites = std::vector<GeodeticPosition>;

struct GeodeticGrid {
  // The mesh of the two inclusive axes over [latitude_min, latitude_max] × [longitude_min,
  // longitude_max] (degrees, not wrapped or limited to the globe).
  static std::expected<GeodeticSites, GeodeticGridError> regular_builder(double latitude_min, double latitude_max,
                                                                         double longitude_min, double longitude_max,
                                                                         double step);
  // Latitudes −90 … 90 inclusive, longitudes −180 + j·step below 180 (the antimeridian once).
  static std::expected<GeodeticSites, GeodeticGridError> global_builder(double step);
  // The land sites of those meshes, in mesh order.
  static std::expected<GeodeticSites, GeodeticGridError> regular_land(double latitude_min, double latitude_max,
                                                                      double longitude_min, double longitude_max,
                                                                      double step);
  static std::expected<GeodeticSites, GeodeticGridError> global_land(double step);
};

// a, a + step, … for nearest((b − a) / step) values (halves away from zero; none for a NaN or
// non-positive quotient), then b exactly. The caller bounds the count first.
std::vector<double> inclusive_axis(double a, double b, double step);

// The raster bit under a point in radians: longitude wrapped into [−180, 180) degrees, latitude
// clamped to the poles. A non-finite angle is not land.
bool land_cell(double latitude, double longitude);

// The same, refusing a NaN or infinite angle.
std::expected<bool, GeodeticGridError> is_land(double latitude, double longitude);

// Every grid refusal is a bound or step out of its domain.
inline Error::Kind error_kind(const GeodeticGridError&) { return Error::Kind::InvalidArgument; }

}  // namespace nv
