/*
 * Reads and writes conjunction data messages in keyword-value and XML notation, and builds one
 * from two states. There is a single reader: XML is flattened into the same keyword lines that the
 * text form yields, and `from_kvn_lines` splits them at the OBJECT lines and fills the record. The
 * writers share field lists in the same way, so both notations carry the same keywords, order and
 * units and differ only in rendering. Quantity tables drive the unit conversion in both
 * directions. Numbers that cannot be written are noted in a FiniteCheck during formatting, so its
 * error must be consulted before any text is handed out.
 */
#include "schemas/ccsds/cdm.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "core/parse.hpp"
#include "enums/enum_traits.hpp"
#include "frames/ric.hpp"
#include "schemas/ccsds/ndm.hpp"

namespace nv {

namespace {

// These names surface in MissingField texts, such as "missing required field MISS_DISTANCE in cdm
// relative metadata block".
constexpr std::string_view HEADER_BLOCK = "cdm header";
constexpr std::string_view RELATIVE_BLOCK = "cdm relative metadata";
constexpr std::string_view OBJECT_BLOCK = "cdm object";
constexpr std::string_view COVARIANCE_BLOCK = "cdm object covariance";

// The 21 lower-triangle terms in message order: (keyword, row, column), 0-based.
struct CovarianceTerm {
  std::string_view keyword;
  int row;
  int column;
};
// The position in this table is also the position in the 21-value array given to
// `covariance_from_lower_triangle`, so the order is part of the contract. Row r, column c sits at
// r(r+1)/2 + c: CN_T at (2, 1) is entry 4, and CRDOT_RDOT at (3, 3) is entry 9.
constexpr std::array<CovarianceTerm, 21> COVARIANCE_TERMS = {{
    {"CR_R", 0, 0},       {"CT_R", 1, 0},    {"CT_T", 1, 1},    {"CN_R", 2, 0},       {"CN_T", 2, 1},
    {"CN_N", 2, 2},       {"CRDOT_R", 3, 0}, {"CRDOT_T", 3, 1}, {"CRDOT_N", 3, 2},    {"CRDOT_RDOT", 3, 3},
    {"CTDOT_R", 4, 0},    {"CTDOT_T", 4, 1}, {"CTDOT_N", 4, 2}, {"CTDOT_RDOT", 4, 3}, {"CTDOT_TDOT", 4, 4},
    {"CNDOT_R", 5, 0},    {"CNDOT_T", 5, 1}, {"CNDOT_N", 5, 2}, {"CNDOT_RDOT", 5, 3}, {"CNDOT_TDOT", 5, 4},
    {"CNDOT_NDOT", 5, 5},
}};

// The units a number may carry and what each does to it. The record keeps km-based values and
// the message metre-based ones; every unit either names one of the two or is refused. Powers of
// ten are applied to the decimal text (`parse_number_shifted`), so a value read in either unit
// and written back is the same double.
struct UnitChoice {
  std::string_view units;
  int shift_to_record;  // decimal exponent from a value in these units to the record's unit
};

struct Quantity {
  // The shift to the message must be the opposite of the accepted entry for the message's own
  // units, because a line without units is read with the negated value. A miss distance of 0.715
  // km is written as 715 m with shift 3, and 715 read with shift -3 is 0.715 again.
  std::string_view message_units;  // written after the value; empty for a plain number
  int shift_to_message;            // decimal exponent from the record's unit to the message's
  // A view of one of the tables below, which have static storage; a table local to a function
  // would have to be static too.
  std::span<const UnitChoice> accepted;
};

// Lookup is by unit name, so the order within a table has no effect on the result. METRES_IN_KM
// and KM_IN_KM accept the same two units with the same shifts, and both lead to kilometres.
constexpr UnitChoice METRES_IN_KM[] = {{"m", -3}, {"km", 0}};
constexpr UnitChoice METRES_PER_S_IN_KM[] = {{"m/s", -3}, {"km/s", 0}};
constexpr UnitChoice KM_IN_KM[] = {{"km", 0}, {"m", -3}};
constexpr UnitChoice KM_PER_S_IN_KM[] = {{"km/s", 0}, {"m/s", -3}};
// One square metre is 1e-6 square kilometres, hence -6. Time is in seconds on both sides, so the
// rate terms use the same exponent as the position terms.
constexpr UnitChoice M2_IN_KM2[] = {{"m**2", -6}, {"km**2", 0}};
constexpr UnitChoice M2_S_IN_KM2[] = {{"m**2/s", -6}, {"km**2/s", 0}};
constexpr UnitChoice M2_S2_IN_KM2[] = {{"m**2/s**2", -6}, {"km**2/s**2", 0}};
// From here on the record keeps the message's own unit, so the shift is zero and the table only
// serves to refuse other units.
constexpr UnitChoice DAYS[] = {{"d", 0}};
constexpr UnitChoice PERCENT[] = {{"%", 0}};
constexpr UnitChoice AREA[] = {{"m**2", 0}};
constexpr UnitChoice AREA_PER_MASS[] = {{"m**2/kg", 0}};
constexpr UnitChoice ACCELERATION[] = {{"m/s**2", 0}};
constexpr UnitChoice POWER_PER_MASS[] = {{"W/kg", 0}};

// The message gives relative distances and speeds in metres but state vectors in kilometres, so
// only this pair shifts. A miss of 0.2 km is written as 200 m, while a position component of
// 7000.5 km keeps its value.
constexpr Quantity RELATIVE_DISTANCE{"m", 3, METRES_IN_KM};
constexpr Quantity RELATIVE_SPEED{"m/s", 3, METRES_PER_S_IN_KM};
constexpr Quantity POSITION{"km", 0, KM_IN_KM};
constexpr Quantity VELOCITY{"km/s", 0, KM_PER_S_IN_KM};
// Indexed by the number of rates in a term: 0, 1 or 2.
constexpr Quantity COVARIANCE_UNITS[] = {
    {"m**2", 6, M2_IN_KM2}, {"m**2/s", 6, M2_S_IN_KM2}, {"m**2/s**2", 6, M2_S2_IN_KM2}};
constexpr Quantity OD_SPAN{"d", 0, DAYS};
constexpr Quantity RESIDUALS{"%", 0, PERCENT};
// A plain number (a probability, a weighted RMS): units on the line are read as a note and not
// checked, since the message gives the value none.
constexpr Quantity PLAIN{"", 0, {}};

// The units of a covariance term: m**2 for two position axes, m**2/s with one rate, m**2/s**2
// with two.
const Quantity& covariance_quantity(std::string_view keyword) {
  // Counts "DOT" in the keyword, resuming three characters after each hit. CRDOT_RDOT has it at 2
  // and 7, which gives two rates and m**2/s**2; CRDOT_R has one and gives m**2/s; CT_R has none
  // and gives m**2.
  std::size_t rates = 0;
  for (std::size_t at = keyword.find("DOT"); at != std::string_view::npos; at = keyword.find("DOT", at + 3)) ++rates;
  return COVARIANCE_UNITS[std::min<std::size_t>(rates, 2)];
}

// Only the diagonal is held to be non-negative; a covariance between two different axes may have
// either sign.
bool is_variance(const CovarianceTerm& term) { return term.row == term.column; }

// Expands to several statements and declares both `var` and `var_result` in the enclosing scope.
// It therefore cannot be the unbraced body of an `if` or a loop, and each name can be used once
// per scope. The enclosing function must return a std::expected that can take the error.
#define NV_CDM_TRY(var, expr)                                                 \
  auto var##_result = (expr);                                                 \
  if (!var##_result) return std::unexpected(std::move(var##_result).error()); \
  auto var = std::move(*var##_result)

// Upper-cases ASCII letters only and leaves other bytes alone, so the result does not depend on
// the locale. " n/a " becomes "N/A".
std::string normalized_token(std::string_view text) {
  std::string out(trim_unicode(text));
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The offset is 0 because these errors report an element or attribute that is absent, which has no
// place in the text.
CcsdsError xml_structure(std::string message) { return CcsdsError::XmlSyntax{0, std::move(message)}; }

// An absent keyword is an empty optional, not false, so the record can tell "NO" from "not
// stated". Any other word is an error that quotes the value as it stood on the line, before
// normalization.
std::expected<std::optional<bool>, CcsdsError> read_yes_no(const KvnBlock& block, std::string_view keyword) {
  const KvnBlock::Entry* entry = block.find(keyword);
  if (entry == nullptr) return std::nullopt;
  std::string token = normalized_token(entry->value);
  if (token == "YES") return true;
  if (token == "NO") return false;
  return std::unexpected(
      CcsdsError::InvalidValue{std::string(entry->value), std::string(keyword), "expected YES or NO"});
}

// The text is read as UTC, the same time system the writers use for epochs. Absence is not an
// error here; a text that does not parse is.
std::expected<std::optional<ModifiedJulianDate>, CcsdsError> optional_epoch(const KvnBlock& block,
                                                                            std::string_view keyword) {
  const KvnBlock::Entry* entry = block.find(keyword);
  if (entry == nullptr) return std::nullopt;
  NV_CDM_TRY(epoch, parse_ccsds_epoch(entry->value, TimeSystem::UTC));
  return epoch;
}

std::expected<ModifiedJulianDate, CcsdsError> required_epoch(const KvnBlock& block, std::string_view keyword,
                                                             std::string_view block_name) {
  NV_CDM_TRY(text, block.required_text(keyword, block_name));
  return parse_ccsds_epoch(text, TimeSystem::UTC);
}

// Ignores ASCII case only, so "KM/S" matches "km/s" while "km^2" does not match "km**2". The size
// test must come first, because std::equal reads as many characters from `b` as `a` has.
bool same_units(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// A number in the record's unit: the units on the line (the message's when none) pick the
// decimal shift; units the quantity does not take fail with UnitMismatch.
std::expected<std::optional<double>, CcsdsError> optional_quantity(const KvnBlock& block, std::string_view keyword,
                                                                   const Quantity& quantity) {
  const KvnBlock::Entry* entry = block.find(keyword);
  if (entry == nullptr) return std::nullopt;
  // The starting shift assumes the message's own units, which is what a line without units means:
  // "MISS_DISTANCE = 715" gets shift -3 and is read as 0.715 km.
  int shift = -quantity.shift_to_message;
  // A quantity with no accepted units skips the lookup and keeps the shift above, which is zero
  // for PLAIN, so a note in brackets after a probability does no harm.
  if (entry->units && !quantity.accepted.empty()) {
    const auto choice = std::find_if(quantity.accepted.begin(), quantity.accepted.end(),
                                     [&](const UnitChoice& c) { return same_units(c.units, *entry->units); });
    if (choice == quantity.accepted.end())
      return std::unexpected(CcsdsError::UnitMismatch{std::string(keyword), std::string(quantity.message_units),
                                                      std::string(*entry->units)});
    shift = choice->shift_to_record;
  }
  NV_CDM_TRY(value, parse_number_shifted(keyword, entry->value, shift));
  return value;
}

std::expected<double, CcsdsError> required_quantity(const KvnBlock& block, std::string_view keyword,
                                                    std::string_view block_name, const Quantity& quantity) {
  // Only absence becomes MissingField. A bad number or a wrong unit keeps its own error, so a
  // field that is present but faulty is not reported as missing.
  NV_CDM_TRY(value, optional_quantity(block, keyword, quantity));
  if (!value) return std::unexpected(CcsdsError::MissingField{std::string(keyword), std::string(block_name)});
  return *value;
}

CcsdsError probability_out_of_range(std::string_view value) {
  return CcsdsError::InvalidValue{std::string(value), "COLLISION_PROBABILITY", "must be between 0 and 1"};
}

CcsdsError negative(std::string_view keyword, std::string_view value, std::string_view what) {
  return CcsdsError::InvalidValue{std::string(value), std::string(keyword),
                                  fmt::format("{} must not be negative", what)};
}

// A magnitude (a distance, a speed): a negative value is no measurement.
std::expected<std::optional<double>, CcsdsError> optional_magnitude(const KvnBlock& block, std::string_view keyword,
                                                                    const Quantity& quantity) {
  NV_CDM_TRY(value, optional_quantity(block, keyword, quantity));
  // The entry is known to exist here, since a value was read from it, so `find` cannot give null.
  // The error quotes the text of the line and not the converted number.
  if (value && *value < 0.0) return std::unexpected(negative(keyword, block.find(keyword)->value, "value"));
  return value;
}

// All three components or none: with two of three present the result is an empty optional, not an
// error.
std::expected<std::optional<RtnVector>, CcsdsError> optional_rtn_vector(const KvnBlock& block,
                                                                        std::array<std::string_view, 3> keywords,
                                                                        const Quantity& quantity) {
  RtnVector out{};
  bool complete = true;
  // The loop does not end at the first absent component, so those that follow are still parsed and
  // a malformed one still fails the read.
  for (std::size_t i = 0; i < 3; ++i) {
    NV_CDM_TRY(value, optional_quantity(block, keywords[i], quantity));
    if (value)
      out[i] = *value;
    else
      complete = false;
  }
  if (!complete) return std::nullopt;
  return out;
}

std::expected<std::optional<CDMODParameters>, CcsdsError> read_od_parameters(const KvnBlock& block) {
  // Decides whether the record gets a parameter block at all. It must name each keyword read
  // below; one left out would be dropped silently when it is the only one in the message.
  static constexpr std::string_view KEYS[] = {
      "TIME_LASTOB_START", "TIME_LASTOB_END",  "RECOMMENDED_OD_SPAN", "ACTUAL_OD_SPAN",     "OBS_AVAILABLE",
      "OBS_USED",          "TRACKS_AVAILABLE", "TRACKS_USED",         "RESIDUALS_ACCEPTED", "WEIGHTED_RMS"};
  bool any = false;
  for (auto key : KEYS) any = any || block.contains(key);
  if (!any) return std::nullopt;
  CDMODParameters od;
  NV_CDM_TRY(start, optional_epoch(block, "TIME_LASTOB_START"));
  NV_CDM_TRY(end, optional_epoch(block, "TIME_LASTOB_END"));
  od.time_lastob_start = start;
  od.time_lastob_end = end;
  NV_CDM_TRY(recommended, optional_quantity(block, "RECOMMENDED_OD_SPAN", OD_SPAN));
  NV_CDM_TRY(actual, optional_quantity(block, "ACTUAL_OD_SPAN", OD_SPAN));
  od.recommended_od_span = recommended;
  od.actual_od_span = actual;
  NV_CDM_TRY(obs_available, block.optional_count("OBS_AVAILABLE"));
  NV_CDM_TRY(obs_used, block.optional_count("OBS_USED"));
  NV_CDM_TRY(tracks_available, block.optional_count("TRACKS_AVAILABLE"));
  NV_CDM_TRY(tracks_used, block.optional_count("TRACKS_USED"));
  od.obs_available = obs_available;
  od.obs_used = obs_used;
  od.tracks_available = tracks_available;
  od.tracks_used = tracks_used;
  NV_CDM_TRY(residuals, optional_quantity(block, "RESIDUALS_ACCEPTED", RESIDUALS));
  NV_CDM_TRY(rms, optional_quantity(block, "WEIGHTED_RMS", PLAIN));
  od.residuals_accepted = residuals;
  od.weighted_rms = rms;
  return od;
}

std::expected<std::optional<CDMAdditionalParameters>, CcsdsError> read_additional_parameters(const KvnBlock& block) {
  CDMAdditionalParameters extra;
  static constexpr Quantity AREA_Q{"m**2", 0, AREA};
  static constexpr Quantity AREA_PER_MASS_Q{"m**2/kg", 0, AREA_PER_MASS};
  static constexpr Quantity ACCELERATION_Q{"m/s**2", 0, ACCELERATION};
  static constexpr Quantity POWER_PER_MASS_Q{"W/kg", 0, POWER_PER_MASS};
  // Ties each keyword to its slot in `extra` and its units, so one table serves both the presence
  // test and the reading. `additional_fields` lists the same keywords with the same units for
  // writing, and the two must stay in step.
  const std::tuple<std::string_view, std::optional<double>*, const Quantity*> fields[] = {
      {"AREA_PC", &extra.area_pc, &AREA_Q},
      {"CD_AREA_OVER_MASS", &extra.cd_area_over_mass, &AREA_PER_MASS_Q},
      {"CR_AREA_OVER_MASS", &extra.cr_area_over_mass, &AREA_PER_MASS_Q},
      {"THRUST_ACCELERATION", &extra.thrust_acceleration, &ACCELERATION_Q},
      {"SEDR", &extra.sedr, &POWER_PER_MASS_Q}};
  bool any = false;
  for (const auto& [key, slot, quantity] : fields) any = any || block.contains(key);
  // With none of the keywords present the optional stays empty, and the writers then produce no
  // group for it.
  if (!any) return std::nullopt;
  for (const auto& [key, slot, quantity] : fields) {
    NV_CDM_TRY(value, optional_quantity(block, key, *quantity));
    *slot = value;
  }
  return extra;
}

// `lines` runs from this object's OBJECT line up to the next object or the end. The block gives no
// epoch for its state vector, so the time of closest approach is passed in and becomes the state's
// epoch.
std::expected<CDMObjectData, CcsdsError> read_cdm_object(std::span<const KvnLine> lines,
                                                         const ModifiedJulianDate& tca) {
  CDMObjectData object;
  // Comments are taken from the raw lines, since the block built next is searched by keyword. They
  // lose their place within the block: the keyword-value writer puts them all right after OBJECT.
  for (const KvnLine& line : lines)
    if (line.is_comment()) object.comments.emplace_back(line.text);
  NV_CDM_TRY(block, KvnBlock::from_lines(lines));
  // Fields are checked in the order of this function, not that of the message. When several are
  // missing, the error names the first one tried here, so a missing X is reported before a missing
  // OBJECT_NAME.
  NV_CDM_TRY(frame_text, block.required_text("REF_FRAME", OBJECT_BLOCK));
  NV_CDM_TRY(frame, parse_reference_frame(frame_text));
  std::array<double, 6> state{};
  static constexpr std::string_view STATE_KEYS[] = {"X", "Y", "Z", "X_DOT", "Y_DOT", "Z_DOT"};
  for (std::size_t i = 0; i < 6; ++i) {
    NV_CDM_TRY(value, required_quantity(block, STATE_KEYS[i], OBJECT_BLOCK, i < 3 ? POSITION : VELOCITY));
    state[i] = value;
  }
  std::array<double, 21> terms{};
  // All 21 terms are required. They come from the same block as the rest, but a missing one is
  // reported under the covariance block's name.
  for (std::size_t i = 0; i < COVARIANCE_TERMS.size(); ++i) {
    const std::string_view keyword = COVARIANCE_TERMS[i].keyword;
    NV_CDM_TRY(value, required_quantity(block, keyword, COVARIANCE_BLOCK, covariance_quantity(keyword)));
    // Tested after the conversion, which only moves the decimal point and so keeps the sign.
    if (is_variance(COVARIANCE_TERMS[i]) && value < 0.0)
      return std::unexpected(negative(keyword, block.find(keyword)->value, "variance"));
    terms[i] = value;
  }
  // The terms are in the record's km-based units by now, and their axes are the object's own RTN
  // axes, hence the relative type.
  NV_CDM_TRY(covariance, covariance_from_lower_triangle(terms, CovarianceType::relative()));
  NV_CDM_TRY(designator, block.required_text("OBJECT_DESIGNATOR", OBJECT_BLOCK));
  NV_CDM_TRY(catalog, block.required_text("CATALOG_NAME", OBJECT_BLOCK));
  NV_CDM_TRY(name, block.required_text("OBJECT_NAME", OBJECT_BLOCK));
  NV_CDM_TRY(international, block.required_text("INTERNATIONAL_DESIGNATOR", OBJECT_BLOCK));
  object.object_designator = std::move(designator);
  object.catalog_name = std::move(catalog);
  object.object_name = std::move(name);
  object.international_designator = std::move(international);
  object.object_type = block.optional_text("OBJECT_TYPE");
  object.operator_organization = block.optional_text("OPERATOR_ORGANIZATION");
  NV_CDM_TRY(ephemeris, block.required_text("EPHEMERIS_NAME", OBJECT_BLOCK));
  object.ephemeris_name = std::move(ephemeris);
  NV_CDM_TRY(method_text, block.required_text("COVARIANCE_METHOD", OBJECT_BLOCK));
  NV_CDM_TRY(method, parse_cdm_covariance_method(method_text));
  NV_CDM_TRY(maneuverable_text, block.required_text("MANEUVERABLE", OBJECT_BLOCK));
  NV_CDM_TRY(maneuverable, parse_cdm_maneuverable(maneuverable_text));
  object.covariance_method = method;
  object.maneuverable = maneuverable;
  object.gravity_model = block.optional_text("GRAVITY_MODEL");
  object.atmospheric_model = block.optional_text("ATMOSPHERIC_MODEL");
  object.n_body_perturbations = block.optional_text("N_BODY_PERTURBATIONS");
  NV_CDM_TRY(srp, read_yes_no(block, "SOLAR_RAD_PRESSURE"));
  NV_CDM_TRY(tides, read_yes_no(block, "EARTH_TIDES"));
  NV_CDM_TRY(thrust, read_yes_no(block, "INTRACK_THRUST"));
  object.solar_rad_pressure = srp;
  object.earth_tides = tides;
  object.intrack_thrust = thrust;
  NV_CDM_TRY(od, read_od_parameters(block));
  NV_CDM_TRY(extra, read_additional_parameters(block));
  object.od_parameters = od;
  object.additional_parameters = extra;
  // The frame is stored here and again inside the state. The writers take REF_FRAME from this
  // field, so code that changes one has to change the other.
  object.reference_frame = frame;
  object.state = CartesianState{tca, CartesianVector{state[0], state[1], state[2]},
                                CartesianVector{state[3], state[4], state[5]}, std::nullopt, frame};
  object.covariance = std::move(covariance);
  return object;
}

// A null element adds nothing, which is how optional XML sections are skipped. If the absent
// section held required fields, the line reader reports those as missing.
void append_children(std::vector<KvnLine>& lines, const XmlElement* element) {
  if (element == nullptr) return;
  for (const XmlElement& child : element->children) lines.push_back(child.as_kvn_line());
}

// The 21 terms of the top-left 6x6 block, in the record's units; a negative variance fails as
// the reader would fail on it.
std::expected<std::array<double, 21>, CcsdsError> covariance_terms(const CovarianceMatrix& covariance) {
  // A larger matrix is accepted and cut down to its first six rows and columns; rows and columns
  // past those are not looked at and do not reach the message.
  const auto& m = covariance.matrix();
  if (m.rows() < 6 || m.cols() < 6)
    return std::unexpected(
        CcsdsError::InconsistentCovariance{fmt::format("covariance must be at least 6x6, got {}", m.rows())});
  std::array<double, 21> out{};
  for (std::size_t i = 0; i < COVARIANCE_TERMS.size(); ++i) {
    out[i] = m(COVARIANCE_TERMS[i].row, COVARIANCE_TERMS[i].column);
    if (is_variance(COVARIANCE_TERMS[i]) && out[i] < 0.0) {
      // The error shows the value as the message would have carried it: a variance of -1e-6 km**2
      // appears as -1, its size in m**2.
      const Quantity& quantity = covariance_quantity(COVARIANCE_TERMS[i].keyword);
      return std::unexpected(negative(COVARIANCE_TERMS[i].keyword,
                                      format_ccsds_round_trip(out[i], quantity.shift_to_message), "variance"));
    }
  }
  return out;
}

// One written keyword: its value text and the units written with it (none when empty). Both
// notations write the same fields in the same order from these lists.
struct Field {
  // The keyword and units are views, so they must refer to literals or to the constant tables in
  // this file. Only the value text is owned by the field.
  std::string_view keyword;
  std::string text;
  std::string_view units;
};

using Fields = std::vector<Field>;

// Cannot report a failure itself: a number that is not finite is noted in `numbers` under its
// keyword, and the caller must ask for that error before using the text.
void add_number(Fields& out, FiniteCheck& numbers, std::string_view keyword, double x, const Quantity& quantity) {
  out.push_back({keyword, numbers.round_trip(keyword, x, quantity.shift_to_message), quantity.message_units});
}

// As in the other optional helpers below, an empty value adds no field at all, since a keyword
// with empty text would not read back as absent.
void add_epoch(Fields& out, std::string_view keyword, const std::optional<ModifiedJulianDate>& epoch) {
  if (epoch) out.push_back({keyword, format_ccsds_epoch(*epoch, TimeSystem::UTC), {}});
}

void add_text(Fields& out, std::string_view keyword, const std::optional<std::string>& text) {
  if (text) out.push_back({keyword, *text, {}});
}

void add_flag(Fields& out, std::string_view keyword, std::optional<bool> flag) {
  if (flag) out.push_back({keyword, *flag ? "YES" : "NO", {}});
}

void add_count(Fields& out, std::string_view keyword, std::optional<std::uint32_t> count) {
  if (count) out.push_back({keyword, std::to_string(*count), {}});
}

void add_optional(Fields& out, FiniteCheck& numbers, std::string_view keyword, std::optional<double> x,
                  const Quantity& quantity) {
  if (x) add_number(out, numbers, keyword, *x, quantity);
}

// The relative metadata after TCA and its comments, in the message's order.
Fields relative_fields(const CDMRelativeMetadata& rel, FiniteCheck& numbers) {
  Fields out;
  add_number(out, numbers, "MISS_DISTANCE", rel.miss_distance, RELATIVE_DISTANCE);
  add_optional(out, numbers, "RELATIVE_SPEED", rel.relative_speed, RELATIVE_SPEED);
  // The position and velocity components must stay next to each other in this list. The XML form
  // appends each one to the last element it opened, so a field placed between them would take that
  // element's place.
  if (rel.relative_position) {
    add_number(out, numbers, "RELATIVE_POSITION_R", (*rel.relative_position)[0], RELATIVE_DISTANCE);
    add_number(out, numbers, "RELATIVE_POSITION_T", (*rel.relative_position)[1], RELATIVE_DISTANCE);
    add_number(out, numbers, "RELATIVE_POSITION_N", (*rel.relative_position)[2], RELATIVE_DISTANCE);
  }
  if (rel.relative_velocity) {
    add_number(out, numbers, "RELATIVE_VELOCITY_R", (*rel.relative_velocity)[0], RELATIVE_SPEED);
    add_number(out, numbers, "RELATIVE_VELOCITY_T", (*rel.relative_velocity)[1], RELATIVE_SPEED);
    add_number(out, numbers, "RELATIVE_VELOCITY_N", (*rel.relative_velocity)[2], RELATIVE_SPEED);
  }
  add_epoch(out, "START_SCREEN_PERIOD", rel.start_screen_period);
  add_epoch(out, "STOP_SCREEN_PERIOD", rel.stop_screen_period);
  add_text(out, "SCREEN_VOLUME_FRAME", rel.screen_volume_frame);
  add_text(out, "SCREEN_VOLUME_SHAPE", rel.screen_volume_shape);
  add_optional(out, numbers, "SCREEN_VOLUME_X", rel.screen_volume_x, RELATIVE_DISTANCE);
  add_optional(out, numbers, "SCREEN_VOLUME_Y", rel.screen_volume_y, RELATIVE_DISTANCE);
  add_optional(out, numbers, "SCREEN_VOLUME_Z", rel.screen_volume_z, RELATIVE_DISTANCE);
  add_epoch(out, "SCREEN_ENTRY_TIME", rel.screen_entry_time);
  add_epoch(out, "SCREEN_EXIT_TIME", rel.screen_exit_time);
  add_optional(out, numbers, "COLLISION_PROBABILITY", rel.collision_probability, PLAIN);
  add_text(out, "COLLISION_PROBABILITY_METHOD", rel.collision_probability_method);
  return out;
}

// What the reader refuses is not written either: a negative distance or speed, a probability
// outside [0, 1].
std::expected<void, CcsdsError> check_relative(const CDMRelativeMetadata& rel) {
  // Absent values pass. The error text is in message units, so a miss distance of -0.5 km is
  // quoted as -500.
  const auto check = [](std::string_view keyword, std::optional<double> x, const Quantity& quantity) {
    return x && *x < 0.0
               ? std::optional(negative(keyword, format_ccsds_round_trip(*x, quantity.shift_to_message), "value"))
               : std::nullopt;
  };
  if (auto e = check("MISS_DISTANCE", rel.miss_distance, RELATIVE_DISTANCE)) return std::unexpected(*e);
  if (auto e = check("RELATIVE_SPEED", rel.relative_speed, RELATIVE_SPEED)) return std::unexpected(*e);
  // Values that are not finite are left for the FiniteCheck to name when the number is formatted.
  // NaN fails both comparisons and would otherwise be reported here as out of range.
  if (const auto p = rel.collision_probability; p && std::isfinite(*p) && !(*p >= 0.0 && *p <= 1.0))
    return std::unexpected(probability_out_of_range(format_ccsds_round_trip(*p)));
  return {};
}

// The metadata after OBJECT, in the message's order.
std::expected<Fields, CcsdsError> metadata_fields(const CDMObjectData& object) {
  Fields out;
  out.push_back({"OBJECT_DESIGNATOR", object.object_designator, {}});
  out.push_back({"CATALOG_NAME", object.catalog_name, {}});
  out.push_back({"OBJECT_NAME", object.object_name, {}});
  out.push_back({"INTERNATIONAL_DESIGNATOR", object.international_designator, {}});
  add_text(out, "OBJECT_TYPE", object.object_type);
  add_text(out, "OPERATOR_ORGANIZATION", object.operator_organization);
  out.push_back({"EPHEMERIS_NAME", object.ephemeris_name, {}});
  out.push_back({"COVARIANCE_METHOD", std::string(enum_text(object.covariance_method)), {}});
  out.push_back({"MANEUVERABLE", std::string(enum_text(object.maneuverable)), {}});
  // The one step here that can fail: a frame without a CCSDS name cannot be written, and the whole
  // object is refused.
  NV_CDM_TRY(frame, reference_frame_ccsds_name(object.reference_frame));
  out.push_back({"REF_FRAME", std::string(frame), {}});
  add_text(out, "GRAVITY_MODEL", object.gravity_model);
  add_text(out, "ATMOSPHERIC_MODEL", object.atmospheric_model);
  add_text(out, "N_BODY_PERTURBATIONS", object.n_body_perturbations);
  add_flag(out, "SOLAR_RAD_PRESSURE", object.solar_rad_pressure);
  add_flag(out, "EARTH_TIDES", object.earth_tides);
  add_flag(out, "INTRACK_THRUST", object.intrack_thrust);
  return out;
}

// An empty list means no lines in keyword-value form and no group element in XML. A parameter
// block whose members are all empty gives the same result, so it reads back as absent.
Fields od_fields(const CDMObjectData& object, FiniteCheck& numbers) {
  Fields out;
  if (!object.od_parameters) return out;
  const CDMODParameters& od = *object.od_parameters;
  add_epoch(out, "TIME_LASTOB_START", od.time_lastob_start);
  add_epoch(out, "TIME_LASTOB_END", od.time_lastob_end);
  add_optional(out, numbers, "RECOMMENDED_OD_SPAN", od.recommended_od_span, OD_SPAN);
  add_optional(out, numbers, "ACTUAL_OD_SPAN", od.actual_od_span, OD_SPAN);
  add_count(out, "OBS_AVAILABLE", od.obs_available);
  add_count(out, "OBS_USED", od.obs_used);
  add_count(out, "TRACKS_AVAILABLE", od.tracks_available);
  add_count(out, "TRACKS_USED", od.tracks_used);
  add_optional(out, numbers, "RESIDUALS_ACCEPTED", od.residuals_accepted, RESIDUALS);
  add_optional(out, numbers, "WEIGHTED_RMS", od.weighted_rms, PLAIN);
  return out;
}

Fields additional_fields(const CDMObjectData& object, FiniteCheck& numbers) {
  Fields out;
  if (!object.additional_parameters) return out;
  const CDMAdditionalParameters& extra = *object.additional_parameters;
  // The quantity is a temporary that lives until the call returns. That is enough, because the
  // field keeps only a view of the units literal.
  add_optional(out, numbers, "AREA_PC", extra.area_pc, {"m**2", 0, AREA});
  add_optional(out, numbers, "CD_AREA_OVER_MASS", extra.cd_area_over_mass, {"m**2/kg", 0, AREA_PER_MASS});
  add_optional(out, numbers, "CR_AREA_OVER_MASS", extra.cr_area_over_mass, {"m**2/kg", 0, AREA_PER_MASS});
  add_optional(out, numbers, "THRUST_ACCELERATION", extra.thrust_acceleration, {"m/s**2", 0, ACCELERATION});
  add_optional(out, numbers, "SEDR", extra.sedr, {"W/kg", 0, POWER_PER_MASS});
  return out;
}

Fields state_fields(const CDMObjectData& object, FiniteCheck& numbers) {
  const CartesianVector& r = object.state.position;
  // The reader requires all three velocity components. A state without velocity becomes NaN here
  // so that the finite-number check refuses the message at X_DOT, with no separate error path
  // needed.
  const CartesianVector v = object.state.velocity.value_or(CartesianVector{NAN, NAN, NAN});
  Fields out;
  add_number(out, numbers, "X", r.x, POSITION);
  add_number(out, numbers, "Y", r.y, POSITION);
  add_number(out, numbers, "Z", r.z, POSITION);
  add_number(out, numbers, "X_DOT", v.x, VELOCITY);
  add_number(out, numbers, "Y_DOT", v.y, VELOCITY);
  add_number(out, numbers, "Z_DOT", v.z, VELOCITY);
  return out;
}

std::expected<Fields, CcsdsError> covariance_fields(const CDMObjectData& object, FiniteCheck& numbers) {
  // The size and sign checks run before any term is formatted, so a matrix that is refused adds
  // nothing to `numbers`.
  NV_CDM_TRY(terms, covariance_terms(object.covariance));
  Fields out;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    const std::string_view keyword = COVARIANCE_TERMS[i].keyword;
    add_number(out, numbers, keyword, terms[i], covariance_quantity(keyword));
  }
  return out;
}

void write_fields_kvn(KvnWriter& writer, const Fields& fields) {
  for (const Field& field : fields) writer.text_with_units(field.keyword, field.text, field.units);
}

// Writes one object in the block order of the message. A returned error leaves the writer partly
// filled, and the caller has to drop it. Number faults are not returned from here; they gather in
// the writer's own FiniteCheck.
std::expected<void, CcsdsError> write_cdm_object_kvn(KvnWriter& writer, std::string_view label,
                                                     const CDMObjectData& object) {
  writer.text("OBJECT", label);
  for (const std::string& comment : object.comments) writer.comment(comment);
  NV_CDM_TRY(metadata, metadata_fields(object));
  write_fields_kvn(writer, metadata);
  write_fields_kvn(writer, od_fields(object, writer.numbers()));
  write_fields_kvn(writer, additional_fields(object, writer.numbers()));
  write_fields_kvn(writer, state_fields(object, writer.numbers()));
  NV_CDM_TRY(covariance, covariance_fields(object, writer.numbers()));
  write_fields_kvn(writer, covariance);
  return {};
}

XmlElement element(std::string name) { return XmlElement{std::move(name), {}, {}, {}}; }

void append_leaves(XmlElement& parent, const Fields& fields) {
  for (const Field& field : fields) {
    // Empty units become an absent optional, so a plain number or a text is written without a
    // units attribute.
    std::optional<std::string> units;
    if (!field.units.empty()) units = std::string(field.units);
    parent.children.push_back(XmlElement::leaf(std::string(field.keyword), field.text, std::move(units)));
  }
}

// A group element holding `fields`, added only when there are any.
void append_group(XmlElement& parent, std::string name, const Fields& fields) {
  if (fields.empty()) return;
  XmlElement group = element(std::move(name));
  append_leaves(group, fields);
  parent.children.push_back(std::move(group));
}

// Comments come before OBJECT here, while the keyword-value form puts them after it. `from_xml`
// moves OBJECT back to the front, so both forms read into the same record.
std::expected<XmlElement, CcsdsError> write_cdm_segment_xml(std::string_view label, const CDMObjectData& object,
                                                            FiniteCheck& numbers) {
  XmlElement metadata = element("metadata");
  for (const std::string& comment : object.comments) metadata.children.push_back(XmlElement::leaf("COMMENT", comment));
  metadata.children.push_back(XmlElement::leaf("OBJECT", std::string(label)));
  NV_CDM_TRY(metadata_list, metadata_fields(object));
  append_leaves(metadata, metadata_list);
  XmlElement data = element("data");
  append_group(data, "odParameters", od_fields(object, numbers));
  append_group(data, "additionalParameters", additional_fields(object, numbers));
  // The state and covariance lists are never empty, so these two groups are always present, unlike
  // the two before them.
  append_group(data, "stateVector", state_fields(object, numbers));
  NV_CDM_TRY(covariance, covariance_fields(object, numbers));
  append_group(data, "covarianceMatrix", covariance);
  XmlElement segment = element("segment");
  segment.children.push_back(std::move(metadata));
  segment.children.push_back(std::move(data));
  return segment;
}

}  // namespace

// Six by six is the smallest size the writers accept, and zero variances pass their sign check, so
// an object with no known covariance can still be written.
CovarianceMatrix zero_rtn_covariance() {
  return *CovarianceMatrix::try_new(Eigen::MatrixXd::Zero(6, 6), CovarianceType::relative());
}

// Case and surrounding space do not matter, so " Yes " and "n/a" are accepted, but "NA" is not.
// The error quotes the text as given.
std::expected<CDMManeuverable, CcsdsError> parse_cdm_maneuverable(std::string_view text) {
  const std::string token = normalized_token(text);
  if (token == "YES") return CDMManeuverable::Yes;
  if (token == "NO") return CDMManeuverable::No;
  if (token == "N/A") return CDMManeuverable::NotApplicable;
  return std::unexpected(CcsdsError::InvalidValue{std::string(text), "MANEUVERABLE", "expected YES, NO, or N/A"});
}

std::expected<CDMCovarianceMethod, CcsdsError> parse_cdm_covariance_method(std::string_view text) {
  const std::string token = normalized_token(text);
  if (token == "CALCULATED") return CDMCovarianceMethod::Calculated;
  if (token == "DEFAULT") return CDMCovarianceMethod::Default;
  return std::unexpected(
      CcsdsError::InvalidValue{std::string(text), "COVARIANCE_METHOD", "expected CALCULATED or DEFAULT"});
}

// Fills some of the fields the message requires with neutral texts, so a caller that knows only a
// state and a covariance can replace what it knows better.
CDMObjectData CDMObjectData::from_state(CartesianState state, CovarianceMatrix rtn_covariance) {
  CDMObjectData object;
  object.object_designator = "0";
  object.catalog_name = "SATCAT";
  object.ephemeris_name = "NONE";
  object.covariance_method = CDMCovarianceMethod::Calculated;
  object.maneuverable = CDMManeuverable::NotApplicable;
  // Must come before the next line, which moves `state` away.
  object.reference_frame = state.reference_frame;
  object.state = std::move(state);
  object.covariance = std::move(rtn_covariance);
  return object;
}

std::expected<CDM, CcsdsError> CDM::from_kvn(std::string_view text) {
  NV_CDM_TRY(lexed, lex_kvn(text));
  return from_kvn_lines(lexed.lines);
}

// Only checks the structure it needs for walking the tree. Missing fields, units and values are
// judged by the line reader, so both notations give the same errors for the same content.
std::expected<CDM, CcsdsError> CDM::from_xml(std::string_view text) {
  NV_CDM_TRY(root, parse_xml_document(text));
  std::vector<KvnLine> lines;
  const auto version = root.attribute("version");
  if (!version) return std::unexpected(xml_structure("<cdm> missing version attribute"));
  // The version is an attribute in XML but the first line in keyword-value form; as a line it goes
  // through the same version check.
  lines.push_back(KvnLine::key_value("CCSDS_CDM_VERS", *version, std::nullopt, 0));
  const XmlElement* header = root.child("header");
  if (header == nullptr) return std::unexpected(xml_structure("CDM missing <header>"));
  append_children(lines, header);
  const XmlElement* body = root.child("body");
  if (body == nullptr) return std::unexpected(xml_structure("CDM missing <body>"));
  const XmlElement* relative = body->child("relativeMetadataData");
  if (relative == nullptr) return std::unexpected(xml_structure("CDM missing <relativeMetadataData>"));
  // The line reader gives a comment to the block of the TCA or OBJECT line before it, while the
  // XML form puts a block's comments first inside its element: those lines lead here, so the
  // comments stay with their block.
  auto append_led_by = [&lines](const XmlElement& parent, std::string_view leader) {
    // When the leader is absent nothing is added for it, and the line reader then reports the
    // missing TCA or OBJECT.
    if (const XmlElement* lead = parent.child(leader)) lines.push_back(lead->as_kvn_line());
    for (const XmlElement& child : parent.children) {
      // The leader has already been placed. Children COMMENT, TCA, MISS_DISTANCE come out as TCA,
      // COMMENT, MISS_DISTANCE.
      if (child.name == leader) continue;
      // The relative vector has an element of its own in XML but no such level in keyword-value
      // form, so its children are lifted to the level of their neighbours.
      if (child.name == "relativeStateVector")
        append_children(lines, &child);
      else
        lines.push_back(child.as_kvn_line());
    }
  };
  append_led_by(*relative, "TCA");
  // The number of segments is not checked here. Each one adds its OBJECT line, and the line reader
  // insists on exactly two of those.
  for (const XmlElement& segment : body->children) {
    if (segment.name != "segment") continue;
    const XmlElement* metadata = segment.child("metadata");
    if (metadata == nullptr) return std::unexpected(xml_structure("CDM segment missing <metadata>"));
    append_led_by(*metadata, "OBJECT");
    if (const XmlElement* data = segment.child("data")) {
      append_children(lines, data->child("odParameters"));
      append_children(lines, data->child("additionalParameters"));
      append_children(lines, data->child("stateVector"));
      append_children(lines, data->child("covarianceMatrix"));
    }
  }
  return from_kvn_lines(lines);
}

std::expected<CDM, CcsdsError> CDM::from_str_any(std::string_view text) {
  return choose_notation(text) == OEMFormat::XML ? from_xml(text) : from_kvn(text);
}

std::expected<CDM, CcsdsError> CDM::from_file(const std::string& path) {
  // Only the text is passed on, so the notation is chosen from the content and the file's name or
  // extension plays no part.
  NV_CDM_TRY(text, read_message_file(path));
  return from_str_any(text);
}

// The common end of both readers. Everything before the first OBJECT line is header and relative
// metadata, read as one block; the rest is split at the second OBJECT line. With OBJECT at indexes
// 20 and 60 of 100 lines, the parts are 0 to 19, 20 to 59 and 60 to 99.
std::expected<CDM, CcsdsError> CDM::from_kvn_lines(std::span<const KvnLine> lines) {
  std::vector<std::size_t> objects;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].is_key_value() && lines[i].keyword == "OBJECT") objects.push_back(i);
  if (objects.size() != 2)
    return std::unexpected(CcsdsError::MissingField{"OBJECT", "cdm (expected exactly two OBJECT blocks)"});
  const auto header_lines = lines.first(objects[0]);
  auto object1_lines = lines.subspan(objects[0], objects[1] - objects[0]);
  auto object2_lines = lines.subspan(objects[1]);
  // Each block names its object; a message may list OBJECT2's block first.
  const std::string first_label = normalized_token(lines[objects[0]].text);
  const std::string second_label = normalized_token(lines[objects[1]].text);
  // Swapping the line ranges, and not the finished objects, means `object1` is filled from the
  // OBJECT1 block whichever comes first.
  if (first_label == "OBJECT2" && second_label == "OBJECT1") {
    std::swap(object1_lines, object2_lines);
  } else if (first_label != "OBJECT1" || second_label != "OBJECT2") {
    // Blames the second label when the first is valid, and the first otherwise. OBJECT1 twice
    // points at the second line, while "A" followed by OBJECT1 points at the first.
    const KvnLine& wrong = lines[objects[first_label == "OBJECT1" || first_label == "OBJECT2" ? 1 : 0]];
    return std::unexpected(CcsdsError::InvalidValue{std::string(wrong.text), "OBJECT",
                                                    "expected one OBJECT1 block and one OBJECT2 block"});
  }

  CDM cdm;
  // Comments carry no block name, so their place decides: those before the TCA line belong to the
  // header, later ones to the relative metadata.
  bool after_tca = false;
  for (const KvnLine& line : header_lines) {
    if (line.is_key_value() && line.keyword == "TCA") after_tca = true;
    if (line.is_comment()) (after_tca ? cdm.relative_metadata.comments : cdm.header.comments).emplace_back(line.text);
  }
  NV_CDM_TRY(block, KvnBlock::from_lines(header_lines));
  NV_CDM_TRY(version, block.required_text("CCSDS_CDM_VERS", HEADER_BLOCK));
  // Tested before the other fields are read, so a message of another version is refused as such
  // and not for a field it may lack. The comparison is on text, so "1" is refused as well.
  if (version != "1.0") return std::unexpected(CcsdsError::UnsupportedVersion{"CDM", version});
  cdm.header.message_version = std::move(version);
  NV_CDM_TRY(created, required_epoch(block, "CREATION_DATE", HEADER_BLOCK));
  cdm.header.creation_date = created;
  NV_CDM_TRY(originator, block.required_text("ORIGINATOR", HEADER_BLOCK));
  cdm.header.originator = std::move(originator);
  cdm.header.message_for = block.optional_text("MESSAGE_FOR");
  NV_CDM_TRY(message_id, block.required_text("MESSAGE_ID", HEADER_BLOCK));
  cdm.header.message_id = std::move(message_id);

  CDMRelativeMetadata& rel = cdm.relative_metadata;
  NV_CDM_TRY(tca, required_epoch(block, "TCA", RELATIVE_BLOCK));
  rel.tca = tca;
  NV_CDM_TRY(miss, optional_magnitude(block, "MISS_DISTANCE", RELATIVE_DISTANCE));
  // `optional_magnitude` gives the sign check but lets absence pass, so the requirement is
  // enforced here.
  if (!miss) return std::unexpected(CcsdsError::MissingField{"MISS_DISTANCE", std::string(RELATIVE_BLOCK)});
  rel.miss_distance = *miss;
  NV_CDM_TRY(speed, optional_magnitude(block, "RELATIVE_SPEED", RELATIVE_SPEED));
  rel.relative_speed = speed;
  NV_CDM_TRY(position, optional_rtn_vector(block, {"RELATIVE_POSITION_R", "RELATIVE_POSITION_T", "RELATIVE_POSITION_N"},
                                           RELATIVE_DISTANCE));
  NV_CDM_TRY(velocity, optional_rtn_vector(block, {"RELATIVE_VELOCITY_R", "RELATIVE_VELOCITY_T", "RELATIVE_VELOCITY_N"},
                                           RELATIVE_SPEED));
  rel.relative_position = position;
  rel.relative_velocity = velocity;
  NV_CDM_TRY(start_screen, optional_epoch(block, "START_SCREEN_PERIOD"));
  NV_CDM_TRY(stop_screen, optional_epoch(block, "STOP_SCREEN_PERIOD"));
  rel.start_screen_period = start_screen;
  rel.stop_screen_period = stop_screen;
  rel.screen_volume_frame = block.optional_text("SCREEN_VOLUME_FRAME");
  rel.screen_volume_shape = block.optional_text("SCREEN_VOLUME_SHAPE");
  NV_CDM_TRY(vx, optional_quantity(block, "SCREEN_VOLUME_X", RELATIVE_DISTANCE));
  NV_CDM_TRY(vy, optional_quantity(block, "SCREEN_VOLUME_Y", RELATIVE_DISTANCE));
  NV_CDM_TRY(vz, optional_quantity(block, "SCREEN_VOLUME_Z", RELATIVE_DISTANCE));
  rel.screen_volume_x = vx;
  rel.screen_volume_y = vy;
  rel.screen_volume_z = vz;
  NV_CDM_TRY(entry, optional_epoch(block, "SCREEN_ENTRY_TIME"));
  NV_CDM_TRY(exit, optional_epoch(block, "SCREEN_EXIT_TIME"));
  rel.screen_entry_time = entry;
  rel.screen_exit_time = exit;
  NV_CDM_TRY(probability, optional_quantity(block, "COLLISION_PROBABILITY", PLAIN));
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (probability && !(*probability >= 0.0 && *probability <= 1.0))
    return std::unexpected(probability_out_of_range(block.find("COLLISION_PROBABILITY")->value));
  rel.collision_probability = probability;
  rel.collision_probability_method = block.optional_text("COLLISION_PROBABILITY_METHOD");

  // OBJECT1 is read first even when its block comes second in the message, so its errors win when
  // both objects are faulty.
  NV_CDM_TRY(object1, read_cdm_object(object1_lines, tca));
  NV_CDM_TRY(object2, read_cdm_object(object2_lines, tca));
  cdm.object1 = std::move(object1);
  cdm.object2 = std::move(object2);
  return cdm;
}

std::expected<std::string, CcsdsError> CDM::to_kvn() const {
  // Values the reader would refuse stop the work before anything is written.
  if (auto checked = check_relative(relative_metadata); !checked) return std::unexpected(checked.error());
  KvnWriter writer;
  writer.text("CCSDS_CDM_VERS", header.message_version);
  for (const std::string& comment : header.comments) writer.comment(comment);
  writer.text("CREATION_DATE", format_ccsds_epoch(header.creation_date, TimeSystem::UTC));
  writer.text("ORIGINATOR", header.originator);
  if (header.message_for) writer.text("MESSAGE_FOR", *header.message_for);
  writer.text("MESSAGE_ID", header.message_id);
  const CDMRelativeMetadata& rel = relative_metadata;
  // TCA has to precede these comments. The reader assigns a comment to the relative metadata only
  // after it has seen TCA, so the other order would move them into the header on the way back.
  writer.text("TCA", format_ccsds_epoch(rel.tca, TimeSystem::UTC));
  for (const std::string& comment : rel.comments) writer.comment(comment);
  write_fields_kvn(writer, relative_fields(rel, writer.numbers()));
  if (auto written = write_cdm_object_kvn(writer, "OBJECT1", object1); !written)
    return std::unexpected(written.error());
  if (auto written = write_cdm_object_kvn(writer, "OBJECT2", object2); !written)
    return std::unexpected(written.error());
  // Number faults noted by the writer have not been looked at until now, so this is where they can
  // end the call with an error instead of text.
  return std::move(writer).finish();
}

XmlElement build_cdm_relative_metadata_xml(const CDMRelativeMetadata& rel, FiniteCheck& numbers) {
  XmlElement out = element("relativeMetadataData");
  out.children.push_back(XmlElement::leaf("TCA", format_ccsds_epoch(rel.tca, TimeSystem::UTC)));
  for (const std::string& comment : rel.comments) out.children.push_back(XmlElement::leaf("COMMENT", comment));
  // The six RTN components sit in their own element, where the first of them stands.
  bool vector_placed = false;
  for (const Field& field : relative_fields(rel, numbers)) {
    // The field list is flat, so the vector's members are recognised by their keyword prefix.
    if (field.keyword.starts_with("RELATIVE_POSITION_") || field.keyword.starts_with("RELATIVE_VELOCITY_")) {
      // The element is opened by whichever component comes first, so a record with only a velocity
      // still gets it, starting at RELATIVE_VELOCITY_R. With neither vector the element is not
      // written.
      if (!vector_placed) {
        out.children.push_back(element("relativeStateVector"));
        vector_placed = true;
      }
      append_leaves(out.children.back(), {field});
      continue;
    }
    append_leaves(out, {field});
  }
  return out;
}

std::expected<std::string, CcsdsError> CDM::to_xml() const {
  if (auto checked = check_relative(relative_metadata); !checked) return std::unexpected(checked.error());
  // One check is shared by the relative metadata and both segments, so a single test at the end
  // covers each number in the message.
  FiniteCheck numbers;
  XmlElement root = element("cdm");
  root.attributes = {{"id", "CCSDS_CDM_VERS"}, {"version", header.message_version}};
  XmlElement head = element("header");
  for (const std::string& comment : header.comments) head.children.push_back(XmlElement::leaf("COMMENT", comment));
  head.children.push_back(XmlElement::leaf("CREATION_DATE", format_ccsds_epoch(header.creation_date, TimeSystem::UTC)));
  head.children.push_back(XmlElement::leaf("ORIGINATOR", header.originator));
  if (header.message_for) head.children.push_back(XmlElement::leaf("MESSAGE_FOR", *header.message_for));
  head.children.push_back(XmlElement::leaf("MESSAGE_ID", header.message_id));
  XmlElement body = element("body");
  body.children.push_back(build_cdm_relative_metadata_xml(relative_metadata, numbers));
  NV_CDM_TRY(segment1, write_cdm_segment_xml("OBJECT1", object1, numbers));
  NV_CDM_TRY(segment2, write_cdm_segment_xml("OBJECT2", object2, numbers));
  body.children.push_back(std::move(segment1));
  body.children.push_back(std::move(segment2));
  root.children.push_back(std::move(head));
  root.children.push_back(std::move(body));
  // Must follow the building of all parts and precede the output; without it, text for a number
  // that is not finite would be written into the document.
  if (numbers.error()) return std::unexpected(*numbers.error());
  return write_xml_document(root);
}

// Builds a message from two states that the caller supplies as holding at `tca`; nothing is
// propagated here. Both states must share a frame and have velocities, and the covariances may be
// of any type that converts to the relative one.
std::expected<CDM, CcsdsError> CDM::from_conjunction(CDMHeader header, const ModifiedJulianDate& tca,
                                                     const CartesianState& state1, const CartesianState& state2,
                                                     const CovarianceMatrix& covariance1,
                                                     const CovarianceMatrix& covariance2,
                                                     std::optional<double> collision_probability) {
  auto transform = [](std::string message) { return CcsdsError::FrameTransform{std::move(message)}; };
  // The message carries a probability; anything else could not be written or read back.
  if (collision_probability && !(*collision_probability >= 0.0 && *collision_probability <= 1.0))
    return std::unexpected(probability_out_of_range(format_ccsds_round_trip(*collision_probability)));
  // The states are subtracted below, which has a meaning only when both are in one frame. After
  // this test, looking at state1's frame covers both.
  if (state1.reference_frame != state2.reference_frame)
    return std::unexpected(transform(fmt::format("conjunction states must share a frame; got {} and {}",
                                                 reference_frame_name(state1.reference_frame),
                                                 reference_frame_name(state2.reference_frame))));
  if (state1.reference_frame == ReferenceFrame::PEF || state1.reference_frame == ReferenceFrame::RIC)
    return std::unexpected(CcsdsError::UnsupportedFrame{std::string(reference_frame_name(state1.reference_frame))});
  if (!state1.velocity) return std::unexpected(transform("state1 has no velocity"));
  if (!state2.velocity) return std::unexpected(transform("state2 has no velocity"));
  // The axes are built from the first state alone, so the relative position and velocity are
  // expressed as seen from object 1.
  auto rotation = frames::ric_rotation_from_inertial(state1.position, state1.velocity);
  if (!rotation) return std::unexpected(transform(rotation.error().message()));
  // Unlike the relative vector, each covariance is turned into the axes of its own object, which
  // is how `read_cdm_object` and the writers treat them.
  auto rtn1 = covariance1.to_type(CovarianceType::relative(), state1);
  if (!rtn1) return std::unexpected(transform(rtn1.error().to_string()));
  auto rtn2 = covariance2.to_type(CovarianceType::relative(), state2);
  if (!rtn2) return std::unexpected(transform(rtn2.error().to_string()));
  // Object 2 minus object 1. If object 2 lies 0.3 km farther out along object 1's radial axis, the
  // rotated position is (0.3, 0, 0) and the miss distance 0.3 km, written as 300 m.
  const Eigen::Vector3d dr = (state2.position - state1.position).to_eigen();
  const Eigen::Vector3d dv = (*state2.velocity - *state1.velocity).to_eigen();
  const Eigen::Vector3d rr = *rotation * dr;
  const Eigen::Vector3d rv = *rotation * dv;

  CDM cdm;
  cdm.header = std::move(header);
  cdm.relative_metadata.tca = tca;
  // Taken from the unrotated differences. A rotation keeps lengths, so these agree with the
  // lengths of the stored vectors apart from rounding.
  cdm.relative_metadata.miss_distance = dr.norm();
  cdm.relative_metadata.relative_speed = dv.norm();
  cdm.relative_metadata.relative_position = RtnVector{rr.x(), rr.y(), rr.z()};
  cdm.relative_metadata.relative_velocity = RtnVector{rv.x(), rv.y(), rv.z()};
  cdm.relative_metadata.collision_probability = collision_probability;
  cdm.object1 = CDMObjectData::from_state(state1, std::move(*rtn1));
  cdm.object2 = CDMObjectData::from_state(state2, std::move(*rtn2));
  return cdm;
}

}  // namespace nv
