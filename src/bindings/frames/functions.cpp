// The module functions of `norvane.frames`: the matrices, angles and series of the IAU
// 1976/1980/1982 and IAU 2006/2000 reductions and the RIC rotations, for cross-checks and
// custom chains. Each converts the epoch to the scale its routine needs and calls it.
#include "bindings/frames/frames.hpp"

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

using frames_bind::matrix_to_python;
using nv::frames::Matrix3;

// `body(mjd)` at the epoch in TT or UT1, or null with the conversion's ValueError raised.
template <class Body>
PyObject* at_tt(const ModifiedJulianDate& epoch, Body&& body) {
  return frames_bind::at_mjd_in(epoch, TimeSystem::TT, body);
}
template <class Body>
PyObject* at_ut1(const ModifiedJulianDate& epoch, Body&& body) {
  return frames_bind::at_mjd_in(epoch, TimeSystem::UT1, body);
}

PyObject* matrix_at_tt(const ModifiedJulianDate& epoch, Matrix3 (*build)(double)) {
  return at_tt(epoch, [&](double tt) { return matrix_to_python(build(tt)); });
}

// TT first, then UT1, each straight from the given epoch.
bool tt_and_ut1(const ModifiedJulianDate& epoch, double& tt, double& ut1) {
  return frames_bind::mjd_in(epoch, TimeSystem::TT, tt) && frames_bind::mjd_in(epoch, TimeSystem::UT1, ut1);
}

PyObject* gcrs_to_itrs(const ModifiedJulianDate& epoch, double xp, double yp, double dx, double dy,
                       nv::frames::NutationChoice choice, bool transposed) {
  double tt = 0.0, ut1 = 0.0;
  if (!tt_and_ut1(epoch, tt, ut1)) return nullptr;
  const Matrix3 m = nv::frames::gcrs_to_itrs_matrix(choice, tt, ut1, xp, yp, dx, dy);
  return matrix_to_python(transposed ? Matrix3(m.transpose()) : m);
}

}  // namespace

