// Earth-orientation tables in the fixed-column IERS finals format: finals.1980 (IAU 1980:
// polar motion, UT1 - UTC, nutation corrections dPsi/dEps) and finals.2000 (IAU 2000A: polar
// motion, UT1 - UTC, CIP offsets dX/dY). One row per day; row k holds day first_mjd + k.
//
// Values are held in nanoseconds (ut1_utc_ns) and radians; the formal errors keep the file's
// units (seconds, arcseconds, milliarcseconds).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "core/reference_data_error.hpp"
#include "eop/utc_day.hpp"

namespace nv::eop {

inline constexpr std::string_view FINALS_1980_FILE_NAME = "finals.1980";
inline constexpr std::string_view FINALS_2000_FILE_NAME = "finals.2000";

struct Finals1980Fields {
  double ut1_utc_ns = 0.0;
  double ut1_utc_error = 0.0;  // s
  double polar_x = 0.0;        // rad
  double polar_x_error_arcsec = 0.0;
  double polar_y = 0.0;  // rad
  double polar_y_error_arcsec = 0.0;
  double delta_psi = 0.0;  // rad
  double delta_psi_error_mas = 0.0;
  double delta_epsilon = 0.0;  // rad
  double delta_epsilon_error_mas = 0.0;
  friend bool operator==(const Finals1980Fields&, const Finals1980Fields&) = default;
};

struct Finals2000Fields {
  double ut1_utc_ns = 0.0;
  double ut1_utc_error = 0.0;  // s
  double polar_x = 0.0;        // rad
  double polar_x_error_arcsec = 0.0;
  double polar_y = 0.0;  // rad
  double polar_y_error_arcsec = 0.0;
  double dx = 0.0;  // rad
  double dx_error_mas = 0.0;
  double dy = 0.0;  // rad
  double dy_error_mas = 0.0;
  friend bool operator==(const Finals2000Fields&, const Finals2000Fields&) = default;
};

template <class Fields>
struct FinalsRow {
  std::int64_t mjd;
  Fields fields;
};

template <class Fields>
struct FinalsTable {
  std::vector<Fields> rows;
  std::int64_t first_mjd = 0;
  std::int64_t last_mjd = 0;
};
using Finals1980Table = FinalsTable<Finals1980Fields>;
using Finals2000Table = FinalsTable<Finals2000Fields>;

// Row indices of the last finals.1980 interpolation stencil, kept by a caller between
// lookups (batches of frame transforms). A new cache matches no day.
struct Finals1980StencilCache {
  std::size_t indices[4] = {0, 0, 0, 0};
  double positions[4] = {0.0, 0.0, 0.0, 0.0};
  std::int64_t day = std::numeric_limits<std::int64_t>::min();
  std::int64_t first_mjd = 0;
};

// ---- row parsers (also used to validate downloaded files) ----------------------------------
// One finals row. finals.1980 requires the nutation columns; finals.2000 reads dX/dY leniently
// (0 when absent or unreadable). Errors: UnableToParseFinalsFloat, UnableToParseFinalsInt,
// FinalsLineContainsMJDFloat.
std::expected<FinalsRow<Finals1980Fields>, ReferenceDataError> parse_finals_1980_line(std::string_view line);
std::expected<FinalsRow<Finals2000Fields>, ReferenceDataError> parse_finals_2000_line(std::string_view line);

// ---- whole texts ---------------------------------------------------------------------------
// finals.1980: a line shorter than 134 bytes after trimming is skipped, or ends the table when
// `stop_at_short_line` (as the file loader reads it). Any bad row fails. Rows must be
// consecutive days (a gap or a step back fails with FinalsIndexOutOfBounds rather than
// shifting later lookups).
std::expected<Finals1980Table, ReferenceDataError> parse_finals_1980_text(std::string_view text,
                                                                          bool stop_at_short_line = false);
// finals.2000: lines under 78 bytes and unparsable rows are skipped; a break in the daily
// sequence fails with FinalsIndexOutOfBounds.
std::expected<Finals2000Table, ReferenceDataError> parse_finals_2000_text(std::string_view text);

// ---- process-wide tables, loaded from table_path(...) on first use --------------------------
std::expected<const Finals1980Table*, ReferenceDataError> load_finals_1980();
std::expected<const Finals2000Table*, ReferenceDataError> load_finals_2000();
std::optional<std::chrono::system_clock::time_point> finals_1980_loaded_at();
std::optional<std::chrono::system_clock::time_point> finals_2000_loaded_at();

// ---- lookups at a UTC instant (day and nanoseconds) -------------------------------------------
// Midnight of a day inside the table returns its row exactly; otherwise 4-point barycentric
// (cubic Lagrange) interpolation over days d-1..d+2, which needs first+1 <= d and
// d+1 <= last-1. UT1 - UTC is first freed of leap-second steps inside the stencil
// (referred to the row of the epoch's day). Formal errors are interpolated only when
// `with_errors` (else 0).
std::expected<Finals1980Fields, ReferenceDataError> finals_1980_interpolate(const Finals1980Table& table, UtcDay utc,
                                                                            bool with_errors);
std::expected<Finals2000Fields, ReferenceDataError> finals_2000_interpolate(const Finals2000Table& table, UtcDay utc,
                                                                            bool with_errors);
// Loads finals.2000 and interpolates without errors (UT1 - UTC for time conversion).
std::expected<Finals2000Fields, ReferenceDataError> eop_ut1_minus_utc_at(UtcDay utc);
// Loads finals.1980 and interpolates without errors, reusing the caller's stencil indices.
std::expected<Finals1980Fields, ReferenceDataError> finals_1980_at_cached(Finals1980StencilCache& cache, UtcDay utc);

// The finals file whose coverage refusal ("Stale or limited finals data cannot support …") a
// message carries, or nothing when it carries none. The refusal names no table: the text before
// it does. A time-scale conversion ("UT1 conversion failed: …") and a lookup of the IAU 2000A
// series read finals.2000; the frame layer's IAU 1980 lookups, and the TEME and ITRF conversions
// that hand the refusal back bare, read finals.1980.
std::optional<std::string_view> finals_file_refused_in(std::string_view message);

}  // namespace nv::eop
