// The eccentricity functions of the half-day tesseral resonance: cubic fits in e of the Hansen
// coefficients that weigh each resonant term, with their branch points at e = 0.65, 0.7 and
// 0.715. The deep-space SGP4 initialisation and PPT3 use the same fits.
#pragma once

namespace nv::sgp4 {

struct HalfDayEccentricityFunctions {
  double g201, g211, g310, g322, g410, g422, g520, g521, g532, g533;
};

inline HalfDayEccentricityFunctions half_day_eccentricity_functions(double e) {
  const double e2 = e * e;
  const double e3 = e * e2;
  HalfDayEccentricityFunctions g;
  g.g201 = -0.306 - (e - 0.64) * 0.440;
  if (e <= 0.65) {
    g.g211 = 3.616 - 13.2470 * e + 16.2900 * e2;
    g.g310 = -19.302 + 117.3900 * e - 228.4190 * e2 + 156.5910 * e3;
    g.g322 = -18.9068 + 109.7927 * e - 214.6334 * e2 + 146.5816 * e3;
    g.g410 = -41.122 + 242.6940 * e - 471.0940 * e2 + 313.9530 * e3;
    g.g422 = -146.407 + 841.8800 * e - 1629.014 * e2 + 1083.4350 * e3;
    g.g520 = -532.114 + 3017.977 * e - 5740.032 * e2 + 3708.2760 * e3;
  } else {
    g.g211 = -72.099 + 331.819 * e - 508.738 * e2 + 266.724 * e3;
    g.g310 = -346.844 + 1582.851 * e - 2415.925 * e2 + 1246.113 * e3;
    g.g322 = -342.585 + 1554.908 * e - 2366.899 * e2 + 1215.972 * e3;
    g.g410 = -1052.797 + 4758.686 * e - 7193.992 * e2 + 3651.957 * e3;
    g.g422 = -3581.690 + 16178.110 * e - 24462.770 * e2 + 12422.520 * e3;
    if (e > 0.715)
      g.g520 = -5149.66 + 29936.92 * e - 54087.36 * e2 + 31324.56 * e3;
    else
      g.g520 = 1464.74 - 4664.75 * e + 3763.64 * e2;
  }
  if (e < 0.7) {
    g.g533 = -919.22770 + 4988.6100 * e - 9064.7700 * e2 + 5542.21 * e3;
    g.g521 = -822.71072 + 4568.6173 * e - 8491.4146 * e2 + 5337.524 * e3;
    g.g532 = -853.66600 + 4690.2500 * e - 8624.7700 * e2 + 5341.4 * e3;
  } else {
    g.g533 = -37995.780 + 161616.52 * e - 229838.20 * e2 + 109377.94 * e3;
    g.g521 = -51752.104 + 218913.95 * e - 309468.16 * e2 + 146349.42 * e3;
    g.g532 = -40023.880 + 170470.89 * e - 242699.48 * e2 + 115605.82 * e3;
  }
  return g;
}

}  // namespace nv::sgp4
