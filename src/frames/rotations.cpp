/*
 * Builds the J2000 to TEME matrix from ERFA's 1976/1980 models and applies it to states in either
 * direction. An epoch is converted to UTC, which keys the finals 1980 corrections, and from there
 * to TT, which drives the models. The matrix comes through a per-thread memo, and the inverse
 * direction transposes the same matrix, so both directions at one epoch share an entry.
 */
#include "frames/rotations.hpp"

#include <cmath>

#include <erfa.h>

#include "eop/finals.hpp"
#include "frames/teme.hpp"

#include "frames/detail/erfa_args.hpp"
#include "frames/detail/matrix_memo.hpp"

namespace nv::frames {

namespace {

using detail::from_erfa;
using detail::MJD_ZERO_JD;

Matrix3 compute_j2000_to_teme(double mjd_tt, double delta_epsilon_correction, double delta_psi_correction) {
  const Matrix3 precession = precession_matrix_1976(mjd_tt);
  const auto [dpsi, deps] = nutation_1980(mjd_tt);
  const double eps0 = mean_obliquity_1976(mjd_tt);
  double n[3][3];
  // eraNumat takes the psi angle before the epsilon angle, the reverse of this function's
  // parameters; all are doubles, so a swap would compile silently.
  eraNumat(eps0, delta_psi_correction + dpsi, delta_epsilon_correction + deps, n);
  // The rightmost factor acts first: precession to the mean frame of date, nutation to the true
  // one, then the turn about z.
  return rotation_z(equation_of_equinoxes_1994(mjd_tt)) * from_erfa(n) * precession;
}

thread_local detail::MatrixMemo<3> j2000_to_teme_memo;

}  // namespace

Matrix3 precession_matrix_1976(double mjd_tt) {
  double p[3][3];
  // ERFA accepts a Julian date in two parts; keeping the MJD apart preserves digits that one sum
  // of millions of days would round away.
  eraPmat76(MJD_ZERO_JD, mjd_tt, p);
  return from_erfa(p);
}

std::pair<double, double> nutation_1980(double mjd_tt) {
  double dpsi = 0.0, deps = 0.0;
  eraNut80(MJD_ZERO_JD, mjd_tt, &dpsi, &deps);
  return {dpsi, deps};
}

double mean_obliquity_1976(double mjd_tt) { return eraObl80(MJD_ZERO_JD, mjd_tt); }

double equation_of_equinoxes_1994(double mjd_tt) { return eraEqeq94(MJD_ZERO_JD, mjd_tt); }

Matrix3 j2000_to_teme_matrix(double mjd_tt, double delta_epsilon_correction, double delta_psi_correction) {
  // The key must hold every input of the computation, or a hit could return another epoch's
  // matrix.
  return j2000_to_teme_memo.get({mjd_tt, delta_epsilon_correction, delta_psi_correction}, [&] {
    return compute_j2000_to_teme(mjd_tt, delta_epsilon_correction, delta_psi_correction);
  });
}

std::expected<Matrix3, Error> j2000_to_teme_matrix_at(const ModifiedJulianDate& epoch) {
  auto utc = epoch_in(epoch, TimeSystem::UTC);
  if (!utc) return std::unexpected(std::move(utc.error()));
  auto tt = epoch_in(*utc, TimeSystem::TT);
  if (!tt) return std::unexpected(std::move(tt.error()));
  const eop::UtcDay day = utc_day(*utc);
  auto eop = finals_1980_at(day);
  if (!eop) return std::unexpected(eop_lookup_failure("1980", day.as_mjd(), eop.error()));
  return j2000_to_teme_matrix(tt->as_mjd(), eop->delta_epsilon, eop->delta_psi);
}

std::expected<StatePair, Error> j2000_to_teme(const ModifiedJulianDate& epoch, const StatePair& pair) {
  auto m = j2000_to_teme_matrix_at(epoch);
  if (!m) return std::unexpected(std::move(m.error()));
  return rotate(*m, pair);
}

std::expected<StatePair, Error> teme_to_j2000(const ModifiedJulianDate& epoch, const StatePair& pair) {
  auto m = j2000_to_teme_matrix_at(epoch);
  if (!m) return std::unexpected(std::move(m.error()));
  return rotate(m->transpose(), pair);
}

namespace detail {
int j2000_to_teme_memo_slot(double mjd_tt, double delta_epsilon_correction, double delta_psi_correction) {
  // The key order must match j2000_to_teme_matrix, or the probe would miss stored entries.
  return j2000_to_teme_memo.slot_of({mjd_tt, delta_epsilon_correction, delta_psi_correction});
}
}  // namespace detail

}  // namespace nv::frames
