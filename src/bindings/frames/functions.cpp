// The module functions of `norvane.frames`: the matrices, angles and series of the IAU
// 1976/1980/1982 and IAU 2006/2000 reductions and the RIC rotations, for cross-checks and
// custom chains. Each converts the epoch to the scale its routine needs and calls it.
#include "bindings/frames/frames.hpp"

#include <string>

#include "bindings/core/eigen.hpp"
#include "bindings/core/module.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/frames/vectors.hpp"
#include "bindings/time/classes.hpp"
#include "frames/cio.hpp"
#include "frames/gcrs.hpp"
#include "frames/rotations.hpp"
#include "frames/teme.hpp"

namespace nv::py {
namespace {

namespace fr = nv::frames;
using fr::Matrix3;

// `fn(mjd)` at the epoch in TT or UT1; a failed conversion is raised as ValueError.
template <class Fn>
auto at_tt(const ModifiedJulianDate& epoch, Fn fn) {
  // The callback receives a plain Modified Julian Date number already in TT, so the lambdas below
  // must not convert it again. TT drives the slow series (precession, nutation, obliquity and the
  // locators), where a mix-up with UT1, about 69 s away at present, would shift precession by only
  // about 0.0001 arcsec.
  return frames_bind::at_mjd_in(epoch, TimeSystem::TT, fn);
}
template <class Fn>
auto at_ut1(const ModifiedJulianDate& epoch, Fn fn) {
  // UT1 drives the Earth's spin: the sidereal angle and the Earth rotation angle. Here the scale
  // is critical. Passing TT instead would be about 69 s off, and 69 s × 15 arcsec/s ≈ 1035 arcsec
  // ≈ 0.29°, some 32 km on the ground at the equator.
  return frames_bind::at_mjd_in(epoch, TimeSystem::UT1, fn);
}

// TT first, then UT1, each straight from the given epoch.
std::expected<Matrix3, ReferenceDataError> gcrs_to_itrs(const ModifiedJulianDate& epoch, double xp, double yp,
                                                        double dx, double dy, fr::NutationChoice choice,
                                                        bool transposed) {
  // When both conversions would fail, this order makes the TT error the one the caller sees,
  // because the function returns before UT1 is tried.
  auto tt = frames_bind::mjd_in(epoch, TimeSystem::TT);
  if (!tt) return std::unexpected(tt.error());
  // UT1 is converted from the epoch and not from the TT number above, which is a bare double that
  // no longer carries a time scale.
  auto ut1 = frames_bind::mjd_in(epoch, TimeSystem::UT1);
  if (!ut1) return std::unexpected(ut1.error());
  // Both dates are plain doubles, TT before UT1, so swapping them would still compile and would
  // give a wrong rotation. The pole and the celestial pole offsets come from the caller and pass
  // through unchanged in radians; no table is consulted for them here.
  const Matrix3 m = fr::gcrs_to_itrs_matrix(choice, *tt, *ut1, xp, yp, dx, dy);
  // The matrix is a rotation, so its transpose is its inverse and no second model evaluation is
  // needed. Wrapping the transpose in Matrix3 gives both branches one type and copies the values
  // out; the bare Eigen expression would only refer to the local m.
  return transposed ? Matrix3(m.transpose()) : m;
}

// The four GCRS/ITRS matrix functions share their arguments and result.
std::string itrs_matrix_doc(const char* summary, bool priority) {
  // The summary is turned into a std::string first, since two character pointers cannot be joined
  // with +. The callers pass c_str() of the returned temporary, so that pointer must not be used
  // after the table entry has been built.
  std::string text = std::string(summary) + R"(

Args:
    epoch (ModifiedJulianDate): Epoch of the rotation (taken in TT and UT1).
    xp (float): Pole x [rad].
    yp (float): Pole y [rad].
    dx (float): Celestial pole offset dx [rad].
    dy (float): Celestial pole offset dy [rad].
)";
  // The text so far ends with a line break after dy, so this line continues the Args list, with
  // the same four-space indent. It has to be added before the Returns section. Pass true exactly
  // for the functions that take a priority argument.
  if (priority) text += "    priority (PerformancePriority): Model selection.\n";
  // The literal starts with a line break. Together with the one that ends the Args list it makes
  // the blank line between the two sections.
  return text + R"(
Returns:
    tuple[tuple[float, float, float], ...]: The matrix as three row tuples.

Raises:
    ValueError: when the epoch cannot be converted to TT or UT1.)";
}

}  // namespace

