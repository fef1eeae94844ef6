// The two-line element set: one object's mean orbit at one epoch, with the catalogue data and
// drag terms that travel with it.
//
// The record keeps the semi-major axis, not the mean motion of the text line: the axis is
// computed once from the line's mean motion with the gravitational parameter of the element
// set's theory, and every later mean motion (the writer, the propagators, the getters) is
// recomputed from it, so a record built in code and one read from text behave alike.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "elements/keplerian_state.hpp"
#include "enums/core_options.hpp"
#include "enums/model_options.hpp"

namespace nv {

// Where a theory's gravitational parameter comes from: the classic theories use WGS-72, the
// extended theory and osculating sets the EGM-96 values.
struct EarthConstants {
  double equatorial_radius = 0.0;  // km
  double mu = 0.0;                 // km³/s²
  double j2 = 0.0;
  double j3 = 0.0;
  double j4 = 0.0;
  double flattening = 0.0;
};

const EarthConstants& wgs72_constants();
const EarthConstants& egm96_constants();
// μ [km³/s²] of the constant set a theory uses.
double earth_constants_mu(KeplerianType type);
// The theory of an ephemeris type: 2 Brouwer, 3 PPT3, 4 extended, 6 osculating, any other
// digit the classic Kozai form.
KeplerianType keplerian_type_of_ephemeris_type(std::uint8_t ephemeris_type);

// The drag terms of an element set. Which line columns hold them depends on the ephemeris type.
struct TLEForceTerms {
  std::optional<double> agom;        // m²/kg; only ephemeris types 4 and 6 carry it
  double mean_motion_dot = 0.0;      // (rev/day)/day as written, not halved
  double mean_motion_dot_dot = 0.0;  // (rev/day)/day²; type 6 keeps its outgassing term here
  double b_term = 0.0;               // 1/Earth radii: B* of the classic types, ballistic term otherwise

  friend bool operator==(const TLEForceTerms&, const TLEForceTerms&) = default;
};

// An instant as an element set holds its epoch: in UTC, the system its lines count in, except
// an instant inside an inserted leap second, which UTC cannot hold and which stays in TAI.
// Fails, naming the epoch, where the instant has no UTC (outside the reference tables).
std::expected<ModifiedJulianDate, Error> tle_epoch_of(const ModifiedJulianDate& instant);

// The element-set number of an unnumbered set: what a blank field reads as.
inline constexpr std::uint32_t UNNUMBERED_ELEMENT_SET = 99999;

struct TLE {
  TLEForceTerms force_terms;
  std::string id;                        // a random version-4 UUID unless set
  std::string international_designator;  // the eight columns as they stand
  std::uint32_t satellite_number = 0;
  std::uint32_t element_set_number = 0;
  std::uint32_t revolution_number = 0;
  Classification classification = Classification::Unclassified;
  std::uint8_t ephemeris_type = 0;
  std::optional<std::string> name;
  KeplerianState mean_elements;  // UTC epoch, radians, km, μ and theory

  // Reads the two 69-column lines (68 are enough) and an optional name line stored as given.
  // The error is the message of the first field that fails.
  static std::expected<TLE, Error> parse_entry(std::optional<std::string_view> name, std::string_view line1,
                                               std::string_view line2);
  // The lines written back, 69 characters each with the checksum. Fails, naming the field, for
  // a satellite number outside 1..339 999, an epoch a two-digit year cannot name and any
  // element or term its columns cannot hold so that the reader takes it back; the counters
  // (element set and revolution numbers) are cut to their columns instead.
  std::expected<std::string, Error> format_line1() const;
  std::expected<std::string, Error> format_line2() const;

  // rev/day from the semi-major axis and μ; NaN when a ≤ 0.
  double mean_motion() const;
  // Seconds; NaN when a ≤ 0.
  double period() const;
  double periapsis() const { return mean_elements.elements.periapsis(); }
  double apoapsis() const { return mean_elements.elements.apoapsis(); }
};

}  // namespace nv
