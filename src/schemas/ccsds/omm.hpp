// The Orbit Mean-Elements Message (OMM): one object's mean elements at one epoch with its
// catalogue data, optional SGP4 / SGP4-XP parameters, covariance and user-defined parameters.
//
// Both notations meet in one builder: KVN text is lexed into `KvnLine` entries, XML is
// flattened into the same entries, and `OMM::from_lines` reads them, so every keyword rule,
// default and error text is the same for both. Block markers carry no meaning: all keywords
// of a message form one index, so a keyword may appear once per message.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "elements/tle/tle.hpp"
#include "enums/model_options.hpp"
#include "enums/planning_options.hpp"
#include "schemas/ccsds/ccsds_error.hpp"
#include "schemas/ccsds/kvn.hpp"
#include "schemas/ccsds/ndm.hpp"
#include "schemas/ccsds/xml.hpp"

namespace nv {

// The lower triangle of the 6x6 covariance by rows, as `covariance_from_lower_triangle` takes it.
inline constexpr std::array<std::string_view, 21> OMM_COVARIANCE_KEYWORDS = {
    "CX_X",         "CY_X",     "CY_Y",         "CZ_X",     "CZ_Y",         "CZ_Z",         "CX_DOT_X",
    "CX_DOT_Y",     "CX_DOT_Z", "CX_DOT_X_DOT", "CY_DOT_X", "CY_DOT_Y",     "CY_DOT_Z",     "CY_DOT_X_DOT",
    "CY_DOT_Y_DOT", "CZ_DOT_X", "CZ_DOT_Y",     "CZ_DOT_Z", "CZ_DOT_X_DOT", "CZ_DOT_Y_DOT", "CZ_DOT_Z_DOT"};

struct OMMMetadata {
  std::vector<std::string> comments;  // every COMMENT after the header, in document order
  std::string object_name;
  std::string object_id;  // international designator, "1998-067A"
  std::string center_name;
  ReferenceFrame reference_frame = ReferenceFrame::TEME;
  TimeSystem time_system = TimeSystem::UTC;
  MeanElementTheory mean_element_theory = MeanElementTheory::SGP4;
};

// A record read from text holds exactly one of mean motion (> 0) and semi-major axis, and
// 0 <= e < 1; records built in code need not.
struct OMMMeanElements {
  ModifiedJulianDate epoch;               // in the metadata's time system
  std::optional<double> mean_motion;      // rev/day
  std::optional<double> semi_major_axis;  // km
  double eccentricity = 0.0;
  double inclination = 0.0;  // rad (degrees in the text)
  double ascending_node = 0.0;
  double argument_of_periapsis = 0.0;
  double mean_anomaly = 0.0;
  std::optional<double> gm;  // km³/s²
};

struct OMMTLEParameters {
  std::uint8_t ephemeris_type = 0;
  Classification classification = Classification::Unclassified;
  std::uint32_t norad_cat_id = 0;
  std::uint32_t element_set_no = 0;
  std::uint32_t rev_at_epoch = 0;
  std::optional<double> bstar;  // 1/Earth radii, SGP4
  std::optional<double> bterm;  // m²/kg, SGP4-XP
  // Carried for round trips; the propagators do not read them.
  double mean_motion_dot = 0.0;            // rev/day²
  std::optional<double> mean_motion_ddot;  // rev/day³, SGP4
  std::optional<double> agom;              // m²/kg, SGP4-XP
};

struct OMM {
  NDMHeader header;
  OMMMetadata metadata;
  OMMMeanElements mean_elements;
  std::optional<OMMTLEParameters> tle_parameters;
  std::optional<CovarianceMatrix> covariance;
  std::vector<std::pair<std::string, std::string>> user_defined;  // keywords keep "USER_DEFINED_"

  // XML when the first character after byte-order marks and white space is "<", else KVN.
  static std::expected<OMM, CcsdsError> from_str_any(std::string_view text);
  static std::expected<OMM, CcsdsError> from_kvn(std::string_view text);
  static std::expected<OMM, CcsdsError> from_xml(std::string_view text);
  // The whole file as UTF-8 text (`read_message_file`), then `from_str_any`.
  static std::expected<OMM, CcsdsError> from_file(const std::string& path);
  // The builder of both notations; the first failure ends it and nothing partial is returned.
  static std::expected<OMM, CcsdsError> from_lines(std::span<const KvnLine> lines);
  // Absent without COV_REF_FRAME; then all 21 entries are required.
  static std::expected<std::optional<CovarianceMatrix>, CcsdsError> read_covariance(const KvnBlock& block);

  // The writers refuse names without a message form and non-finite numbers.
  std::expected<std::string, CcsdsError> to_kvn() const;
  std::expected<XmlElement, CcsdsError> to_xml_element() const;
  std::expected<std::string, CcsdsError> to_xml() const;

  // An Earth-centred TEME / UTC set with mean motion and TLE parameters, ephemeris type 0, 2 or 4.
  std::expected<TLE, CcsdsError> to_tle() const;
  static OMM from_tle(const TLE& tle, const NDMHeader& header);
};

// "SGP4" / "SGP/SGP4" and "SGP4-XP" / "SGP4XP", trimmed, ASCII case ignored.
std::expected<MeanElementTheory, CcsdsError> parse_mean_element_theory(std::string_view text);

// "1998-067A" gives "98067A"; a text without a four-digit year before its first "-" is trimmed only.
std::string designator_from_object_id(std::string_view object_id);
// "98067A" gives "1998-067A" (years 57..99 are 1900s, 00..56 the 2000s); anything shorter than
// three characters or without two leading digits is trimmed only.
std::string object_id_from_designator(std::string_view designator);

}  // namespace nv
