// The Orbit Ephemeris Message (OEM): tabulated trajectories in one or more segments, read from
// and written to KVN and XML, and converted to and from TEME ephemerides.
//
// Both notations meet in one line reader: KVN text is lexed into `KvnLine`s, an XML document
// is flattened into the same lines (state vectors become data rows), and `OEM::from_kvn_lines`
// builds the message, so the two give the same records and the same error texts. Readers stop
// at the first failure and return nothing partial. Segments of many states are parsed,
// formatted and converted on the pool, with results and the first error taken in table order,
// so output never depends on the thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/reference_frame.hpp"
#include "core/time_system.hpp"
#include "elements/cartesian_state.hpp"
#include "elements/ephemeris.hpp"
#include "enums/estimation_options.hpp"
#include "schemas/ccsds/ccsds_error.hpp"
#include "schemas/ccsds/kvn.hpp"
#include "schemas/ccsds/ndm.hpp"
#include "schemas/ccsds/xml.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

// Segments with at least this many states are parsed, formatted and converted on the pool.
inline constexpr std::size_t OEM_PARALLEL_STATES_MIN = 512;

struct OEMMetadata {
  std::vector<std::string> comments;
  std::string object_name;
  std::string object_id;
  std::string center_name;
  ReferenceFrame reference_frame = ReferenceFrame::TEME;
  std::optional<ModifiedJulianDate> ref_frame_epoch;
  TimeSystem time_system = TimeSystem::UTC;
  ModifiedJulianDate start_time;
  ModifiedJulianDate stop_time;
  std::optional<ModifiedJulianDate> useable_start_time;
  std::optional<ModifiedJulianDate> useable_stop_time;
  std::optional<std::pair<InterpolationMethod, std::uint32_t>> interpolation;
};

// One covariance at one epoch, position-velocity order, km and km/s.
struct OEMCovarianceRecord {
  ModifiedJulianDate epoch;
  CovarianceMatrix covariance;
};

struct OEMSegment {
  OEMMetadata metadata;
  std::vector<CartesianState> states;  // in the segment's frame, epochs in its time system
  std::vector<OEMCovarianceRecord> covariance_records;
};

struct OEM {
  NDMHeader header;
  std::vector<OEMSegment> segments;

  // ---- reading ------------------------------------------------------------------------------
  static std::expected<OEM, CcsdsError> from_kvn(std::string_view text);
  // The lines of a lexed KVN text or of a flattened XML document.
  static std::expected<OEM, CcsdsError> from_kvn_lines(std::span<const KvnLine> lines);
  static std::expected<OEM, CcsdsError> from_xml(std::string_view text);
  // XML when the first character after byte-order marks and white space is "<", else KVN.
  static std::expected<OEM, CcsdsError> from_str_any(std::string_view text);
  // The whole file as UTF-8 text (`read_message_file`), then `from_str_any`.
  static std::expected<OEM, CcsdsError> from_file(const std::string& path);

  // ---- writing ------------------------------------------------------------------------------
  // Both refuse non-finite numbers, frames without a message label and covariance types
  // without one.
  std::expected<std::string, CcsdsError> to_kvn() const;
  std::expected<std::string, CcsdsError> to_xml() const;

  // ---- conversions --------------------------------------------------------------------------
  // One segment of the ephemeris's knots in `frame` (TEME, ITRF, J2000 or GCRS), epochs in
  // `time_system`, interpolation Hermite of degree 5 when every knot has an acceleration, else 3.
  static std::expected<OEM, CcsdsError> from_ephemeris(const Ephemeris& ephemeris, ReferenceFrame frame,
                                                       TimeSystem time_system, const NDMHeader& header,
                                                       const std::string& object_id);
  // One TEME ephemeris per segment (center EARTH only), epochs kept in the segment's system.
  std::expected<std::vector<Ephemeris>, CcsdsError> to_ephemerides() const;
  // The record with the latest epoch at or before `epoch` over all segments; among equal epochs
  // the last in document order. A record whose epoch cannot be compared (no conversion tables)
  // does not qualify.
  std::optional<OEMCovarianceRecord> covariance_at_epoch(const ModifiedJulianDate& epoch) const;
};

// One segment from the "META_START" line at `start`, and the index of the line after it.
std::expected<std::pair<OEMSegment, std::size_t>, CcsdsError> read_oem_segment(std::span<const KvnLine> lines,
                                                                               std::size_t start);
// The optional epoch of `keyword` read in `time_system`.
std::expected<std::optional<ModifiedJulianDate>, CcsdsError> optional_oem_epoch(const KvnBlock& block,
                                                                                std::string_view keyword,
                                                                                TimeSystem time_system);

// The KVN data row of one state: epoch, position (6 decimals), velocity (9 decimals, zeros when
// absent) and the acceleration (12 decimals) when present. Non-finite components fail. The
// epoch is written in `written_in` (the segment's time system; its own when none).
std::expected<std::string, CcsdsError> format_oem_state_row(const CartesianState& state,
                                                            std::optional<TimeSystem> written_in = std::nullopt);
// The "stateVector" element of one state (the same numbers as the row, with units); a
// non-finite component is noted in `numbers`.
XmlElement oem_state_vector_element(const CartesianState& state, FiniteCheck& numbers,
                                    std::optional<TimeSystem> written_in = std::nullopt);

}  // namespace nv
