// The classical frame chain TEME → PEF → ITRF.
//
// PEF is TEME turned about z by the IAU 1982 Greenwich mean sidereal angle θ; ITRF is PEF
// corrected for polar motion by W = Ry(−x_p)·Rx(−y_p) (no TIO locator). The velocity picks up
// the Earth-rate term −ω×r at the TEME/PEF boundary only; polar motion is a pure rotation.
//
// Which table serves which leg is fixed: TEME ↔ ITRF takes the pole and UT1−UTC of the Finals
// 1980 table at an MJD UTC; ITRF ↔ PEF takes the Finals 2000A pole; TEME ↔ PEF takes an MJD UT1
// from the caller. The two TEME → ITRF paths therefore differ slightly.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/reference_data_error.hpp"
#include "eop/finals.hpp"

#include "frames/rotations.hpp"
#include "frames/state_pair.hpp"
#include "time/leap_second.hpp"
#include "time/modified_julian_date.hpp"

namespace nv::frames {

// The Finals 1980 record (values only, errors 0) at a UTC instant: the table loaded if needed
// and interpolated. A load failure or a coverage error is returned as it is.
std::expected<eop::Finals1980Fields, ReferenceDataError> finals_1980_at(eop::UtcDay utc);

// The epoch in `system`, or "<system> conversion failed: <the time error>" ("UTC conversion
// failed: ...").
std::expected<ModifiedJulianDate, Error> epoch_in(const ModifiedJulianDate& epoch, TimeSystem system);
// The UTC epoch's day and nanoseconds, the key of every table lookup.
constexpr eop::UtcDay utc_day(const ModifiedJulianDate& utc) { return eop::UtcDay{utc.days(), utc.nanoseconds()}; }
// Any epoch's UTC reading for the Earth-orientation lookups (ut1_reading): the UTC epoch and,
// inside an inserted leap second, the UT1 shift that keeps the Earth turning through it. Errors
// as epoch_in(epoch, UTC).
std::expected<Ut1Reading, Error> utc_reading(const ModifiedJulianDate& epoch);
// Its lookup key, carrying the shift to mjd_ut1_of.
constexpr eop::UtcDay utc_day(const Ut1Reading& reading) {
  return eop::UtcDay{reading.utc.days(), reading.utc.nanoseconds(), reading.ut1_shift_ns};
}
// "IERS Finals <table> EOP lookup failed at MJD UTC <mjd_utc>: <the table error>", table "1980"
// or "2000A".
Error eop_lookup_failure(std::string_view table, double mjd_utc, const ReferenceDataError& error);

// The MJD UT1 of an MJD UTC, given UT1−UTC in nanoseconds as the finals records hold it.
constexpr double mjd_ut1_of(double mjd_utc, double ut1_utc_ns) { return mjd_utc + ut1_utc_ns / 86'400'000'000'000.0; }
// The same from the day and nanoseconds (the table values were looked up by the day; the sum
// is a floating MJD like every other UT1 argument), with the day's UT1 shift.
constexpr double mjd_ut1_of(eop::UtcDay utc, double ut1_utc_ns) {
  return mjd_ut1_of(utc.as_mjd(), ut1_utc_ns + static_cast<double>(utc.ut1_shift_ns));
}

// r' = M·r and, when present, v' = M·v: a rotation with no rate term.
StatePair rotate(const Matrix3& m, const StatePair& pair);

// θ in [0, 2π) of the IAU 1982 polynomial in Julian centuries of UT1.
double gmst_1982(double mjd_ut1);
// W = Ry(−x_p)·Rx(−y_p); ITRF to PEF is Wᵀ.
Matrix3 pef_to_itrf_matrix(double x_p, double y_p);
// W·Rz(θ) in closed form: TEME to ITRF without the rate term.
Matrix3 teme_to_itrf_matrix(double theta, double x_p, double y_p);

// r' = Rz(θ)·r, v' = Rz(θ)·(v − ω×r). Cannot fail.
StatePair teme_to_pef(const StatePair& pair, double mjd_ut1);
// r = Rz(−θ)·r', v = Rz(−θ)·v' + ω×r. Cannot fail.
StatePair pef_to_teme(const StatePair& pair, double mjd_ut1);

// TEME ↔ ITRF at a UTC instant with the Finals 1980 pole and UT1−UTC (looked up on every call).
// A missing table or an MJD outside its coverage is returned as the table's error.
std::expected<StatePair, ReferenceDataError> teme_to_itrf(const StatePair& pair, eop::UtcDay utc);
std::expected<StatePair, ReferenceDataError> itrf_to_teme(const StatePair& pair, eop::UtcDay utc);
// As teme_to_itrf, reusing the interpolation stencil held in the caller's cache.
std::expected<StatePair, ReferenceDataError> teme_to_itrf_cached_eop(const StatePair& pair,
                                                                     eop::Finals1980StencilCache& cache,
                                                                     eop::UtcDay utc);

// ITRF ↔ PEF with the Finals 2000A pole at the epoch (any time system). Failure texts:
// "UTC conversion failed: {}", then "IERS Finals 2000A EOP lookup failed at MJD UTC {}: {}".
std::expected<StatePair, Error> itrf_to_pef(const ModifiedJulianDate& epoch, const StatePair& pair);
std::expected<StatePair, Error> pef_to_itrf(const ModifiedJulianDate& epoch, const StatePair& pair);

// The Finals 1980 record (values only) at an epoch. The three outcomes stay apart: the record,
// the epoch's UTC conversion error as it is, or the table error's display text alone.
struct Finals1980AtEpochError {
  std::optional<ReferenceDataError> time_conversion;  // set when the epoch has no UTC form
  std::string table;                                  // the table error's text otherwise

  std::string to_string() const { return time_conversion ? time_conversion->to_string() : table; }
};
std::expected<eop::Finals1980Fields, Finals1980AtEpochError> finals1980_eop_at_epoch(const ModifiedJulianDate& epoch);

// Batches of one epoch: θ (and the fused matrix) once, then every vector as the single
// conversions do. `velocities` is empty or as long as `positions`; the result holds
// velocities exactly when they were given.
struct VectorBatch {
  std::vector<Vector3> positions;
  std::vector<Vector3> velocities;
};
VectorBatch teme_to_pef_batch(std::span<const Vector3> positions, std::span<const Vector3> velocities, double mjd_ut1);
VectorBatch pef_to_teme_batch(std::span<const Vector3> positions, std::span<const Vector3> velocities, double mjd_ut1);
VectorBatch teme_to_itrf_batch(std::span<const Vector3> positions, std::span<const Vector3> velocities, double mjd_ut1,
                               double x_p, double y_p);
VectorBatch itrf_to_teme_batch(std::span<const Vector3> positions, std::span<const Vector3> velocities, double mjd_ut1,
                               double x_p, double y_p);

// An epoch without a UTC form or outside the Finals 1980 table.
inline Error::Kind error_kind(const Finals1980AtEpochError&) { return Error::Kind::InvalidArgument; }

}  // namespace nv::frames