bool add_frames_functions(PyObject* m) {
  static PyMethodDef* defs[] = {
      function("get_x_rotation_matrix", {"psi"},
               [](double psi) { return matrix_to_python(nv::frames::rotation_x(psi)); },
               "Rotation matrix about the x axis by `psi` radians (passive convention), as three row tuples."),
      function("get_y_rotation_matrix", {"theta"},
               [](double theta) { return matrix_to_python(nv::frames::rotation_y(theta)); },
               "Rotation matrix about the y axis by `theta` radians (passive convention), as three row tuples."),
      function("get_z_rotation_matrix", {"psi"},
               [](double psi) { return matrix_to_python(nv::frames::rotation_z(psi)); },
               "Rotation matrix about the z axis by `psi` radians (passive convention), as three row tuples."),
      function("get_pef_to_itrf_matrix", {"polar_x", "polar_y"},
               [](double x, double y) { return matrix_to_python(nv::frames::pef_to_itrf_matrix(x, y)); },
               "Polar-motion matrix W = Ry(-polar_x)·Rx(-polar_y) taking PEF to ITRF (pole in radians)."),
      function(
          "get_teme_to_pef_matrix", {"epoch"},
          [](const ModifiedJulianDate& epoch) {
            return at_ut1(epoch, [](double ut1) {
              return matrix_to_python(nv::frames::rotation_z(nv::frames::gmst_1982(ut1)));
            });
          },
          "TEME-to-PEF matrix Rz(GMST), the IAU 1982 sidereal angle at the epoch in UT1."),
      function(
          "get_teme_to_itrf_matrix", {"epoch", "polar_x", "polar_y"},
          [](const ModifiedJulianDate& epoch, double x, double y) {
            return at_ut1(epoch, [&](double ut1) {
              return matrix_to_python(nv::frames::teme_to_itrf_matrix(nv::frames::gmst_1982(ut1), x, y));
            });
          },
          "TEME-to-ITRF matrix W·Rz(GMST) at the epoch in UT1 with the given pole (radians)."),
      function(
          "get_j2000_to_teme_matrix", {"epoch", "delta_epsilon", "delta_psi"},
          [](const ModifiedJulianDate& epoch, double deps, double dpsi) {
            return at_tt(epoch,
                         [&](double tt) { return matrix_to_python(nv::frames::j2000_to_teme_matrix(tt, deps, dpsi)); });
          },
          "J2000-to-TEME matrix (IAU 1976 precession, IAU 1980 nutation with the given corrections in "
          "radians, equation of the equinoxes) at the epoch in TT."),
      function("get_gcrs_to_j2000_bias_matrix", {}, [] { return matrix_to_python(nv::frames::frame_bias()); },
               "The constant IAU 2000 frame-bias matrix taking GCRS to J2000."),
      function("get_j2000_to_gcrs_bias_matrix", {},
               [] { return matrix_to_python(Matrix3(nv::frames::frame_bias().transpose())); },
               "The constant frame-bias matrix taking J2000 to GCRS (transpose of the GCRS-to-J2000 bias)."),
      function(
          "get_1976_precession_matrix", {"epoch"},
          [](const ModifiedJulianDate& epoch) { return matrix_at_tt(epoch, &nv::frames::precession_matrix_1976); },
          "IAU 1976 precession matrix from J2000 to the mean equator and equinox of the epoch (TT)."),
      function(
          "get_2006_precession_matrix", {"epoch"},
          [](const ModifiedJulianDate& epoch) {
            return at_tt(epoch, [](double tt) {
              const auto a = nv::frames::precession_angles_2006(tt);
              return matrix_to_python(nv::frames::fw2m(a.gamb, a.phib, a.psib, a.epsa));
            });
          },
          "IAU 2006 bias-precession matrix from the Fukushima-Williams angles at the epoch (TT)."),
      function(
          "get_2006_precession_angles", {"epoch"},
          [](const ModifiedJulianDate& epoch) {
            return at_tt(epoch, [](double tt) {
              const auto a = nv::frames::precession_angles_2006(tt);
              return to_python(std::make_tuple(a.gamb, a.phib, a.psib, a.epsa));
            });
          },
          "IAU 2006 Fukushima-Williams precession angles (gamb, phib, psib, epsa) in radians at the epoch (TT)."),
      function(
          "get_2006_mean_obliquity", {"epoch"},
          [](const ModifiedJulianDate& epoch) {
            return at_tt(epoch, [](double tt) { return PyFloat_FromDouble(nv::frames::mean_obliquity_2006(tt)); });
          },
          "IAU 2006 mean obliquity of the ecliptic in radians at the epoch (TT)."),
      function("fw2m", {"gamb", "phib", "psi", "eps"},
               [](double g, double p, double s, double e) { return matrix_to_python(nv::frames::fw2m(g, p, s, e)); },
               "Rotation matrix Rx(-eps)·Rz(-psi)·Rx(phib)·Rz(gamb) from Fukushima-Williams angles (radians)."),
      function(
          "get_1980_nutation_matrix", {"epoch", "delta_epsilon", "delta_psi"},
          [](const ModifiedJulianDate& epoch, double deps, double dpsi) {
            return at_tt(epoch, [&](double tt) {
              const double eps0 = nv::frames::mean_obliquity_1976(tt);
              const auto [dpsi80, deps80] = nv::frames::nutation_1980(tt);
              return matrix_to_python(Matrix3(nv::frames::rotation_x(-(eps0 + deps80 + deps)) *
                                              nv::frames::rotation_z(-(dpsi80 + dpsi)) *
                                              nv::frames::rotation_x(eps0)));
            });
          },
          "IAU 1980 nutation matrix at the epoch (TT) with the given corrections (radians) added to the series."),
      function(
          "get_nutation", {"epoch", "priority"},
          [](const ModifiedJulianDate& epoch, PerformancePriority priority) {
            return at_tt(epoch, [&](double tt) {
              return to_python(nv::frames::nutation_2000(nv::frames::nutation_choice(priority), tt));
            });
          },
          "Nutation (dpsi, deps) in radians at the epoch (TT): IAU 2000A for Precision, IAU 2000B for "
          "Balanced and Speed, both with the IAU 2006 adjustment."),
      function(
          "get_era", {"epoch"},
          [](const ModifiedJulianDate& epoch) {
            return at_ut1(epoch, [](double ut1) { return PyFloat_FromDouble(nv::frames::earth_rotation_angle(ut1)); });
          },
          "Earth rotation angle in [0, 2π) radians at the epoch (UT1)."),
      function("fw2xy", {"gamb", "phib", "psi", "eps"},
               [](double g, double p, double s, double e) { return to_python(nv::frames::fw2xy(g, p, s, e)); },
               "CIP coordinates (x, y): the bottom row's first two elements of fw2m for the same angles."),
      function(
          "get_cio_locator_s06", {"epoch", "x", "y"},
          [](const ModifiedJulianDate& epoch, double x, double y) {
            return at_tt(epoch, [&](double tt) { return PyFloat_FromDouble(nv::frames::cio_locator_s06(tt, x, y)); });
          },
          "CIO locator s in radians (IAU 2006/2000A) at the epoch (TT) given the CIP x, y in radians."),
      function(
          "get_tio_locator_sp00", {"epoch"},
          [](const ModifiedJulianDate& epoch) {
            return at_tt(epoch, [](double tt) { return PyFloat_FromDouble(nv::frames::tio_locator_sp00(tt)); });
          },
          "TIO locator s' in radians at the epoch (TT)."),
      function("c2ixys", {"x", "y", "s"},
               [](double x, double y, double s) { return matrix_to_python(nv::frames::c2ixys(x, y, s)); },
               "Celestial-to-intermediate matrix from the CIP x, y and the CIO locator s (radians)."),
      function(
          "get_polar_motion_matrix", {"xp", "yp", "sp"},
          [](double xp, double yp, double sp) { return matrix_to_python(nv::frames::polar_motion_matrix(xp, yp, sp)); },
          "Polar-motion matrix Rx(-yp)·Ry(-xp)·Rz(sp) with the pole and the TIO locator in radians."),
      function(
          "get_xy_06", {"epoch"},
          [](const ModifiedJulianDate& epoch) {
            return at_tt(epoch, [](double tt) { return to_python(nv::frames::cip_xy_06(tt)); });
          },
          "CIP coordinates (x, y) in radians from the IAU 2006/2000A series at the epoch (TT)."),
      function(
          "get_gcrs_to_itrs_matrix", {"epoch", "xp", "yp", "dx", "dy"},
          [](const ModifiedJulianDate& epoch, double xp, double yp, double dx, double dy) {
            return gcrs_to_itrs(epoch, xp, yp, dx, dy, nv::frames::NutationChoice::Iau2000B, false);
          },
          "GCRS-to-ITRS matrix (IAU 2006 precession, IAU 2000B nutation) at the epoch (TT and UT1) with the "
          "pole xp, yp and the celestial pole offsets dx, dy in radians."),
      function(
          "get_gcrs_to_itrs_matrix_with_model", {"epoch", "xp", "yp", "dx", "dy", "priority"},
          [](const ModifiedJulianDate& epoch, double xp, double yp, double dx, double dy,
             PerformancePriority priority) {
            return gcrs_to_itrs(epoch, xp, yp, dx, dy, nv::frames::nutation_choice(priority), false);
          },
          "GCRS-to-ITRS matrix with the model of `priority`: the full IAU 2006/2000A series for Precision, "
          "IAU 2006 precession with IAU 2000B nutation otherwise."),
      function(
          "get_itrs_to_gcrs_matrix", {"epoch", "xp", "yp", "dx", "dy"},
          [](const ModifiedJulianDate& epoch, double xp, double yp, double dx, double dy) {
            return gcrs_to_itrs(epoch, xp, yp, dx, dy, nv::frames::NutationChoice::Iau2000B, true);
          },
          "ITRS-to-GCRS matrix: the transpose of get_gcrs_to_itrs_matrix for the same arguments."),
      function(
          "get_itrs_to_gcrs_matrix_with_model", {"epoch", "xp", "yp", "dx", "dy", "priority"},
          [](const ModifiedJulianDate& epoch, double xp, double yp, double dx, double dy,
             PerformancePriority priority) {
            return gcrs_to_itrs(epoch, xp, yp, dx, dy, nv::frames::nutation_choice(priority), true);
          },
          "ITRS-to-GCRS matrix: the transpose of get_gcrs_to_itrs_matrix_with_model."),
  };
  for (PyMethodDef* def : defs) {
    if (!add_function(m, def)) return false;
  }
  return add_ric_functions(m);
}

}  // namespace nv::py
