#include "forces/atmosphere/jacchia/dtsub.hpp"

#include <cmath>

namespace nv::bodies::jacchia {

namespace {

// The polynomial terms shared by the bands, with tx the local time as a fraction of the day,
// f the scaled flux and y = cos(latitude). B and C (1-based in the model's description) are
// kDtsubB[i - 1] and kDtsubC[i - 1].
struct Terms {
  double tx, tx2, tx3, tx4, tx5, f, y;
};

// The lower-band polynomial without its height-independent part: C(1) + B(2) F + C(3..16) terms.
double lower_slope(const Terms& t) {
  const double* B = kDtsubB;
  const double* C = kDtsubC;
  return C[0] + B[1] * t.f + C[2] * t.tx * t.f + C[3] * t.tx2 * t.f + C[4] * t.tx3 * t.f + C[5] * t.tx4 * t.f +
         C[6] * t.tx5 * t.f + C[7] * t.tx * t.y + C[8] * t.tx2 * t.y + C[9] * t.tx3 * t.y + C[10] * t.tx4 * t.y +
         C[11] * t.tx5 * t.y + C[12] * t.y + C[13] * t.f * t.y + C[14] * t.tx * t.f * t.y + C[15] * t.tx2 * t.f * t.y;
}

// The correction at 200 km: C(17..23) terms.
double at_200(const Terms& t) {
  const double* C = kDtsubC;
  return C[16] + C[17] * t.tx * t.y + C[18] * t.tx2 * t.y + C[19] * t.tx3 * t.y + C[20] * t.f * t.y +
         C[21] * t.tx * t.f * t.y + C[22] * t.tx2 * t.f * t.y;
}

// The upper-band polynomial at height h (in hundreds of km), and its derivative in h.
double upper(const Terms& t, double h) {
  const double* B = kDtsubB;
  return B[0] + B[1] * t.f + B[2] * t.tx * t.f + B[3] * t.tx2 * t.f + B[4] * t.tx3 * t.f + B[5] * t.tx4 * t.f +
         B[6] * t.tx5 * t.f + B[7] * t.tx * t.y + B[8] * t.tx2 * t.y + B[9] * t.tx3 * t.y + B[10] * t.tx4 * t.y +
         B[11] * t.tx5 * t.y + B[12] * h * t.y + B[13] * t.tx * h * t.y + B[14] * t.tx2 * h * t.y +
         B[15] * t.tx3 * h * t.y + B[16] * t.tx4 * h * t.y + B[17] * t.tx5 * h * t.y + B[18] * t.y;
}
double upper_slope(const Terms& t) {
  const double* B = kDtsubB;
  return B[12] * t.y + B[13] * t.tx * t.y + B[14] * t.tx2 * t.y + B[15] * t.tx3 * t.y + B[16] * t.tx4 * t.y +
         B[17] * t.tx5 * t.y;
}

}  // namespace

double jb2008_temperature_correction(double f10, double local_solar_time_h, double latitude, double height_km) {
  const double z = height_km;
  if (!(z >= 120.0 && z <= 800.0)) return 0.0;
  Terms t;
  t.tx = local_solar_time_h / 24.0;
  t.tx2 = t.tx * t.tx;
  t.tx3 = t.tx2 * t.tx;
  t.tx4 = t.tx3 * t.tx;
  t.tx5 = t.tx4 * t.tx;
  t.f = (f10 - 100.0) / 100.0;
  t.y = std::cos(latitude);

  if (z <= 200.0) {
    // Cubic from 0 (value and slope) at 120 km to the 200 km value and slope.
    const double value = at_200(t);
    const double slope = lower_slope(t);
    const double cc = 3.0 * value - slope;
    const double dd = value - cc;
    const double zp = (z - 120.0) / 80.0;
    return cc * zp * zp + dd * zp * zp * zp;
  }
  if (z <= 240.0) return lower_slope(t) * (z - 200.0) / 50.0 + at_200(t);
  if (z <= 300.0) {
    // Cubic from the lower polynomial at 240 km to the upper one at 300 km.
    const double aa = lower_slope(t) * 0.8 + at_200(t);
    const double bb = lower_slope(t);
    const double value = upper(t, 3.0);
    const double slope = upper_slope(t);
    const double cc = 3.0 * value - slope - 3.0 * aa - 2.0 * bb;
    const double dd = value - aa - bb - cc;
    const double zp = (z - 240.0) / 60.0;
    return aa + bb * zp + cc * zp * zp + dd * zp * zp * zp;
  }
  if (z <= 600.0) return upper(t, z / 100.0);
  // Cubic from the 600 km value and slope to 0 with zero slope at 800 km.
  const double zp = (z - 600.0) / 100.0;
  const double aa = upper(t, 6.0);
  const double bb = upper_slope(t);
  const double cc = -(3.0 * aa + 4.0 * bb) / 4.0;
  const double dd = (aa + bb) / 4.0;
  return aa + bb * zp + cc * zp * zp + dd * zp * zp * zp;
}

}  // namespace nv::bodies::jacchia