// Builds the table of functions, registers them on the module and then adds the RIC functions.
// Routines that take plain numbers are bound directly as template arguments, while those that need
// an epoch are wrapped in a lambda that goes through at_tt, at_ut1 or gcrs_to_itrs. The name list
// of an entry must follow the order of the C++ parameters, because most of them are doubles and a
// swap would go unnoticed by the compiler.
bool add_frames_functions(PyObject* m) {
  // Static, so the entries are built on the first call and reused on later ones. CPython function
  // objects keep a pointer to their PyMethodDef, so a definition has to outlive the functions made
  // from it.
  static PyMethodDef* defs[] = {
      function<&fr::rotation_x>("get_x_rotation_matrix", {"psi"},
                                R"(Rotation matrix about the x axis (passive convention).

Args:
    psi (float): Angle [rad].

Returns:
    tuple[tuple[float, float, float], ...]: The matrix as three row tuples.)"),
      function<&fr::rotation_y>("get_y_rotation_matrix", {"theta"},
                                R"(Rotation matrix about the y axis (passive convention).

Args:
    theta (float): Angle [rad].

Returns:
    tuple[tuple[float, float, float], ...]: The matrix as three row tuples.)"),
      function<&fr::rotation_z>("get_z_rotation_matrix", {"psi"},
                                R"(Rotation matrix about the z axis (passive convention).

Args:
    psi (float): Angle [rad].

Returns:
    tuple[tuple[float, float, float], ...]: The matrix as three row tuples.)"),
      function<&fr::pef_to_itrf_matrix>("get_pef_to_itrf_matrix", {"polar_x", "polar_y"},
                                        R"(Polar-motion matrix W = Ry(-polar_x)·Rx(-polar_y) taking PEF to ITRF.

Args:
    polar_x (float): Pole x [rad].
    polar_y (float): Pole y [rad].

Returns:
    tuple[tuple[float, float, float], ...]: The matrix as three row tuples.)"),
      function(
          "get_teme_to_pef_matrix", {"epoch"},
          [](const ModifiedJulianDate& epoch) {
            // No polar motion is applied, which is why the result is PEF and not ITRF. With a
            // sidereal angle of 90° the passive rotation takes the TEME vector (1, 0, 0) to (0,
            // -1, 0): Greenwich then points along TEME +y, so that vector lies at longitude -90°.
            return at_ut1(epoch, [](double ut1) { return fr::rotation_z(fr::gmst_1982(ut1)); });
          },
          R"(TEME-to-PEF matrix Rz(GMST), the IAU 1982 sidereal angle at the epoch in UT1.

Args:
    epoch (ModifiedJulianDate): Epoch of the rotation.

Returns:
    tuple[tuple[float, float, float], ...]: The matrix as three row tuples.

Raises:
    ValueError: when the epoch cannot be converted to UT1.)"),
      function(
          "get_teme_to_itrf_matrix", {"epoch", "polar_x", "polar_y"},
          [](const ModifiedJulianDate& epoch, double x, double y) {
            // Uses the same sidereal angle as get_teme_to_pef_matrix and adds the pole given by
            // the caller. With x = y = 0 the polar-motion factor is the identity and the two
            // functions agree.
            return at_ut1(epoch, [&](double ut1) { return fr::teme_to_itrf_matrix(fr::gmst_1982(ut1), x, y); });
          },
          R"(TEME-to-ITRF matrix W·Rz(GMST) at the epoch in UT1 with the given pole.

Args:
    epoch (ModifiedJulianDate): Epoch of the rotation.
    polar_x (float): Pole x [rad].
    polar_y (float): Pole y [rad].

Returns:
    tuple[tuple[float, float, float], ...]: The matrix as three row tuples.

Raises:
    ValueError: when the epoch cannot be converted to UT1.)"),
      function(
          "get_j2000_to_teme_matrix", {"epoch", "delta_epsilon", "delta_psi"},
          [](const ModifiedJulianDate& epoch, double deps, double dpsi) {
            // The corrections go in as obliquity first, then longitude, matching the Python
            // argument order. The nutation functions return longitude first, so take care when
            // passing their values on. Zeros give the uncorrected models.
            return at_tt(epoch, [&](double tt) { return fr::j2000_to_teme_matrix(tt, deps, dpsi); });
          },
          R"(J2000-to-TEME matrix at the epoch in TT.

IAU 1976 precession, IAU 1980 nutation with the given corrections, and the equation of the
equinoxes.

Args:
    epoch (ModifiedJulianDate): Epoch of the rotation.
    delta_epsilon (float): Correction to the nutation in obliquity [rad].
    delta_psi (float): Correction to the nutation in longitude [rad].

Returns:
    tuple[tuple[float, float, float], ...]: The matrix as three row tuples.

Raises:
    ValueError: when the epoch cannot be converted to TT.)"),
      function<&fr::frame_bias>("get_gcrs_to_j2000_bias_matrix", {},
                                R"(The constant IAU 2000 frame-bias matrix taking GCRS to J2000.

Returns:
    tuple[tuple[float, float, float], ...]: The matrix as three row tuples.)"),
      function(
          "get_j2000_to_gcrs_bias_matrix", {}, [] { return Matrix3(fr::frame_bias().transpose()); },
          R"(The constant frame-bias matrix taking J2000 to GCRS.

The transpose of the GCRS-to-J2000 bias.

Returns:
    tuple[tuple[float, float, float], ...]: The matrix as three row tuples.)"),
      function(
          "get_1976_precession_matrix", {"epoch"},
          [](const ModifiedJulianDate& epoch) { return at_tt(epoch, &fr::precession_matrix_1976); },
          R"(IAU 1976 precession matrix from J2000 to the mean equator and equinox of the epoch.

Args:
    epoch (ModifiedJulianDate): Epoch (taken in TT).

Returns:
    tuple[tuple[float, float, float], ...]: The matrix as three row tuples.

Raises:
    ValueError: when the epoch cannot be converted to TT.)"),
      function(
          "get_2006_precession_matrix", {"epoch"},
          [](const ModifiedJulianDate& epoch) {
            // Only the mean angles enter, so the matrix holds frame bias and precession but no
            // nutation. Because the bias is included, it starts from GCRS, unlike the 1976 matrix,
            // which starts from J2000.
            return at_tt(epoch, [](double tt) {
              const auto a = fr::precession_angles_2006(tt);
              // psib and epsa take the places of psi and eps in fw2m. Adding dpsi to the third
              // angle and deps to the fourth would bring nutation into the same product.
              return fr::fw2m(a.gamb, a.phib, a.psib, a.epsa);
            });
          },
          R"(IAU 2006 bias-precession matrix from the Fukushima-Williams angles at the epoch.

Args:
    epoch (ModifiedJulianDate): Epoch (taken in TT).

Returns:
    tuple[tuple[float, float, float], ...]: The matrix as three row tuples.

Raises:
    ValueError: when the epoch cannot be converted to TT.)"),
      function(
          "get_2006_precession_angles", {"epoch"},
          [](const ModifiedJulianDate& epoch) {
            // The returned order is that of the fw2m parameters, so
            // fw2m(*get_2006_precession_angles(epoch)) in Python gives the same matrix as
            // get_2006_precession_matrix. Changing the order here would break that chain without
            // an error.
            return at_tt(epoch, [](double tt) {
              const auto a = fr::precession_angles_2006(tt);
              // The struct is unpacked into a tuple so that Python receives four plain floats.
              return std::make_tuple(a.gamb, a.phib, a.psib, a.epsa);
            });
          },
          R"(IAU 2006 Fukushima-Williams precession angles at the epoch.

Args:
    epoch (ModifiedJulianDate): Epoch (taken in TT).

Returns:
    tuple[float, float, float, float]: (gamb, phib, psib, epsa) [rad].

Raises:
    ValueError: when the epoch cannot be converted to TT.)"),
      function(
          "get_2006_mean_obliquity", {"epoch"},
          [](const ModifiedJulianDate& epoch) { return at_tt(epoch, &fr::mean_obliquity_2006); },
          R"(IAU 2006 mean obliquity of the ecliptic at the epoch.

Args:
    epoch (ModifiedJulianDate): Epoch (taken in TT).

Returns:
    float: The obliquity [rad].

Raises:
    ValueError: when the epoch cannot be converted to TT.)"),
      function<&fr::fw2m>("fw2m", {"gamb", "phib", "psi", "eps"},
                          R"(Rotation matrix Rx(-eps)·Rz(-psi)·Rx(phib)·Rz(gamb) from Fukushima-Williams angles.

Args:
    gamb (float): Angle gamma-bar [rad].
    phib (float): Angle phi-bar [rad].
    psi (float): Angle psi [rad].
    eps (float): Angle epsilon [rad].

Returns:
    tuple[tuple[float, float, float], ...]: The matrix as three row tuples.)"),
      function(
          "get_1980_nutation_matrix", {"epoch", "delta_epsilon", "delta_psi"},
          [](const ModifiedJulianDate& epoch, double deps, double dpsi) {
            // The product is assembled here from its parts, so that the corrections can be added
            // to the series values before any rotation is formed.
            return at_tt(epoch, [&](double tt) {
              // The 1976 obliquity belongs with the 1980 series. Taking the 2006 value here would
              // mix two generations of models.
              const double eps0 = fr::mean_obliquity_1976(tt);
              // The series yields longitude first and obliquity second, the reverse of the order
              // of the correction arguments. The suffix 80 keeps the series values apart from the
              // corrections dpsi and deps.
              const auto [dpsi80, deps80] = fr::nutation_1980(tt);
              // Read from right to left: tilt from the mean equator to the ecliptic by eps0, turn
              // along the ecliptic by the nutation in longitude, and tilt back to the true equator
              // by the corrected obliquity. With no nutation and no corrections it reduces to
              // Rx(-eps0)·Rx(eps0), the identity. Matrix3 forces the evaluation now, because an
              // unevaluated Eigen product would refer to temporaries that end with this statement.
              return Matrix3(fr::rotation_x(-(eps0 + deps80 + deps)) * fr::rotation_z(-(dpsi80 + dpsi)) *
                             fr::rotation_x(eps0));
            });
          },
          R"(IAU 1980 nutation matrix at the epoch with the given corrections added to the series.

Args:
    epoch (ModifiedJulianDate): Epoch (taken in TT).
    delta_epsilon (float): Correction to the nutation in obliquity [rad].
    delta_psi (float): Correction to the nutation in longitude [rad].

Returns:
    tuple[tuple[float, float, float], ...]: The matrix as three row tuples.

Raises:
    ValueError: when the epoch cannot be converted to TT.)"),
      function(
          "get_nutation", {"epoch", "priority"},
          [](const ModifiedJulianDate& epoch, PerformancePriority priority) {
            // The result can be combined with get_2006_precession_angles: add dpsi to psib and
            // deps to epsa, then call fw2m to get the bias-precession-nutation matrix. The pair is
            // in longitude, obliquity order, opposite to the correction arguments of
            // get_1980_nutation_matrix.
            return at_tt(epoch, [&](double tt) { return fr::nutation_2000(fr::nutation_choice(priority), tt); });
          },
          R"(Nutation at the epoch, both models with the IAU 2006 adjustment.

IAU 2000A for Precision, IAU 2000B for Balanced and Speed.

Args:
    epoch (ModifiedJulianDate): Epoch (taken in TT).
    priority (PerformancePriority): Model selection.

Returns:
    tuple[float, float]: (dpsi, deps) [rad].

Raises:
    ValueError: when the epoch cannot be converted to TT.)"),
      function(
          "get_era", {"epoch"},
          [](const ModifiedJulianDate& epoch) { return at_ut1(epoch, &fr::earth_rotation_angle); },
          R"(Earth rotation angle at the epoch.

Args:
    epoch (ModifiedJulianDate): Epoch (taken in UT1).

Returns:
    float: The angle [rad; 0..2pi).

Raises:
    ValueError: when the epoch cannot be converted to UT1.)"),
      function<&fr::fw2xy>("fw2xy", {"gamb", "phib", "psi", "eps"},
                           R"(CIP coordinates (x, y): the bottom row's first two elements of fw2m for the same angles.

Args:
    gamb (float): Angle gamma-bar [rad].
    phib (float): Angle phi-bar [rad].
    psi (float): Angle psi [rad].
    eps (float): Angle epsilon [rad].

Returns:
    tuple[float, float]: (x, y) [rad].)"),
      function(
          "get_cio_locator_s06", {"epoch", "x", "y"},
          [](const ModifiedJulianDate& epoch, double x, double y) {
            // x and y must belong to the same epoch, for example from get_xy_06 or fw2xy. They are
            // needed because the IAU series gives s + xy/2, from which xy/2 is then subtracted.
            // The three values together are the input of c2ixys.
            return at_tt(epoch, [&](double tt) { return fr::cio_locator_s06(tt, x, y); });
          },
          R"(CIO locator s (IAU 2006/2000A) at the epoch given the CIP coordinates.

Args:
    epoch (ModifiedJulianDate): Epoch (taken in TT).
    x (float): CIP x [rad].
    y (float): CIP y [rad].

Returns:
    float: The locator s [rad].

Raises:
    ValueError: when the epoch cannot be converted to TT.)"),
      function(
          "get_tio_locator_sp00", {"epoch"},
          [](const ModifiedJulianDate& epoch) { return at_tt(epoch, &fr::tio_locator_sp00); },
          R"(TIO locator s' at the epoch.

Args:
    epoch (ModifiedJulianDate): Epoch (taken in TT).

Returns:
    float: The locator s' [rad].

Raises:
    ValueError: when the epoch cannot be converted to TT.)"),
      function<&fr::c2ixys>("c2ixys", {"x", "y", "s"},
                            R"(Celestial-to-intermediate matrix from the CIP coordinates and the CIO locator.

Args:
    x (float): CIP x [rad].
    y (float): CIP y [rad].
    s (float): CIO locator [rad].

Returns:
    tuple[tuple[float, float, float], ...]: The matrix as three row tuples.)"),
      function<&fr::polar_motion_matrix>("get_polar_motion_matrix", {"xp", "yp", "sp"},
                                         R"(Polar-motion matrix Rx(-yp)·Ry(-xp)·Rz(sp).

Args:
    xp (float): Pole x [rad].
    yp (float): Pole y [rad].
    sp (float): TIO locator [rad].

Returns:
    tuple[tuple[float, float, float], ...]: The matrix as three row tuples.)"),
      function(
          "get_xy_06", {"epoch"}, [](const ModifiedJulianDate& epoch) { return at_tt(epoch, &fr::cip_xy_06); },
          R"(CIP coordinates from the IAU 2006/2000A series at the epoch.

Args:
    epoch (ModifiedJulianDate): Epoch (taken in TT).

Returns:
    tuple[float, float]: (x, y) [rad].

Raises:
    ValueError: when the epoch cannot be converted to TT.)"),
      function(
          "get_gcrs_to_itrs_matrix", {"epoch", "xp", "yp", "dx", "dy"},
          [](const ModifiedJulianDate& epoch, double xp, double yp, double dx, double dy) {
            // The model is fixed to IAU 2000B, so the result equals that of the _with_model
            // variant for Balanced or Speed. The final false asks for the matrix as computed, not
            // transposed.
            return gcrs_to_itrs(epoch, xp, yp, dx, dy, fr::NutationChoice::Iau2000B, false);
          },
          itrs_matrix_doc("GCRS-to-ITRS matrix (IAU 2006 precession, IAU 2000B nutation) at the epoch.", false)
              .c_str()),
      function(
          "get_gcrs_to_itrs_matrix_with_model", {"epoch", "xp", "yp", "dx", "dy", "priority"},
          [](const ModifiedJulianDate& epoch, double xp, double yp, double dx, double dy,
             PerformancePriority priority) {
            // nutation_choice turns the priority into the series to use, the same mapping that
            // get_nutation applies, so both functions pick the same model for one priority.
            return gcrs_to_itrs(epoch, xp, yp, dx, dy, fr::nutation_choice(priority), false);
          },
          itrs_matrix_doc(R"(GCRS-to-ITRS matrix with the model of ``priority``.

The full IAU 2006/2000A series for Precision, IAU 2006 precession with IAU 2000B nutation
otherwise.)",
                          true)
              .c_str()),
      function(
          "get_itrs_to_gcrs_matrix", {"epoch", "xp", "yp", "dx", "dy"},
          [](const ModifiedJulianDate& epoch, double xp, double yp, double dx, double dy) {
            // Runs the same computation as get_gcrs_to_itrs_matrix and transposes at the end. For
            // equal arguments the two matrices are therefore exact transposes, and their product
            // is the identity up to rounding.
            return gcrs_to_itrs(epoch, xp, yp, dx, dy, fr::NutationChoice::Iau2000B, true);
          },
          itrs_matrix_doc("ITRS-to-GCRS matrix: the transpose of get_gcrs_to_itrs_matrix for the same arguments.",
                          false)
              .c_str()),
      function(
          "get_itrs_to_gcrs_matrix_with_model", {"epoch", "xp", "yp", "dx", "dy", "priority"},
          [](const ModifiedJulianDate& epoch, double xp, double yp, double dx, double dy,
             PerformancePriority priority) {
            // The priority must be the same as in the forward call for the two matrices to be
            // inverses. Mixing Precision with Balanced would leave the difference between the two
            // nutation series.
            return gcrs_to_itrs(epoch, xp, yp, dx, dy, fr::nutation_choice(priority), true);
          },
          itrs_matrix_doc("ITRS-to-GCRS matrix: the transpose of get_gcrs_to_itrs_matrix_with_model.", true).c_str()),
  };
  // Entries are added in table order. The first failure ends the loop, and functions added before
  // it are not removed again.
  for (PyMethodDef* def : defs) {
    if (!add_function(m, def)) return false;
  }
  // The RIC functions have a table of their own, and their outcome decides the final result once
  // this table has been added in full.
  return add_ric_functions(m);
}

}  // namespace nv::py
