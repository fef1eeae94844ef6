#include "schemas/ccsds/cdm.hpp"

#include <deque>
#include <utility>

#include <fmt/format.h>

#include "core/parse.hpp"
#include "enums/enum_traits.hpp"
#include "frames/ric.hpp"
#include "schemas/ccsds/ndm.hpp"

namespace nv {

namespace {

constexpr std::string_view HEADER_BLOCK = "cdm header";
constexpr std::string_view RELATIVE_BLOCK = "cdm relative metadata";
constexpr std::string_view OBJECT_BLOCK = "cdm object";
constexpr std::string_view COVARIANCE_BLOCK = "cdm object covariance";
constexpr double KM_TO_M = 1000.0;
constexpr double KM2_TO_M2 = 1'000'000.0;

// The 21 lower-triangle terms in message order: (keyword, row, column), 0-based.
struct CovarianceTerm {
  std::string_view keyword;
  int row;
  int column;
};
constexpr std::array<CovarianceTerm, 21> COVARIANCE_TERMS = {{
    {"CR_R", 0, 0},       {"CT_R", 1, 0},    {"CT_T", 1, 1},    {"CN_R", 2, 0},       {"CN_T", 2, 1},
    {"CN_N", 2, 2},       {"CRDOT_R", 3, 0}, {"CRDOT_T", 3, 1}, {"CRDOT_N", 3, 2},    {"CRDOT_RDOT", 3, 3},
    {"CTDOT_R", 4, 0},    {"CTDOT_T", 4, 1}, {"CTDOT_N", 4, 2}, {"CTDOT_RDOT", 4, 3}, {"CTDOT_TDOT", 4, 4},
    {"CNDOT_R", 5, 0},    {"CNDOT_T", 5, 1}, {"CNDOT_N", 5, 2}, {"CNDOT_RDOT", 5, 3}, {"CNDOT_TDOT", 5, 4},
    {"CNDOT_NDOT", 5, 5},
}};

#define NV_CDM_TRY(var, expr)                                                 \
  auto var##_result = (expr);                                                 \
  if (!var##_result) return std::unexpected(std::move(var##_result).error()); \
  auto var = std::move(*var##_result)

std::string normalized_token(std::string_view text) {
  std::string out(trim_unicode(text));
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

CcsdsError xml_structure(std::string message) { return CcsdsError::XmlSyntax{0, std::move(message)}; }

std::expected<std::optional<bool>, CcsdsError> read_yes_no(const KvnBlock& block, std::string_view keyword) {
  const KvnBlock::Entry* entry = block.find(keyword);
  if (entry == nullptr) return std::nullopt;
  std::string token = normalized_token(entry->value);
  if (token == "YES") return true;
  if (token == "NO") return false;
  return std::unexpected(
      CcsdsError::InvalidValue{std::string(entry->value), std::string(keyword), "expected YES or NO"});
}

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

std::expected<std::optional<double>, CcsdsError> optional_metres_as_km(const KvnBlock& block,
                                                                       std::string_view keyword) {
  NV_CDM_TRY(value, block.optional_number(keyword));
  if (!value) return std::nullopt;
  return *value / KM_TO_M;
}

std::expected<std::optional<RtnVector>, CcsdsError> optional_rtn_vector(const KvnBlock& block,
                                                                        std::array<std::string_view, 3> keywords) {
  RtnVector out{};
  bool complete = true;
  for (std::size_t i = 0; i < 3; ++i) {
    NV_CDM_TRY(value, block.optional_number(keywords[i]));
    if (value)
      out[i] = *value / KM_TO_M;
    else
      complete = false;
  }
  if (!complete) return std::nullopt;
  return out;
}

std::expected<std::optional<CDMODParameters>, CcsdsError> read_od_parameters(const KvnBlock& block) {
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
  NV_CDM_TRY(recommended, block.optional_number("RECOMMENDED_OD_SPAN"));
  NV_CDM_TRY(actual, block.optional_number("ACTUAL_OD_SPAN"));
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
  NV_CDM_TRY(residuals, block.optional_number("RESIDUALS_ACCEPTED"));
  NV_CDM_TRY(rms, block.optional_number("WEIGHTED_RMS"));
  od.residuals_accepted = residuals;
  od.weighted_rms = rms;
  return od;
}

std::expected<std::optional<CDMAdditionalParameters>, CcsdsError> read_additional_parameters(const KvnBlock& block) {
  CDMAdditionalParameters extra;
  const std::pair<std::string_view, std::optional<double>*> fields[] = {
      {"AREA_PC", &extra.area_pc},
      {"CD_AREA_OVER_MASS", &extra.cd_area_over_mass},
      {"CR_AREA_OVER_MASS", &extra.cr_area_over_mass},
      {"THRUST_ACCELERATION", &extra.thrust_acceleration},
      {"SEDR", &extra.sedr}};
  bool any = false;
  for (const auto& [key, slot] : fields) any = any || block.contains(key);
  if (!any) return std::nullopt;
  for (const auto& [key, slot] : fields) {
    NV_CDM_TRY(value, block.optional_number(key));
    *slot = value;
  }
  return extra;
}

std::expected<CDMObjectData, CcsdsError> read_cdm_object(std::span<const KvnLine> lines,
                                                         const ModifiedJulianDate& tca) {
  CDMObjectData object;
  for (const KvnLine& line : lines)
    if (line.is_comment()) object.comments.emplace_back(line.text);
  NV_CDM_TRY(block, KvnBlock::from_lines(lines));
  NV_CDM_TRY(frame_text, block.required_text("REF_FRAME", OBJECT_BLOCK));
  NV_CDM_TRY(frame, parse_reference_frame(frame_text));
  std::array<double, 6> state{};
  static constexpr std::string_view STATE_KEYS[] = {"X", "Y", "Z", "X_DOT", "Y_DOT", "Z_DOT"};
  for (std::size_t i = 0; i < 6; ++i) {
    NV_CDM_TRY(value, block.required_number(STATE_KEYS[i], OBJECT_BLOCK));
    state[i] = value;
  }
  std::array<double, 21> terms{};
  for (std::size_t i = 0; i < COVARIANCE_TERMS.size(); ++i) {
    NV_CDM_TRY(value, block.required_number(COVARIANCE_TERMS[i].keyword, COVARIANCE_BLOCK));
    terms[i] = value / KM2_TO_M2;
  }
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
  object.reference_frame = frame;
  object.state = CartesianState{tca, CartesianVector{state[0], state[1], state[2]},
                                CartesianVector{state[3], state[4], state[5]}, std::nullopt, frame};
  object.covariance = std::move(covariance);
  return object;
}

void append_children(std::vector<KvnLine>& lines, const XmlElement* element) {
  if (element == nullptr) return;
  for (const XmlElement& child : element->children) lines.push_back(child.as_kvn_line());
}

// The 21 terms of the top-left 6x6 block, in message units.
std::expected<std::array<double, 21>, CcsdsError> covariance_terms(const CovarianceMatrix& covariance) {
  const auto& m = covariance.matrix();
  if (m.rows() < 6 || m.cols() < 6)
    return std::unexpected(
        CcsdsError::InconsistentCovariance{fmt::format("covariance must be at least 6x6, got {}", m.rows())});
  std::array<double, 21> out{};
  for (std::size_t i = 0; i < COVARIANCE_TERMS.size(); ++i)
    out[i] = m(COVARIANCE_TERMS[i].row, COVARIANCE_TERMS[i].column) * KM2_TO_M2;
  return out;
}

std::expected<std::string_view, CcsdsError> object_frame_name(const CDMObjectData& object) {
  return reference_frame_ccsds_name(object.reference_frame);
}

std::expected<void, CcsdsError> write_cdm_object_kvn(KvnWriter& writer, std::string_view label,
                                                     const CDMObjectData& object) {
  writer.text("OBJECT", label);
  for (const std::string& comment : object.comments) writer.comment(comment);
  writer.text("OBJECT_DESIGNATOR", object.object_designator);
  writer.text("CATALOG_NAME", object.catalog_name);
  writer.text("OBJECT_NAME", object.object_name);
  writer.text("INTERNATIONAL_DESIGNATOR", object.international_designator);
  if (object.object_type) writer.text("OBJECT_TYPE", *object.object_type);
  if (object.operator_organization) writer.text("OPERATOR_ORGANIZATION", *object.operator_organization);
  writer.text("EPHEMERIS_NAME", object.ephemeris_name);
  writer.text("COVARIANCE_METHOD", enum_text(object.covariance_method));
  writer.text("MANEUVERABLE", enum_text(object.maneuverable));
  NV_CDM_TRY(frame, object_frame_name(object));
  writer.text("REF_FRAME", frame);
  const CartesianVector& r = object.state.position;
  const CartesianVector v = object.state.velocity.value_or(CartesianVector{NAN, NAN, NAN});
  writer.number_with_units("X", r.x, "km");
  writer.number_with_units("Y", r.y, "km");
  writer.number_with_units("Z", r.z, "km");
  writer.number_with_units("X_DOT", v.x, "km/s");
  writer.number_with_units("Y_DOT", v.y, "km/s");
  writer.number_with_units("Z_DOT", v.z, "km/s");
  NV_CDM_TRY(terms, covariance_terms(object.covariance));
  for (std::size_t i = 0; i < terms.size(); ++i) writer.number(COVARIANCE_TERMS[i].keyword, terms[i]);
  return {};
}

XmlElement element(std::string name) { return XmlElement{std::move(name), {}, {}, {}}; }

std::expected<XmlElement, CcsdsError> write_cdm_segment_xml(std::string_view label, const CDMObjectData& object,
                                                            FiniteCheck& numbers) {
  XmlElement metadata = element("metadata");
  auto leaf = [&](XmlElement& parent, std::string_view name, std::string text) {
    parent.children.push_back(XmlElement::leaf(std::string(name), std::move(text)));
  };
  for (const std::string& comment : object.comments) leaf(metadata, "COMMENT", comment);
  leaf(metadata, "OBJECT", std::string(label));
  leaf(metadata, "OBJECT_DESIGNATOR", object.object_designator);
  leaf(metadata, "CATALOG_NAME", object.catalog_name);
  leaf(metadata, "OBJECT_NAME", object.object_name);
  leaf(metadata, "INTERNATIONAL_DESIGNATOR", object.international_designator);
  if (object.object_type) leaf(metadata, "OBJECT_TYPE", *object.object_type);
  if (object.operator_organization) leaf(metadata, "OPERATOR_ORGANIZATION", *object.operator_organization);
  leaf(metadata, "EPHEMERIS_NAME", object.ephemeris_name);
  leaf(metadata, "COVARIANCE_METHOD", std::string(enum_text(object.covariance_method)));
  leaf(metadata, "MANEUVERABLE", std::string(enum_text(object.maneuverable)));
  NV_CDM_TRY(frame, object_frame_name(object));
  leaf(metadata, "REF_FRAME", std::string(frame));

  XmlElement state = element("stateVector");
  const CartesianVector& r = object.state.position;
  const CartesianVector v = object.state.velocity.value_or(CartesianVector{NAN, NAN, NAN});
  const std::pair<std::string_view, double> positions[] = {{"X", r.x}, {"Y", r.y}, {"Z", r.z}};
  const std::pair<std::string_view, double> velocities[] = {{"X_DOT", v.x}, {"Y_DOT", v.y}, {"Z_DOT", v.z}};
  for (const auto& [key, x] : positions)
    state.children.push_back(XmlElement::leaf(std::string(key), numbers.scientific(key, x), "km"));
  for (const auto& [key, x] : velocities)
    state.children.push_back(XmlElement::leaf(std::string(key), numbers.scientific(key, x), "km/s"));
  NV_CDM_TRY(terms, covariance_terms(object.covariance));
  XmlElement covariance = element("covarianceMatrix");
  for (std::size_t i = 0; i < terms.size(); ++i)
    leaf(covariance, COVARIANCE_TERMS[i].keyword, numbers.scientific(COVARIANCE_TERMS[i].keyword, terms[i]));
  XmlElement data = element("data");
  data.children.push_back(std::move(state));
  data.children.push_back(std::move(covariance));
  XmlElement segment = element("segment");
  segment.children.push_back(std::move(metadata));
  segment.children.push_back(std::move(data));
  return segment;
}

}  // namespace

CovarianceMatrix zero_rtn_covariance() {
  return *CovarianceMatrix::try_new(Eigen::MatrixXd::Zero(6, 6), CovarianceType::relative());
}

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

CDMObjectData CDMObjectData::from_state(CartesianState state, CovarianceMatrix rtn_covariance) {
  CDMObjectData object;
  object.object_designator = "0";
  object.catalog_name = "SATCAT";
  object.ephemeris_name = "NONE";
  object.covariance_method = CDMCovarianceMethod::Calculated;
  object.maneuverable = CDMManeuverable::NotApplicable;
  object.reference_frame = state.reference_frame;
  object.state = std::move(state);
  object.covariance = std::move(rtn_covariance);
  return object;
}

std::expected<CDM, CcsdsError> CDM::from_kvn(std::string_view text) {
  NV_CDM_TRY(lexed, lex_kvn(text));
  return from_kvn_lines(lexed.lines);
}

std::expected<CDM, CcsdsError> CDM::from_xml(std::string_view text) {
  NV_CDM_TRY(root, parse_xml_document(text));
  std::vector<KvnLine> lines;
  const auto version = root.attribute("version");
  if (!version) return std::unexpected(xml_structure("<cdm> missing version attribute"));
  lines.push_back(KvnLine::key_value("CCSDS_CDM_VERS", *version, std::nullopt, 0));
  const XmlElement* header = root.child("header");
  if (header == nullptr) return std::unexpected(xml_structure("CDM missing <header>"));
  append_children(lines, header);
  const XmlElement* body = root.child("body");
  if (body == nullptr) return std::unexpected(xml_structure("CDM missing <body>"));
  const XmlElement* relative = body->child("relativeMetadataData");
  if (relative == nullptr) return std::unexpected(xml_structure("CDM missing <relativeMetadataData>"));
  for (const XmlElement& child : relative->children) {
    if (child.name == "relativeStateVector")
      append_children(lines, &child);
    else
      lines.push_back(child.as_kvn_line());
  }
  for (const XmlElement& segment : body->children) {
    if (segment.name != "segment") continue;
    const XmlElement* metadata = segment.child("metadata");
    if (metadata == nullptr) return std::unexpected(xml_structure("CDM segment missing <metadata>"));
    append_children(lines, metadata);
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
  NV_CDM_TRY(text, read_message_file(path));
  return from_str_any(text);
}

std::expected<CDM, CcsdsError> CDM::from_kvn_lines(std::span<const KvnLine> lines) {
  std::vector<std::size_t> objects;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].is_key_value() && lines[i].keyword == "OBJECT") objects.push_back(i);
  if (objects.size() != 2)
    return std::unexpected(CcsdsError::MissingField{"OBJECT", "cdm (expected exactly two OBJECT blocks)"});
  const auto header_lines = lines.first(objects[0]);
  const auto object1_lines = lines.subspan(objects[0], objects[1] - objects[0]);
  const auto object2_lines = lines.subspan(objects[1]);

  CDM cdm;
  bool after_tca = false;
  for (const KvnLine& line : header_lines) {
    if (line.is_key_value() && line.keyword == "TCA") after_tca = true;
    if (line.is_comment()) (after_tca ? cdm.relative_metadata.comments : cdm.header.comments).emplace_back(line.text);
  }
  NV_CDM_TRY(block, KvnBlock::from_lines(header_lines));
  NV_CDM_TRY(version, block.required_text("CCSDS_CDM_VERS", HEADER_BLOCK));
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
  NV_CDM_TRY(miss, block.required_number("MISS_DISTANCE", RELATIVE_BLOCK));
  rel.miss_distance = miss / KM_TO_M;
  NV_CDM_TRY(speed, optional_metres_as_km(block, "RELATIVE_SPEED"));
  rel.relative_speed = speed;
  NV_CDM_TRY(position,
             optional_rtn_vector(block, {"RELATIVE_POSITION_R", "RELATIVE_POSITION_T", "RELATIVE_POSITION_N"}));
  NV_CDM_TRY(velocity,
             optional_rtn_vector(block, {"RELATIVE_VELOCITY_R", "RELATIVE_VELOCITY_T", "RELATIVE_VELOCITY_N"}));
  rel.relative_position = position;
  rel.relative_velocity = velocity;
  NV_CDM_TRY(start_screen, optional_epoch(block, "START_SCREEN_PERIOD"));
  NV_CDM_TRY(stop_screen, optional_epoch(block, "STOP_SCREEN_PERIOD"));
  rel.start_screen_period = start_screen;
  rel.stop_screen_period = stop_screen;
  rel.screen_volume_frame = block.optional_text("SCREEN_VOLUME_FRAME");
  rel.screen_volume_shape = block.optional_text("SCREEN_VOLUME_SHAPE");
  NV_CDM_TRY(vx, optional_metres_as_km(block, "SCREEN_VOLUME_X"));
  NV_CDM_TRY(vy, optional_metres_as_km(block, "SCREEN_VOLUME_Y"));
  NV_CDM_TRY(vz, optional_metres_as_km(block, "SCREEN_VOLUME_Z"));
  rel.screen_volume_x = vx;
  rel.screen_volume_y = vy;
  rel.screen_volume_z = vz;
  NV_CDM_TRY(entry, optional_epoch(block, "SCREEN_ENTRY_TIME"));
  NV_CDM_TRY(exit, optional_epoch(block, "SCREEN_EXIT_TIME"));
  rel.screen_entry_time = entry;
  rel.screen_exit_time = exit;
  NV_CDM_TRY(probability, block.optional_number("COLLISION_PROBABILITY"));
  rel.collision_probability = probability;
  rel.collision_probability_method = block.optional_text("COLLISION_PROBABILITY_METHOD");

  NV_CDM_TRY(object1, read_cdm_object(object1_lines, tca));
  NV_CDM_TRY(object2, read_cdm_object(object2_lines, tca));
  cdm.object1 = std::move(object1);
  cdm.object2 = std::move(object2);
  return cdm;
}

std::expected<std::string, CcsdsError> CDM::to_kvn() const {
  KvnWriter writer;
  writer.text("CCSDS_CDM_VERS", header.message_version);
  for (const std::string& comment : header.comments) writer.comment(comment);
  writer.text("CREATION_DATE", format_ccsds_epoch(header.creation_date));
  writer.text("ORIGINATOR", header.originator);
  if (header.message_for) writer.text("MESSAGE_FOR", *header.message_for);
  writer.text("MESSAGE_ID", header.message_id);
  const CDMRelativeMetadata& rel = relative_metadata;
  writer.text("TCA", format_ccsds_epoch(rel.tca));
  for (const std::string& comment : rel.comments) writer.comment(comment);
  writer.number_with_units("MISS_DISTANCE", rel.miss_distance * KM_TO_M, "m");
  if (rel.relative_speed) writer.number_with_units("RELATIVE_SPEED", *rel.relative_speed * KM_TO_M, "m/s");
  if (rel.relative_position) {
    writer.number_with_units("RELATIVE_POSITION_R", (*rel.relative_position)[0] * KM_TO_M, "m");
    writer.number_with_units("RELATIVE_POSITION_T", (*rel.relative_position)[1] * KM_TO_M, "m");
    writer.number_with_units("RELATIVE_POSITION_N", (*rel.relative_position)[2] * KM_TO_M, "m");
  }
  if (rel.relative_velocity) {
    writer.number_with_units("RELATIVE_VELOCITY_R", (*rel.relative_velocity)[0] * KM_TO_M, "m/s");
    writer.number_with_units("RELATIVE_VELOCITY_T", (*rel.relative_velocity)[1] * KM_TO_M, "m/s");
    writer.number_with_units("RELATIVE_VELOCITY_N", (*rel.relative_velocity)[2] * KM_TO_M, "m/s");
  }
  if (rel.collision_probability) writer.number("COLLISION_PROBABILITY", *rel.collision_probability);
  if (rel.collision_probability_method) writer.text("COLLISION_PROBABILITY_METHOD", *rel.collision_probability_method);
  if (auto written = write_cdm_object_kvn(writer, "OBJECT1", object1); !written)
    return std::unexpected(written.error());
  if (auto written = write_cdm_object_kvn(writer, "OBJECT2", object2); !written)
    return std::unexpected(written.error());
  return std::move(writer).finish();
}

XmlElement build_cdm_relative_metadata_xml(const CDMRelativeMetadata& rel, FiniteCheck& numbers) {
  XmlElement out = element("relativeMetadataData");
  auto number = [&](XmlElement& parent, std::string_view key, double x, std::optional<std::string> units) {
    parent.children.push_back(XmlElement::leaf(std::string(key), numbers.scientific(key, x), std::move(units)));
  };
  out.children.push_back(XmlElement::leaf("TCA", format_ccsds_epoch(rel.tca)));
  for (const std::string& comment : rel.comments) out.children.push_back(XmlElement::leaf("COMMENT", comment));
  number(out, "MISS_DISTANCE", rel.miss_distance * KM_TO_M, "m");
  if (rel.relative_speed) number(out, "RELATIVE_SPEED", *rel.relative_speed * KM_TO_M, "m/s");
  if (rel.relative_position || rel.relative_velocity) {
    XmlElement vector = element("relativeStateVector");
    if (rel.relative_position) {
      number(vector, "RELATIVE_POSITION_R", (*rel.relative_position)[0] * KM_TO_M, "m");
      number(vector, "RELATIVE_POSITION_T", (*rel.relative_position)[1] * KM_TO_M, "m");
      number(vector, "RELATIVE_POSITION_N", (*rel.relative_position)[2] * KM_TO_M, "m");
    }
    if (rel.relative_velocity) {
      number(vector, "RELATIVE_VELOCITY_R", (*rel.relative_velocity)[0] * KM_TO_M, "m/s");
      number(vector, "RELATIVE_VELOCITY_T", (*rel.relative_velocity)[1] * KM_TO_M, "m/s");
      number(vector, "RELATIVE_VELOCITY_N", (*rel.relative_velocity)[2] * KM_TO_M, "m/s");
    }
    out.children.push_back(std::move(vector));
  }
  if (rel.collision_probability) number(out, "COLLISION_PROBABILITY", *rel.collision_probability, std::nullopt);
  if (rel.collision_probability_method)
    out.children.push_back(XmlElement::leaf("COLLISION_PROBABILITY_METHOD", *rel.collision_probability_method));
  return out;
}

std::expected<std::string, CcsdsError> CDM::to_xml() const {
  FiniteCheck numbers;
  XmlElement root = element("cdm");
  root.attributes = {{"id", "CCSDS_CDM_VERS"}, {"version", header.message_version}};
  XmlElement head = element("header");
  for (const std::string& comment : header.comments) head.children.push_back(XmlElement::leaf("COMMENT", comment));
  head.children.push_back(XmlElement::leaf("CREATION_DATE", format_ccsds_epoch(header.creation_date)));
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
  if (numbers.error()) return std::unexpected(*numbers.error());
  return write_xml_document(root);
}

std::expected<CDM, CcsdsError> CDM::from_conjunction(CDMHeader header, const ModifiedJulianDate& tca,
                                                     const CartesianState& state1, const CartesianState& state2,
                                                     const CovarianceMatrix& covariance1,
                                                     const CovarianceMatrix& covariance2,
                                                     std::optional<double> collision_probability) {
  auto transform = [](std::string message) { return CcsdsError::FrameTransform{std::move(message)}; };
  if (state1.reference_frame != state2.reference_frame)
    return std::unexpected(transform(fmt::format("conjunction states must share a frame; got {} and {}",
                                                 reference_frame_name(state1.reference_frame),
                                                 reference_frame_name(state2.reference_frame))));
  if (state1.reference_frame == ReferenceFrame::PEF || state1.reference_frame == ReferenceFrame::RIC)
    return std::unexpected(CcsdsError::UnsupportedFrame{std::string(reference_frame_name(state1.reference_frame))});
  if (!state1.velocity) return std::unexpected(transform("state1 has no velocity"));
  if (!state2.velocity) return std::unexpected(transform("state2 has no velocity"));
  auto rotation = frames::ric_rotation_from_inertial(state1.position, state1.velocity);
  if (!rotation) return std::unexpected(transform(rotation.error().message()));
  auto rtn1 = covariance1.to_type(CovarianceType::relative(), state1);
  if (!rtn1) return std::unexpected(transform(rtn1.error().to_string()));
  auto rtn2 = covariance2.to_type(CovarianceType::relative(), state2);
  if (!rtn2) return std::unexpected(transform(rtn2.error().to_string()));
  const Eigen::Vector3d dr = (state2.position - state1.position).to_eigen();
  const Eigen::Vector3d dv = (*state2.velocity - *state1.velocity).to_eigen();
  const Eigen::Vector3d rr = *rotation * dr;
  const Eigen::Vector3d rv = *rotation * dv;

  CDM cdm;
  cdm.header = std::move(header);
  cdm.relative_metadata.tca = tca;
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
