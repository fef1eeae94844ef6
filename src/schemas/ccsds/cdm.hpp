// The Conjunction Data Message (CDM): one predicted close approach between two objects, with
// the time of closest approach (TCA), the miss distance and relative speed, the optional
// probability of collision, and per object its identity, its state at TCA and its covariance in
// its own radial / transverse / normal (RTN) axes.
//
// The record holds km-based units (km, km/s, km² and rates) and UTC epochs; the message carries
// metres for the relative geometry and the covariance. Units in brackets (KVN) or units
// attributes (XML) pick the scale: a distance may be given in m or km, a covariance term in m**2
// or km**2 (with its rates), and any other unit is refused; a value without units is in the
// message's unit. Scaling moves the decimal exponent of the text, so a written value reads back
// as the same double. Writers give every number the digits it needs to read back exactly and the
// message's units, and write every field the readers read.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/reference_frame.hpp"
#include "elements/cartesian_state.hpp"
#include "enums/estimation_options.hpp"
#include "enums/model_options.hpp"
#include "covariance/covariance_matrix.hpp"
#include "schemas/ccsds/ccsds_error.hpp"
#include "schemas/ccsds/kvn.hpp"
#include "schemas/ccsds/xml.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

struct CDMHeader {
  std::vector<std::string> comments;
  std::string message_version;  // read only as "1.0"; written verbatim
  ModifiedJulianDate creation_date;
  std::string originator;
  std::optional<std::string> message_for;
  std::string message_id;
};

// R, T, N components in object 1's axes.
using RtnVector = std::array<double, 3>;

struct CDMRelativeMetadata {
  std::vector<std::string> comments;
  ModifiedJulianDate tca;
  double miss_distance = 0.0;                  // km
  std::optional<double> relative_speed;        // km/s
  std::optional<RtnVector> relative_position;  // km, object 2 relative to object 1
  std::optional<RtnVector> relative_velocity;  // km/s
  std::optional<ModifiedJulianDate> start_screen_period;
  std::optional<ModifiedJulianDate> stop_screen_period;
  std::optional<std::string> screen_volume_frame;
  std::optional<std::string> screen_volume_shape;
  std::optional<double> screen_volume_x;  // km
  std::optional<double> screen_volume_y;  // km
  std::optional<double> screen_volume_z;  // km
  std::optional<ModifiedJulianDate> screen_entry_time;
  std::optional<ModifiedJulianDate> screen_exit_time;
  std::optional<double> collision_probability;
  std::optional<std::string> collision_probability_method;

  CDMRelativeMetadata clone() const { return *this; }
};

struct CDMODParameters {
  std::optional<ModifiedJulianDate> time_lastob_start;
  std::optional<ModifiedJulianDate> time_lastob_end;
  std::optional<double> recommended_od_span;  // days
  std::optional<double> actual_od_span;       // days
  std::optional<std::uint32_t> obs_available;
  std::optional<std::uint32_t> obs_used;
  std::optional<std::uint32_t> tracks_available;
  std::optional<std::uint32_t> tracks_used;
  std::optional<double> residuals_accepted;  // %
  std::optional<double> weighted_rms;
};

// Kept in the message's units.
struct CDMAdditionalParameters {
  std::optional<double> area_pc;              // m²
  std::optional<double> cd_area_over_mass;    // m²/kg
  std::optional<double> cr_area_over_mass;    // m²/kg
  std::optional<double> thrust_acceleration;  // m/s²
  std::optional<double> sedr;                 // W/kg
};

// A 6x6 zero Relative covariance, the placeholder of a block not yet read.
CovarianceMatrix zero_rtn_covariance();

struct CDMObjectData {
  std::vector<std::string> comments;
  std::string object_designator;
  std::string catalog_name;
  std::string object_name;
  std::string international_designator;
  std::optional<std::string> object_type;
  std::optional<std::string> operator_organization;
  std::string ephemeris_name;
  CDMCovarianceMethod covariance_method = CDMCovarianceMethod::Calculated;
  CDMManeuverable maneuverable = CDMManeuverable::NotApplicable;
  ReferenceFrame reference_frame = ReferenceFrame::TEME;
  std::optional<std::string> gravity_model;
  std::optional<std::string> atmospheric_model;
  std::optional<std::string> n_body_perturbations;
  std::optional<bool> solar_rad_pressure;
  std::optional<bool> earth_tides;
  std::optional<bool> intrack_thrust;
  std::optional<CDMODParameters> od_parameters;
  std::optional<CDMAdditionalParameters> additional_parameters;
  CartesianState state;                                 // at TCA, always with a velocity, in `reference_frame`
  CovarianceMatrix covariance = zero_rtn_covariance();  // RTN, km-based

  // Neutral metadata around a state and its RTN covariance, for the caller to fill.
  static CDMObjectData from_state(CartesianState state, CovarianceMatrix rtn_covariance);
  CDMObjectData clone() const { return *this; }
};

struct CDM {
  CDMHeader header;
  CDMRelativeMetadata relative_metadata;
  CDMObjectData object1;
  CDMObjectData object2;

  static std::expected<CDM, CcsdsError> from_kvn(std::string_view text);
  static std::expected<CDM, CcsdsError> from_xml(std::string_view text);
  // XML when the first character after byte-order marks and white space is "<", else KVN.
  static std::expected<CDM, CcsdsError> from_str_any(std::string_view text);
  static std::expected<CDM, CcsdsError> from_file(const std::string& path);
  static std::expected<CDM, CcsdsError> from_kvn_lines(std::span<const KvnLine> lines);

  // Both refuse a PEF or RIC object frame, a covariance below 6x6, a non-finite number, what
  // the readers refuse (a negative miss distance, relative speed or variance, a collision
  // probability outside [0, 1]) and a text with line breaks or control characters.
  std::expected<std::string, CcsdsError> to_kvn() const;
  std::expected<std::string, CcsdsError> to_xml() const;

  // The geometry of a computed conjunction: miss distance, relative speed, and the relative
  // position and velocity of object 2 in object 1's RTN axes (the velocity difference rotated,
  // no frame-rate term); each covariance rotated into its own object's RTN axes. The TCA is
  // kept as given.
  static std::expected<CDM, CcsdsError> from_conjunction(CDMHeader header, const ModifiedJulianDate& tca,
                                                         const CartesianState& state1, const CartesianState& state2,
                                                         const CovarianceMatrix& covariance1,
                                                         const CovarianceMatrix& covariance2,
                                                         std::optional<double> collision_probability);
};

// The `relativeMetadataData` element of the XML writer.
XmlElement build_cdm_relative_metadata_xml(const CDMRelativeMetadata& metadata, FiniteCheck& numbers);

// Trimmed, ASCII upper-cased, then matched exactly; InvalidValue otherwise.
std::expected<CDMManeuverable, CcsdsError> parse_cdm_maneuverable(std::string_view text);
std::expected<CDMCovarianceMethod, CcsdsError> parse_cdm_covariance_method(std::string_view text);

}  // namespace nv
