/*
 * Moves states between TEME, PEF and ITRF, singly or in batches. A sidereal angle from UT1 gives
 * the turn about z and the pole coordinates give a small second rotation; two shared kernels add
 * or remove the Earth-rate velocity term on the TEME side. Epoch-level functions first obtain UTC,
 * then a finals record, then the matrices, and stop at the first failure. The functions here keep
 * no state of their own; the one cache used belongs to the caller.
 */
#include "frames/teme.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/constants.hpp"
#include "core/format.hpp"
#include "frames/detail/batch_loop.hpp"

namespace nv::frames {

namespace {

constexpr double SIDEREAL_SECONDS_TO_RADIANS = 7.27220521664304e-5;  // 2π / 86 400

// The per-vector kernels of the TEME legs, shared by the single and batch forms. Into the
// Earth-fixed side by m: r' = m·r, v' = m·(v − ω×r).
auto into_earth_fixed(const Matrix3& m) {
  // The lambda holds m by reference, so the matrix must outlive it; callers keep it in a named
  // local for that reason.
  return [&m](const Vector3& r, const Vector3* v, Vector3& r_out, Vector3* v_out) {
    r_out = m * r;
    // r is read again after r_out has been written, so the output must not be the same object as
    // the input. The rate term is taken off before the rotation because it is formed from TEME
    // coordinates; at 7000 km on the x axis it is about 0.51 km/s along y.
    if (v != nullptr) *v_out = m * (*v - earth_rate_cross(r));
  };
}

// Back to TEME by m_t (the transpose of the way in): r' = m_t·r, v' = m_t·v + ω×r'.
auto out_of_earth_fixed(const Matrix3& m_t) {
  return [&m_t](const Vector3& r, const Vector3* v, Vector3& r_out, Vector3* v_out) {
    r_out = m_t * r;
    // The rate term needs the TEME position, which is r_out, so the position has to be computed
    // before the velocity.
    if (v != nullptr) *v_out = m_t * *v + earth_rate_cross(r_out);
  };
}

StatePair pef_to_itrf_with(const StatePair& pef, const eop::Finals1980Fields& eop) {
  return rotate(pef_to_itrf_matrix(eop.polar_x, eop.polar_y), pef);
}

std::expected<eop::Finals2000Fields, Error> finals_2000_pole_at(const ModifiedJulianDate& epoch) {
  auto utc = epoch_in(epoch, TimeSystem::UTC);
  if (!utc) return std::unexpected(std::move(utc.error()));
  // Polar motion does not depend on UT1, so the plain UTC epoch is enough here and the leap-second
  // shift of utc_reading is not needed.
  const eop::UtcDay day{utc->days(), utc->nanoseconds()};
  // The table's whole record, values only; the pole is what this leg needs of it.
  auto lookup = eop::eop_ut1_minus_utc_at(day);
  if (!lookup) return std::unexpected(eop_lookup_failure("2000A", day.as_mjd(), lookup.error()));
  return *lookup;
}

}  // namespace

std::expected<ModifiedJulianDate, Error> epoch_in(const ModifiedJulianDate& epoch, TimeSystem system) {
  auto converted = epoch.to_system(system);
  if (!converted) {
    return std::unexpected(
        Error::from(converted.error()).prefixed(fmt::format("{} conversion failed: ", time_system_name(system))));
  }
  return *converted;
}

std::expected<Ut1Reading, Error> utc_reading(const ModifiedJulianDate& epoch) {
  auto reading = ut1_reading(epoch);
  if (!reading) {
    return std::unexpected(Error::from(reading.error())
                               .prefixed(fmt::format("{} conversion failed: ", time_system_name(TimeSystem::UTC))));
  }
  return *reading;
}

Error eop_lookup_failure(std::string_view table, double mjd_utc, const ReferenceDataError& error) {
  return Error::from(error).prefixed(
      fmt::format("IERS Finals {} EOP lookup failed at MJD UTC {}: ", table, format_display(mjd_utc)));
}

std::expected<eop::Finals1980Fields, ReferenceDataError> finals_1980_at(eop::UtcDay utc) {
  auto table = eop::load_finals_1980();
  if (!table) return std::unexpected(std::move(table.error()));
  return eop::finals_1980_interpolate(**table, utc, false);
}

StatePair rotate(const Matrix3& m, const StatePair& pair) {
  StatePair out{m * pair.position, std::nullopt};
  // The explicit Vector3 evaluates Eigen's lazy product before it is stored in the optional.
  if (pair.velocity) out.velocity = Vector3(m * *pair.velocity);
  return out;
}

double gmst_1982(double mjd_ut1) {
  // The IAU 1982 polynomial 67310.54841 s + 3164400184.812866 s·T + 0.093104 s·T² − 6.2e-6 s·T³
  // with its whole-day part 3155760000 s·T = 86400 s · (days since J2000) split off exactly:
  // evaluated in one piece from a Julian date the sum reaches 1e9 s and the date 2.4e6 days,
  // and the angle loses up to 3e-9 rad (a centimetre at the Earth's surface) to rounding.
  const double days = mjd_ut1 - 51544.5;
  const double t = days / 36525.0;
  // floor, unlike truncation, keeps the fraction in [0, 1) before J2000 too: days = -0.25 gives
  // 0.75. Whole days can be dropped because each adds 86400 s, a full turn.
  const double day_fraction = days - std::floor(days);
  // At MJD 51545.0, days is 0.5 and the sum is 43200 + 118.278 + 67310.548 = 110628.826 s; the
  // reduction below leaves 24228.826 s, or about 1.76197 rad.
  double seconds =
      86400.0 * day_fraction + (((8640184.812866 * t + 67310.54841) + t * (0.093104 * t)) + t * (t * (-6.2e-6 * t)));
  seconds = std::fmod(seconds, 86400.0);
  // fmod keeps the sign of its first argument, so early dates come out negative: at t = -1 the
  // remainder is about -19274.17 s, which becomes 67125.83 s.
  if (seconds < 0.0) seconds += 86400.0;
  // The second reduction keeps the range half-open: a tiny negative remainder plus 86400 can round
  // to exactly 86400, whose product with the rounded factor lands at about 2π.
  double theta = std::fmod(seconds * SIDEREAL_SECONDS_TO_RADIANS, constants::TWO_PI);
  if (theta < 0.0) theta += constants::TWO_PI;
  return theta;
}

Matrix3 pef_to_itrf_matrix(double x_p, double y_p) {
  const double cx = std::cos(x_p), sx = std::sin(x_p);
  const double cy = std::cos(y_p), sy = std::sin(y_p);
  Matrix3 w;
  // Eigen fills row by row. For small angles the matrix is close to (1, 0, x_p), (0, 1, -y_p),
  // (-x_p, y_p, 1), so the PEF z axis maps to about (x_p, -y_p, 1).
  w << cx, sx * sy, sx * cy, 0.0, cy, -sy, -sx, cx * sy, cx * cy;
  return w;
}

Matrix3 teme_to_itrf_matrix(double theta, double x_p, double y_p) {
  const double cx = std::cos(x_p), sx = std::sin(x_p);
  const double cy = std::cos(y_p), sy = std::sin(y_p);
  const double ct = std::cos(theta), st = std::sin(theta);
  Matrix3 m;
  // This is pef_to_itrf_matrix times rotation_z multiplied out, so a sign change in either must be
  // repeated here. With a zero pole and θ = 90°, the TEME x axis maps to (0, -1, 0).
  m << cx * ct - sx * sy * st, cx * st + sx * sy * ct, sx * cy,  //
      -cy * st, cy * ct, -sy,                                    //
      -sx * ct - cx * sy * st, cx * sy * ct - sx * st, cx * cy;
  return m;
}

StatePair teme_to_pef(const StatePair& pair, double mjd_ut1) {
  const Matrix3 rz = rotation_z(gmst_1982(mjd_ut1));
  return detail::rotate_pair(pair, into_earth_fixed(rz));
}

StatePair pef_to_teme(const StatePair& pair, double mjd_ut1) {
  // The type must be Matrix3 and not auto: transpose() is a lazy view of the temporary that
  // rotation_z returns, and would dangle after this statement.
  const Matrix3 rz_t = rotation_z(gmst_1982(mjd_ut1)).transpose();
  return detail::rotate_pair(pair, out_of_earth_fixed(rz_t));
}

std::expected<StatePair, ReferenceDataError> teme_to_itrf(const StatePair& pair, eop::UtcDay utc) {
  auto eop = finals_1980_at(utc);
  if (!eop) return std::unexpected(std::move(eop.error()));
  // UT1 and the pole come from the same record, so one look-up serves both rotations.
  return pef_to_itrf_with(teme_to_pef(pair, mjd_ut1_of(utc, eop->ut1_utc_ns)), *eop);
}

std::expected<StatePair, ReferenceDataError> itrf_to_teme(const StatePair& pair, eop::UtcDay utc) {
  auto eop = finals_1980_at(utc);
  if (!eop) return std::unexpected(std::move(eop.error()));
  // Polar motion is undone first, because pef_to_teme expects PEF coordinates when it turns back
  // by the sidereal angle.
  const StatePair pef = rotate(pef_to_itrf_matrix(eop->polar_x, eop->polar_y).transpose(), pair);
  return pef_to_teme(pef, mjd_ut1_of(utc, eop->ut1_utc_ns));
}

std::expected<StatePair, ReferenceDataError> teme_to_itrf_cached_eop(const StatePair& pair,
                                                                     eop::Finals1980StencilCache& cache,
                                                                     eop::UtcDay utc) {
  // Apart from this look-up the path is that of teme_to_itrf, so an equal record gives an equal
  // result.
  auto eop = eop::finals_1980_at_cached(cache, utc);
  if (!eop) return std::unexpected(std::move(eop.error()));
  return pef_to_itrf_with(teme_to_pef(pair, mjd_ut1_of(utc, eop->ut1_utc_ns)), *eop);
}

std::expected<StatePair, Error> itrf_to_pef(const ModifiedJulianDate& epoch, const StatePair& pair) {
  auto eop = finals_2000_pole_at(epoch);
  if (!eop) return std::unexpected(std::move(eop.error()));
  return rotate(pef_to_itrf_matrix(eop->polar_x, eop->polar_y).transpose(), pair);
}

std::expected<StatePair, Error> pef_to_itrf(const ModifiedJulianDate& epoch, const StatePair& pair) {
  auto eop = finals_2000_pole_at(epoch);
  if (!eop) return std::unexpected(std::move(eop.error()));
  return rotate(pef_to_itrf_matrix(eop->polar_x, eop->polar_y), pair);
}

std::expected<eop::Finals1980Fields, Finals1980AtEpochError> finals1980_eop_at_epoch(const ModifiedJulianDate& epoch) {
  // to_system is called directly because epoch_in would wrap the time error in a prefixed Error,
  // and the result type has to carry the original.
  auto utc = epoch.to_system(TimeSystem::UTC);
  if (!utc) return std::unexpected(Finals1980AtEpochError{std::move(utc.error()), {}});
  auto eop = finals_1980_at(utc_day(*utc));
  if (!eop) return std::unexpected(Finals1980AtEpochError{std::nullopt, eop.error().to_string()});
  return *eop;
}

VectorBatch teme_to_pef_batch(std::span<const Vector3> positions, std::span<const Vector3> velocities, double mjd_ut1) {
  const Matrix3 rz = rotation_z(gmst_1982(mjd_ut1));
  return detail::rotate_batch(positions, velocities, into_earth_fixed(rz));
}

VectorBatch pef_to_teme_batch(std::span<const Vector3> positions, std::span<const Vector3> velocities, double mjd_ut1) {
  const Matrix3 rz_t = rotation_z(gmst_1982(mjd_ut1)).transpose();
  return detail::rotate_batch(positions, velocities, out_of_earth_fixed(rz_t));
}

VectorBatch teme_to_itrf_batch(std::span<const Vector3> positions, std::span<const Vector3> velocities, double mjd_ut1,
                               double x_p, double y_p) {
  // The single conversion applies two matrices in turn while this applies their product, so
  // results can differ in the last bits. The rate term still fits, since polar motion adds none of
  // its own.
  const Matrix3 m = teme_to_itrf_matrix(gmst_1982(mjd_ut1), x_p, y_p);
  return detail::rotate_batch(positions, velocities, into_earth_fixed(m));
}

VectorBatch itrf_to_teme_batch(std::span<const Vector3> positions, std::span<const Vector3> velocities, double mjd_ut1,
                               double x_p, double y_p) {
  const Matrix3 m_t = teme_to_itrf_matrix(gmst_1982(mjd_ut1), x_p, y_p).transpose();
  // The full transpose lands in TEME in one step, so the kernel can add ω×r from its own output
  // position.
  return detail::rotate_batch(positions, velocities, out_of_earth_fixed(m_t));
}

}  // namespace nv::frames
