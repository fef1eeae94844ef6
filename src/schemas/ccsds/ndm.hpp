// Values shared by the orbit data messages: epochs, frame / time-system / covariance-frame
// names, 6x6 message covariances, the message header (`NDMHeader`) and the choice between the
// KVN and the XML reader.
//
// A message reader (OEM, OMM) does, for KVN:
//   auto text = lex_kvn(input);                        // kvn.hpp
//   auto header_end = <index of the first META_START>;
//   auto header = read_ndm_header(std::span(text->lines).first(header_end), NdmKind::OEM);
// and for XML:
//   auto root = parse_xml_document(input);             // xml.hpp
//   auto lines = header_lines_from_xml(*root, NdmKind::OEM);
//   auto header = read_ndm_header(*lines, NdmKind::OEM);
// after picking one of the two with `choose_notation`. A writer calls `write_ndm_header_kvn`, or
// builds the root with `ndm_root_element` and writes it with `write_xml_document`.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/Core>

#include "core/reference_frame.hpp"
#include "core/time_system.hpp"
#include "enums/covariance_type.hpp"
#include "enums/model_options.hpp"
#include "covariance/covariance_matrix.hpp"
#include "schemas/ccsds/ccsds_error.hpp"
#include "schemas/ccsds/kvn.hpp"
#include "schemas/ccsds/xml.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

// ---- epochs -------------------------------------------------------------------------------

// "YYYY-MM-DDThh:mm:ss[.f]" or "YYYY-DDDThh:mm:ss[.f]", trailing "Z"s ignored, read in
// `time_system` (the text carries none). Failures: InvalidValue for EPOCH (no "T", bad
// day-of-year parts, a day of year outside the year, an unknown date form) or the epoch
// reader's own Time error. In UTC, 23:59:60.x of a day that ends with an inserted leap second
// is that instant, given in TAI (a UTC epoch cannot hold it).
std::expected<ModifiedJulianDate, CcsdsError> parse_ccsds_epoch(std::string_view text, TimeSystem time_system);
// The epoch's own clock fields without a time-system suffix, with three to nine fraction
// digits: "2024-03-01T12:00:00.250".
std::string format_ccsds_epoch(const ModifiedJulianDate& epoch);
// The same clock fields of the instant in `written_in` (a message's time system): a UTC
// leap-second instant held in TAI is written 23:59:60.x. An epoch already in `written_in`, or
// one the tables cannot convert, is written in its own fields.
std::string format_ccsds_epoch(const ModifiedJulianDate& epoch, TimeSystem written_in);

// ---- names --------------------------------------------------------------------------------

// TEME; ITRF and every name beginning with ITRF; J2000 / EME2000; GCRF / ICRF. ASCII case is
// ignored after trimming. UnsupportedFrame carries the text as given.
std::expected<ReferenceFrame, CcsdsError> parse_reference_frame(std::string_view text);
// "TEME", "ITRF2000", "EME2000", "GCRF"; PEF and RIC have no message name.
std::expected<std::string_view, CcsdsError> reference_frame_ccsds_name(ReferenceFrame frame);
// UTC, TAI, TT, UT1, TDB, GPS (case ignored).
std::expected<TimeSystem, CcsdsError> parse_time_system(std::string_view text);
// TEME, J2000 / EME2000, GCRF / ICRF (inertial) or RTN / RSW / RIC (relative).
std::expected<CovarianceType, CcsdsError> parse_covariance_frame(std::string_view text);

// ---- covariance blocks --------------------------------------------------------------------

// A message covariance: the symmetric 6x6 matrix from the lower triangle in row order: (1,1);
// (2,1) (2,2); ... (6,1) ... (6,6), mirrored, in the axes of `type` ([x, y, z, vx, vy, vz] or
// R, T, N and rates; km², km²/s, km²/s²). No positive-definiteness test; a non-finite entry
// gives InconsistentCovariance.
std::expected<CovarianceMatrix, CcsdsError> covariance_from_lower_triangle(std::span<const double, 21> values,
                                                                           CovarianceType type);
// The 21 lower-triangle entries of a 6x6 matrix, in the same order; any other size gives
// InconsistentCovariance.
std::expected<std::array<double, 21>, CcsdsError> covariance_lower_triangle(const Eigen::MatrixXd& matrix);

// ---- header -------------------------------------------------------------------------------

enum class NdmKind : std::uint8_t { OEM, OMM };

// "OEM" / "OMM".
std::string_view ndm_kind_name(NdmKind kind);
// "CCSDS_OEM_VERS" / "CCSDS_OMM_VERS".
std::string_view ndm_version_keyword(NdmKind kind);

struct NDMHeader {
  std::vector<std::string> comments;
  std::string message_version;  // "1.0", "2.0" or "3.0" as read
  ModifiedJulianDate creation_date;
  std::string originator;
  std::optional<std::string> message_id;
  std::optional<std::string> classification;
};

// The text of a message file for the readers of every message kind: a file that cannot be read,
// is not a regular file or is not UTF-8 fails with FileRead "cannot read message file {path}: {reason}", the reason
// keeping the operating system's error; one above MAX_MESSAGE_FILE_BYTES fails with
// InvalidValue "invalid value {path} for message file: file is {n} bytes, above the ...".
std::expected<std::string, CcsdsError> read_message_file(const std::string& path);
// KVN or XML: XML when the first character after any byte-order marks and white space is "<".
// The chosen reader gets the whole text unchanged.
OEMFormat choose_notation(std::string_view text);

// The header from its block; `comments` are the block's COMMENT texts in order. The version
// must be exactly "1.0", "2.0" or "3.0"; CREATION_DATE is read in UTC; MESSAGE_ID and
// CLASSIFICATION are read in every version.
std::expected<NDMHeader, CcsdsError> read_ndm_header(const KvnBlock& block, std::vector<std::string> comments,
                                                     NdmKind kind);
// The same from the header's lines (builds the block and gathers the comments).
std::expected<NDMHeader, CcsdsError> read_ndm_header(std::span<const KvnLine> lines, NdmKind kind);
// The COMMENT texts of a run of lines, in order.
std::vector<std::string> comment_texts(std::span<const KvnLine> lines);

// The version line (from the root's "version" attribute) followed by one line per child of the
// root's first "header" element. The lines view `root`.
std::expected<std::vector<KvnLine>, CcsdsError> header_lines_from_xml(const XmlElement& root, NdmKind kind);

// Version, comments, CREATION_DATE (as stored, no conversion), ORIGINATOR, MESSAGE_ID and
// CLASSIFICATION when present.
void write_ndm_header_kvn(KvnWriter& writer, const NDMHeader& header, NdmKind kind);
// The "header" element: COMMENTs, CLASSIFICATION (version 3.0 only, where the schema has a
// place for it; a warning is logged when an earlier version drops it), CREATION_DATE,
// ORIGINATOR, MESSAGE_ID.
XmlElement ndm_header_element(const NDMHeader& header, NdmKind kind);
// The root "oem" / "omm" with id and version attributes and the header as first child; the
// message writer appends its bodies.
XmlElement ndm_root_element(const NDMHeader& header, NdmKind kind);

}  // namespace nv
