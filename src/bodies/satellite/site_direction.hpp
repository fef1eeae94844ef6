// The direction from a ground site to a satellite: range, range rate and the right ascension and
// declination of the satellite seen from the site in a chosen frame.
#pragma once

#include <expected>
#include <string>
#include <variant>

#include "bodies/satellite/satellite.hpp"
#include "core/error_variant.hpp"
#include "elements/geodetic.hpp"
#include "elements/topocentric_state.hpp"

namespace nv {

namespace detail {
struct SiteDirectionErrorCases {
  struct Propagation {
    PropagationError error;
  };
  // The site state could not be converted to the frame.
  struct Conversion {
    std::string text;
  };
  using Variant = std::variant<Propagation, Conversion>;
};
}  // namespace detail

// The propagation error's or the conversion's own text.
struct SiteDirectionError : ErrorVariant<detail::SiteDirectionErrorCases> {
  using ErrorVariant::ErrorVariant;
  std::string to_string() const;
};

// The satellite (a private copy, so the caller's propagators and cache are untouched) at `epoch`
// in `frame`, seen from the site's state in that frame (converted with Balanced priority unless
// the frame is ITRF): range, right ascension atan2(Δy, Δx) in (−π, π], declination, and the
// range rate when the satellite state has a velocity; no angle rates.
std::expected<TopocentricElements, SiteDirectionError> topocentric_to_satellite(const GeodeticPosition& site,
                                                                                const ModifiedJulianDate& epoch,
                                                                                const Satellite& satellite,
                                                                                ReferenceFrame frame);

}  // namespace nv
