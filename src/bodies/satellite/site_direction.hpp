// The direction from a ground site to a satellite: range, range rate and the right ascension and
// declination of the satellite seen from the site in a chosen frame.
#pragma once

#include <expected>
#include <string>
#include <variant>

#include "core/error.hpp"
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

// A ground site and a satellite at one epoch in one frame.
struct SiteAndSatellite {
  CartesianState site;
  CartesianState satellite;
};

// The site (a state in any frame, usually ITRF) and `satellite` at `epoch` in `frame`, both taken
// there by one chain: the satellite's TEME state (its propagators' own frame) and the site in TEME
// go through the same TEME → `frame` conversion, at the satellite's performance priority. The
// frames' direct chains do not commute to the metre (ITRF → J2000 through the GCRS frame bias and
// TEME → J2000 through IAU-76/80 put the site 2 m apart), so a site converted on its own path would
// make the range depend on the output frame. In ITRF the satellite is converted and the site kept.
// May advance the satellite's integration checkpoint.
std::expected<SiteAndSatellite, SiteDirectionError> site_and_satellite_in_frame(const CartesianState& site,
                                                                                Satellite& satellite,
                                                                                const ModifiedJulianDate& epoch,
                                                                                ReferenceFrame frame);

// The satellite (a private copy, so the caller's propagators and cache are untouched) at `epoch`
// in `frame`, seen from the site's state in that frame (both as `site_and_satellite_in_frame`
// takes them there): range, right ascension atan2(Δy, Δx) in (−π, π], declination, and the
// range rate when the satellite state has a velocity; no angle rates.
std::expected<TopocentricElements, SiteDirectionError> topocentric_to_satellite(const GeodeticPosition& site,
                                                                                const ModifiedJulianDate& epoch,
                                                                                const Satellite& satellite,
                                                                                ReferenceFrame frame);

// A site direction that cannot be had, a propagation error included, as the satellite's other
// members report propagation errors.
inline Error::Kind error_kind(const SiteDirectionError&) { return Error::Kind::InvalidArgument; }

}  // namespace nv
