// The members of a constellation inside a cone around a site's pointing direction at one epoch.
#pragma once

#include <expected>
#include <string>
#include <variant>

#include "bodies/constellation/constellation.hpp"
#include "core/error.hpp"
#include "core/error_variant.hpp"
#include "elements/field_of_view_report.hpp"
#include "elements/geodetic.hpp"
#include "propagation/propagation_error.hpp"

namespace nv {

namespace detail {
struct FieldOfViewErrorCases {
  struct SiteFrame {
    Error error;
  };
  struct MissingDirection {};
  struct Member {
    PropagationError error;
  };
  using Variant = std::variant<SiteFrame, MissingDirection, Member>;
};
}  // namespace detail

// The site conversion's text, "sensor direction requires right ascension and declination", or
// the first failing member's propagation text.
struct FieldOfViewError : ErrorVariant<detail::FieldOfViewErrorCases> {
  using ErrorVariant::ErrorVariant;
  std::string to_string() const;
  bool interrupted() const;
};

// Members within `angular_threshold` [rad] of the direction's right ascension and declination,
// in ascending id order (a NaN angle never qualifies). The constellation is not changed: a
// member whose cache does not hold the epoch is propagated on a copy.
std::expected<FieldOfViewReport, FieldOfViewError> field_of_view_report(
    const GeodeticPosition& site, const ModifiedJulianDate& epoch, const TopocentricElements& sensor_direction,
    double angular_threshold, const Constellation& constellation, ReferenceFrame reference_frame);

// A field-of-view failure, a member's propagation included, reaches callers as a refused request.
inline Error::Kind error_kind(const FieldOfViewError&) { return Error::Kind::InvalidArgument; }

}  // namespace nv
