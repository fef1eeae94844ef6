// NRLMSISE-00, written from the model's published description and coefficient arrays. The
// structure follows the model's own decomposition: spherical-harmonic expansions of the
// thermospheric parameters (globe, and its reduced form for the lower atmosphere), Bates
// temperature profiles with spline-joined lower segments, diffusive and mixed densities joined
// across the turbopause, and chemistry and flux corrections.
#include "forces/atmosphere/nrlmsise/model.hpp"

#include <cmath>

#include "forces/atmosphere/nrlmsise/coefficients.hpp"
#include "forces/atmosphere/nrlmsise/detail/phase_tables.hpp"

namespace nv::bodies::nrlmsise {

Switches Switches::standard() {
  Switches s;
  s.values.fill(1.0);
  s.values[9] = -1.0;
  return s;
}

Switches Switches::daily_ap_cgs() {
  Switches s;
  s.values.fill(1.0);
  s.values[0] = 0.0;
  return s;
}

namespace {

constexpr double DEG_TO_RAD = 1.74533e-2;  // the model's own rounded value
constexpr double DAY_TO_RAD = 1.72142e-2;  // 2 pi / 365
constexpr double HOUR_TO_RAD = 0.2618;     // 2 pi / 24
constexpr double SEC_TO_RAD = 7.2722e-5;   // 2 pi / 86400
constexpr double GAS_CONSTANT = 831.4;     // in the model's units (g, cm, K)

// Each expansion array has an index in the seasonal memo: pt, ps, pd[0..8], ptl[0..3], pma[0..9].
constexpr int PT = 0, kPs = 1, kPd = 2, kPtl = 11, kPma = 15, kArrayCount = 25;

// The eight day-of-year cosines an expansion reads, per array.
struct SeasonalMemo {
  int day_of_year = -1000000;
  double c1 = 1.0, s1 = 0.0, c2 = 1.0, s2 = 0.0;  // of the day's annual and semiannual angles
  double cosines[kArrayCount][8];
};

const double* array_at(int index) {
  if (index == PT) return pt;
  if (index == kPs) return ps;
  if (index < kPtl) return pd[index - kPd];
  if (index < kPma) return ptl[index - kPtl];
  return pma[index - kPma];
}

// The phase days of the eight seasonal terms of each array, as cosine and sine of their angle,
// so that a new day of year costs two sine-cosine pairs (cos(a - b) = cos a cos b + sin a sin b).
struct SeasonalPhases {
  static constexpr int kPhaseIndex[8] = {31, 17, 13, 38, 81, 86, 84, 88};
  static constexpr double kHarmonic[8] = {1, 2, 1, 2, 1, 2, 1, 2};
  double cos_phase[kArrayCount][8];
  double sin_phase[kArrayCount][8];
  SeasonalPhases() {
    for (int k = 0; k < kArrayCount; ++k) {
      const double* p = array_at(k);
      for (int j = 0; j < 8; ++j) {
        const double angle = kHarmonic[j] * DAY_TO_RAD * p[kPhaseIndex[j]];
        cos_phase[k][j] = std::cos(angle);
        sin_phase[k][j] = std::sin(angle);
      }
    }
  }
};

// A cosine and sine pair, so that cos(a - b) costs two products when both pairs are known.
struct Trig {
  double c = 1.0, s = 0.0;
  static Trig of(double angle) { return {std::cos(angle), std::sin(angle)}; }
};
double cos_diff(const Trig& a, const Trig& b) { return a.c * b.c + a.s * b.s; }

// The local-time, universal-time and longitude phases of the full expansions (pt, ps, pd).
struct DiurnalPhases {
  enum { kTloc131, kTloc124, kSec71, kSec79, kSec58, kSec75, kLon97, kLon136, kLon63, kLon118, kCount };
  Trig phase[kPd + 9][kCount];
  DiurnalPhases() {
    for (int k = 0; k < kPd + 9; ++k) {
      const double* p = array_at(k);
      Trig* t = phase[k];
      t[kTloc131] = Trig::of(HOUR_TO_RAD * p[131]);
      t[kTloc124] = Trig::of(HOUR_TO_RAD * p[124]);
      t[kSec71] = Trig::of(SEC_TO_RAD * p[71]);
      t[kSec79] = Trig::of(SEC_TO_RAD * p[79]);
      t[kSec58] = Trig::of(SEC_TO_RAD * p[58]);
      t[kSec75] = Trig::of(SEC_TO_RAD * p[75]);
      t[kLon97] = Trig::of(DEG_TO_RAD * p[97]);
      t[kLon136] = Trig::of(DEG_TO_RAD * p[136]);
      t[kLon63] = Trig::of(DEG_TO_RAD * p[63]);
      t[kLon118] = Trig::of(DEG_TO_RAD * p[118]);
    }
  }
};

const DiurnalPhases& diurnal_phases() {
  static const DiurnalPhases phases;
  return phases;
}

const SeasonalPhases& seasonal_phases() {
  static const SeasonalPhases phases;
  return phases;
}

// The seasonal cosines of one array for a day of year, computed on first use: a single
// evaluation reads only the arrays its height needs, and successive calls often share the day.
const double* seasonal_cosines(int day_of_year, int index) {
  const SeasonalPhases& phases = seasonal_phases();
  thread_local SeasonalMemo memo;
  thread_local bool ready[kArrayCount] = {};
  if (memo.day_of_year != day_of_year) {
    const double d = day_of_year;
    memo.c1 = std::cos(DAY_TO_RAD * d);
    memo.s1 = std::sin(DAY_TO_RAD * d);
    memo.c2 = std::cos(2.0 * DAY_TO_RAD * d);
    memo.s2 = std::sin(2.0 * DAY_TO_RAD * d);
    for (bool& r : ready) r = false;
    memo.day_of_year = day_of_year;
  }
  double* out = memo.cosines[index];
  if (!ready[index]) {
    const double* cp = phases.cos_phase[index];
    const double* sp = phases.sin_phase[index];
    for (int j = 0; j < 8; j += 2) {
      out[j] = memo.c1 * cp[j] + memo.s1 * sp[j];
      out[j + 1] = memo.c2 * cp[j + 1] + memo.s2 * sp[j + 1];
    }
    ready[index] = true;
  }
  return out;
}

// Everything one evaluation shares between its expansions and profiles.
struct Context {
  const ModelInput* in = nullptr;
  double sw[24]{};   // main-term switches
  double swc[24]{};  // cross-term switches
  int day_of_year = 0;
  double gsurf = 0.0;  // gravity at the latitude, cm/s^2
  double re = 0.0;     // effective Earth radius, km
  double plg[4][9]{};  // associated Legendre functions of the latitude
  double ctloc = 0.0, stloc = 0.0, c2tloc = 0.0, s2tloc = 0.0, c3tloc = 0.0, s3tloc = 0.0;
  double dfa = 0.0;
  // Angles of the evaluation: local solar time, universal time, longitude, and universal time
  // plus twice the longitude.
  Trig tloc, sec, lon, sec_2lon;
  // The ap responses of the (p[24], p[25]) pairs met so far: several arrays share a pair, and
  // the arrays interleave.
  static constexpr int kG0Slots = kArrayCount;
  double g0_keys[kG0Slots][2];
  double g0_values[kG0Slots][7];
  int g0_count = 0;
  // The geomagnetic activity functions of the last full expansion; the reduced expansions of
  // the lower thermosphere reuse them, as the model does.
  double apdf = 0.0;
  double apt0 = 0.0;
  double dm28 = 0.0;  // mixed N2 density at the thermosphere's lower edge, for the mesosphere
  // Node temperatures and end gradients of the spline-joined profile segments.
  double zn1[5]{}, tn1[5]{}, tn2[4]{}, tn3[5]{}, tgn1[2]{}, tgn2[2]{}, tgn3[2]{};
};

void set_switches(Context& c, const Switches& s) {
  for (int i = 0; i < 24; ++i) {
    const double v = s.values[i];
    if (i == 9) {
      c.sw[i] = v;
      c.swc[i] = v;
    } else {
      c.sw[i] = v == 1.0 ? 1.0 : 0.0;
      c.swc[i] = v > 0.0 ? 1.0 : 0.0;
    }
  }
}

void set_latitude_terms(Context& c) {
  const double x = std::sin(c.in->latitude_deg * DEG_TO_RAD);
  const double s = std::cos(c.in->latitude_deg * DEG_TO_RAD);
  const double x2 = x * x, x4 = x2 * x2, s2 = s * s;
  auto& p = c.plg;
  p[0][1] = x;
  p[0][2] = 0.5 * (3.0 * x2 - 1.0);
  p[0][3] = 0.5 * (5.0 * x * x2 - 3.0 * x);
  p[0][4] = (35.0 * x4 - 30.0 * x2 + 3.0) / 8.0;
  p[0][5] = (63.0 * x2 * x2 * x - 70.0 * x2 * x + 15.0 * x) / 8.0;
  p[0][6] = (11.0 * x * p[0][5] - 5.0 * p[0][4]) / 6.0;
  p[1][1] = s;
  p[1][2] = 3.0 * x * s;
  p[1][3] = 1.5 * (5.0 * x2 - 1.0) * s;
  p[1][4] = 2.5 * (7.0 * x2 * x - 3.0 * x) * s;
  p[1][5] = 1.875 * (21.0 * x4 - 14.0 * x2 + 1.0) * s;
  p[1][6] = (11.0 * x * p[1][5] - 6.0 * p[1][4]) / 5.0;
  p[2][2] = 3.0 * s2;
  p[2][3] = 15.0 * s2 * x;
  p[2][4] = 7.5 * (7.0 * x2 - 1.0) * s2;
  p[2][5] = 3.0 * x * p[2][4] - 2.0 * p[2][3];
  p[2][6] = (11.0 * x * p[2][5] - 7.0 * p[2][4]) / 4.0;
  p[2][7] = (13.0 * x * p[2][6] - 8.0 * p[2][5]) / 5.0;
  p[3][3] = 15.0 * s2 * s;
  p[3][4] = 105.0 * s2 * s * x;
  p[3][5] = (9.0 * x * p[3][4] - 7.0 * p[3][3]) / 2.0;
  p[3][6] = (11.0 * x * p[3][5] - 8.0 * p[3][4]) / 3.0;

  const double tloc = c.in->local_solar_time_h;
  c.tloc = Trig::of(HOUR_TO_RAD * tloc);
  if (!(c.sw[7] == 0.0 && c.sw[8] == 0.0 && c.sw[14] == 0.0)) {
    c.stloc = c.tloc.s;
    c.ctloc = c.tloc.c;
    c.s2tloc = std::sin(2.0 * HOUR_TO_RAD * tloc);
    c.c2tloc = std::cos(2.0 * HOUR_TO_RAD * tloc);
    c.s3tloc = std::sin(3.0 * HOUR_TO_RAD * tloc);
    c.c3tloc = std::cos(3.0 * HOUR_TO_RAD * tloc);
  }
  c.dfa = c.in->f107a - 150.0;
  c.sec = Trig::of(SEC_TO_RAD * c.in->seconds_of_day);
  c.lon = Trig::of(DEG_TO_RAD * c.in->longitude_deg);
  c.sec_2lon = Trig::of(SEC_TO_RAD * c.in->seconds_of_day + 2.0 * DEG_TO_RAD * c.in->longitude_deg);
}

// Geomagnetic activity response to the 3-hour ap history, with exponential decay weights.
double g0(double a, const double* p) {
  const double k = std::sqrt(p[24] * p[24]);
  return a - 4.0 + (p[25] - 1.0) * (a - 4.0 + (std::exp(-k * (a - 4.0)) - 1.0) / k);
}
double sg0(Context& c, double ex, const double* p, const std::array<double, 7>& ap) {
  const double* g = nullptr;
  for (int k = 0; k < c.g0_count && g == nullptr; ++k)
    if (c.g0_keys[k][0] == p[24] && c.g0_keys[k][1] == p[25]) g = c.g0_values[k];
  if (g == nullptr) {
    const int k = c.g0_count < Context::kG0Slots ? c.g0_count++ : Context::kG0Slots - 1;
    for (int i = 1; i < 7; ++i) c.g0_values[k][i] = g0(ap[i], p);
    c.g0_keys[k][0] = p[24];
    c.g0_keys[k][1] = p[25];
    g = c.g0_values[k];
  }
  const double ex2 = ex * ex, ex3 = ex2 * ex, ex4 = ex2 * ex2, ex8 = ex4 * ex4, ex12 = ex8 * ex4;
  const double ex19 = ex12 * ex4 * ex3;
  const double sumex = 1.0 + (1.0 - ex19) / (1.0 - ex) * std::sqrt(ex);
  return (g[1] + (g[2] * ex + g[3] * ex2 + g[4] * ex3 + (g[5] * ex4 + g[6] * ex12) * (1.0 - ex8) / (1.0 - ex))) / sumex;
}

// The full expansion of a thermospheric parameter (relative variation about its mean).
double globe(Context& c, int index) {
  const double* p = array_at(index);
  const ModelInput& in = *c.in;
  const double* cs = seasonal_cosines(c.day_of_year, index);
  const double cd32 = cs[0], cd18 = cs[1], cd14 = cs[2], cd39 = cs[3];
  const auto& plg = c.plg;
  const double* sw = c.sw;
  const double* swc = c.swc;
  double t[15] = {};
  const Trig* ph = diurnal_phases().phase[index];

  const double df = in.f107 - in.f107a;
  const double dfa = c.dfa;
  t[0] = p[19] * df * (1.0 + p[59] * dfa) + p[20] * df * df + p[21] * dfa + p[29] * dfa * dfa;
  const double f1 = 1.0 + (p[47] * dfa + p[19] * df + p[20] * df * df) * swc[1];
  const double f2 = 1.0 + (p[49] * dfa + p[19] * df + p[20] * df * df) * swc[1];

  t[1] = (p[1] * plg[0][2] + p[2] * plg[0][4] + p[22] * plg[0][6]) + (p[14] * plg[0][2]) * dfa * swc[1] +
         p[26] * plg[0][1];
  t[2] = p[18] * cd32;
  t[3] = (p[15] + p[16] * plg[0][2]) * cd18;
  t[4] = f1 * (p[9] * plg[0][1] + p[10] * plg[0][3]) * cd14;
  t[5] = p[37] * plg[0][1] * cd39;

  if (sw[7] != 0.0) {
    const double t71 = (p[11] * plg[1][2]) * cd14 * swc[5];
    const double t72 = (p[12] * plg[1][2]) * cd14 * swc[5];
    t[6] = f2 * ((p[3] * plg[1][1] + p[4] * plg[1][3] + p[27] * plg[1][5] + t71) * c.ctloc +
                 (p[6] * plg[1][1] + p[7] * plg[1][3] + p[28] * plg[1][5] + t72) * c.stloc);
  }
  if (sw[8] != 0.0) {
    const double t81 = (p[23] * plg[2][3] + p[35] * plg[2][5]) * cd14 * swc[5];
    const double t82 = (p[33] * plg[2][3] + p[36] * plg[2][5]) * cd14 * swc[5];
    t[7] = f2 * ((p[5] * plg[2][2] + p[41] * plg[2][4] + t81) * c.c2tloc +
                 (p[8] * plg[2][2] + p[42] * plg[2][4] + t82) * c.s2tloc);
  }
  if (sw[14] != 0.0) {
    t[13] = f2 * ((p[39] * plg[3][3] + (p[93] * plg[3][4] + p[46] * plg[3][6]) * cd14 * swc[5]) * c.s3tloc +
                  (p[40] * plg[3][3] + (p[94] * plg[3][4] + p[48] * plg[3][6]) * cd14 * swc[5]) * c.c3tloc);
  }

  if (sw[9] == -1.0) {
    if (p[51] != 0.0) {
      double exp1 = std::exp(-10800.0 * std::sqrt(p[51] * p[51]) /
                             (1.0 + p[138] * (45.0 - std::sqrt(in.latitude_deg * in.latitude_deg))));
      if (exp1 > 0.99999) exp1 = 0.99999;
      c.apt0 = sg0(c, exp1, p, in.ap_history);
      t[8] = c.apt0 * (p[50] + p[96] * plg[0][2] + p[54] * plg[0][4] +
                       (p[125] * plg[0][1] + p[126] * plg[0][3] + p[127] * plg[0][5]) * cd14 * swc[5] +
                       (p[128] * plg[1][1] + p[129] * plg[1][3] + p[130] * plg[1][5]) * swc[7] *
                           cos_diff(c.tloc, ph[DiurnalPhases::kTloc131]));
    }
  } else {
    const double apd = in.ap_daily - 4.0;
    double p44 = p[43];
    const double p45 = p[44];
    if (p44 < 0.0) p44 = 1.0e-5;
    c.apdf = apd + (p45 - 1.0) * (apd + (std::exp(-p44 * apd) - 1.0) / p44);
    if (sw[9] != 0.0) {
      t[8] = c.apdf * (p[32] + p[45] * plg[0][2] + p[34] * plg[0][4] +
                       (p[100] * plg[0][1] + p[101] * plg[0][3] + p[102] * plg[0][5]) * cd14 * swc[5] +
                       (p[121] * plg[1][1] + p[122] * plg[1][3] + p[123] * plg[1][5]) * swc[7] *
                           cos_diff(c.tloc, ph[DiurnalPhases::kTloc124]));
    }
  }

  if (sw[10] != 0.0 && in.longitude_deg > -1000.0) {
    if (sw[11] != 0.0) {
      t[10] = (1.0 + p[80] * dfa * swc[1]) *
              ((p[64] * plg[1][2] + p[65] * plg[1][4] + p[66] * plg[1][6] + p[103] * plg[1][1] + p[104] * plg[1][3] +
                p[105] * plg[1][5] + swc[5] * (p[109] * plg[1][1] + p[110] * plg[1][3] + p[111] * plg[1][5]) * cd14) *
                   c.lon.c +
               (p[90] * plg[1][2] + p[91] * plg[1][4] + p[92] * plg[1][6] + p[106] * plg[1][1] + p[107] * plg[1][3] +
                p[108] * plg[1][5] + swc[5] * (p[112] * plg[1][1] + p[113] * plg[1][3] + p[114] * plg[1][5]) * cd14) *
                   c.lon.s);
    }
    if (sw[12] != 0.0) {
      t[11] =
          (1.0 + p[95] * plg[0][1]) * (1.0 + p[81] * dfa * swc[1]) * (1.0 + p[119] * plg[0][1] * swc[5] * cd14) *
          ((p[68] * plg[0][1] + p[69] * plg[0][3] + p[70] * plg[0][5]) * cos_diff(c.sec, ph[DiurnalPhases::kSec71]));
      t[11] += swc[11] * (p[76] * plg[2][3] + p[77] * plg[2][5] + p[78] * plg[2][7]) *
               cos_diff(c.sec_2lon, ph[DiurnalPhases::kSec79]) * (1.0 + p[137] * dfa * swc[1]);
    }
    if (sw[13] != 0.0) {
      if (sw[9] == -1.0) {
        if (p[51] != 0.0) {
          t[12] = c.apt0 * swc[11] * (1.0 + p[132] * plg[0][1]) *
                      ((p[52] * plg[1][2] + p[98] * plg[1][4] + p[67] * plg[1][6]) *
                       cos_diff(c.lon, ph[DiurnalPhases::kLon97])) +
                  c.apt0 * swc[11] * swc[5] * (p[133] * plg[1][1] + p[134] * plg[1][3] + p[135] * plg[1][5]) * cd14 *
                      cos_diff(c.lon, ph[DiurnalPhases::kLon136]) +
                  c.apt0 * swc[12] * (p[55] * plg[0][1] + p[56] * plg[0][3] + p[57] * plg[0][5]) *
                      cos_diff(c.sec, ph[DiurnalPhases::kSec58]);
        }
      } else {
        t[12] = c.apdf * swc[11] * (1.0 + p[120] * plg[0][1]) *
                    ((p[60] * plg[1][2] + p[61] * plg[1][4] + p[62] * plg[1][6]) *
                     cos_diff(c.lon, ph[DiurnalPhases::kLon63])) +
                c.apdf * swc[11] * swc[5] * (p[115] * plg[1][1] + p[116] * plg[1][3] + p[117] * plg[1][5]) * cd14 *
                    cos_diff(c.lon, ph[DiurnalPhases::kLon118]) +
                c.apdf * swc[12] * (p[83] * plg[0][1] + p[84] * plg[0][3] + p[85] * plg[0][5]) *
                    cos_diff(c.sec, ph[DiurnalPhases::kSec75]);
      }
    }
  }

  double tinf = p[30];
  for (int i = 0; i < 14; ++i) tinf += std::fabs(sw[i + 1]) * t[i];
  return tinf;
}

// The reduced expansion of the lower-thermosphere and middle-atmosphere node temperatures.
double globe_reduced(const Context& c, int index) {
  const double* p = array_at(index);
  const double* cs = seasonal_cosines(c.day_of_year, index);
  const double cd32 = cs[0], cd18 = cs[1], cd14 = cs[2], cd39 = cs[3];
  const auto& plg = c.plg;
  const double* sw = c.sw;
  const double* swc = c.swc;
  double t[14] = {};

  t[0] = p[21] * c.dfa;
  t[1] = p[1] * plg[0][2] + p[2] * plg[0][4] + p[22] * plg[0][6] + p[26] * plg[0][1] + p[14] * plg[0][3] +
         p[59] * plg[0][5];
  t[2] = (p[18] + p[47] * plg[0][2] + p[29] * plg[0][4]) * cd32;
  t[3] = (p[15] + p[16] * plg[0][2] + p[30] * plg[0][4]) * cd18;
  t[4] = (p[9] * plg[0][1] + p[10] * plg[0][3] + p[20] * plg[0][5]) * cd14;
  t[5] = (p[37] * plg[0][1]) * cd39;
  if (sw[7] != 0.0) {
    const double t71 = p[11] * plg[1][2] * cd14 * swc[5];
    const double t72 = p[12] * plg[1][2] * cd14 * swc[5];
    t[6] =
        (p[3] * plg[1][1] + p[4] * plg[1][3] + t71) * c.ctloc + (p[6] * plg[1][1] + p[7] * plg[1][3] + t72) * c.stloc;
  }
  if (sw[8] != 0.0) {
    const double t81 = (p[23] * plg[2][3] + p[35] * plg[2][5]) * cd14 * swc[5];
    const double t82 = (p[33] * plg[2][3] + p[36] * plg[2][5]) * cd14 * swc[5];
    t[7] = (p[5] * plg[2][2] + p[41] * plg[2][4] + t81) * c.c2tloc +
           (p[8] * plg[2][2] + p[42] * plg[2][4] + t82) * c.s2tloc;
  }
  if (sw[14] != 0.0) t[13] = p[39] * plg[3][3] * c.s3tloc + p[40] * plg[3][3] * c.c3tloc;
  if (sw[9] != 0.0) {
    if (sw[9] == 1.0) t[8] = c.apdf * (p[32] + p[45] * plg[0][2] * swc[2]);
    if (sw[9] == -1.0) t[8] = p[50] * c.apt0 + p[96] * plg[0][2] * c.apt0 * swc[2];
  }
  if (!(sw[10] == 0.0 || sw[11] == 0.0 || c.in->longitude_deg <= -1000.0)) {
    t[10] = (1.0 + plg[0][1] * (p[80] * swc[5] * cs[4] + p[85] * swc[6] * cs[5]) + p[83] * swc[3] * cs[6] +
             p[87] * swc[4] * cs[7]) *
            ((p[64] * plg[1][2] + p[65] * plg[1][4] + p[66] * plg[1][6] + p[74] * plg[1][1] + p[75] * plg[1][3] +
              p[76] * plg[1][5]) *
                 c.lon.c +
             (p[90] * plg[1][2] + p[91] * plg[1][4] + p[92] * plg[1][6] + p[77] * plg[1][1] + p[78] * plg[1][3] +
              p[79] * plg[1][5]) *
                 c.lon.s);
  }
  double tt = 0.0;
  for (int i = 0; i < 14; ++i) tt += std::fabs(sw[i + 1]) * t[i];
  return tt;
}

// ---- profiles --------------------------------------------------------------------------------

double zeta(const Context& c, double zz, double zl) { return (zz - zl) * (c.re + zl) / (c.re + zz); }

// Second derivatives of the natural cubic spline through (x, y) with end slopes yp1 and ypn
// (slopes above 1e30 mean a free end).
void spline(const double* x, const double* y, int n, double yp1, double ypn, double* y2) {
  double u[8];
  if (yp1 > 0.99e30) {
    y2[0] = 0.0;
    u[0] = 0.0;
  } else {
    y2[0] = -0.5;
    u[0] = (3.0 / (x[1] - x[0])) * ((y[1] - y[0]) / (x[1] - x[0]) - yp1);
  }
  for (int i = 1; i < n - 1; ++i) {
    const double sig = (x[i] - x[i - 1]) / (x[i + 1] - x[i - 1]);
    const double p = sig * y2[i - 1] + 2.0;
    y2[i] = (sig - 1.0) / p;
    u[i] =
        (6.0 * ((y[i + 1] - y[i]) / (x[i + 1] - x[i]) - (y[i] - y[i - 1]) / (x[i] - x[i - 1])) / (x[i + 1] - x[i - 1]) -
         sig * u[i - 1]) /
        p;
  }
  double qn = 0.0, un = 0.0;
  if (!(ypn > 0.99e30)) {
    qn = 0.5;
    un = (3.0 / (x[n - 1] - x[n - 2])) * (ypn - (y[n - 1] - y[n - 2]) / (x[n - 1] - x[n - 2]));
  }
  y2[n - 1] = (un - qn * u[n - 2]) / (qn * y2[n - 2] + 1.0);
  for (int k = n - 2; k >= 0; --k) y2[k] = y2[k] * y2[k + 1] + u[k];
}

double splint(const double* xa, const double* ya, const double* y2a, int n, double x) {
  int lo = 0, hi = n - 1;
  while (hi - lo > 1) {
    const int k = (hi + lo) / 2;
    if (xa[k] > x)
      hi = k;
    else
      lo = k;
  }
  const double h = xa[hi] - xa[lo];
  const double a = (xa[hi] - x) / h;
  const double b = (x - xa[lo]) / h;
  return a * ya[lo] + b * ya[hi] + ((a * a * a - a) * y2a[lo] + (b * b * b - b) * y2a[hi]) * h * h / 6.0;
}

// Integral of the spline from xa[0] to x.
double splini(const double* xa, const double* ya, const double* y2a, int n, double x) {
  double yi = 0.0;
  int lo = 0, hi = 1;
  while (x > xa[lo] && hi < n) {
    double xx = x;
    if (hi < n - 1) xx = x < xa[hi] ? x : xa[hi];
    const double h = xa[hi] - xa[lo];
    const double a = (xa[hi] - xx) / h;
    const double b = (xx - xa[lo]) / h;
    const double a2 = a * a, b2 = b * b;
    yi += ((1.0 - a2) * ya[lo] / 2.0 + b2 * ya[hi] / 2.0 +
           ((-(1.0 + a2 * a2) / 4.0 + a2 / 2.0) * y2a[lo] + (b2 * b2 / 4.0 - b2 / 2.0) * y2a[hi]) * h * h / 6.0) *
          h;
    ++lo;
    ++hi;
  }
  return yi;
}

// One spline-joined segment of the temperature profile through nodes zn (descending heights)
// with inverse temperatures spline-interpolated in geopotential height. Gives the temperature
// at `alt` and, when xm is not 0, multiplies `density` by the hydrostatic factor.
struct Segment {
  double xs[8], ys[8], y2[8];
  double x = 0.0, z1 = 0.0, t1 = 0.0, zgdif = 0.0;
  int n = 0;
};

// The segment's lowest node bounds the height except at the ground segment, which the model
// extrapolates below 0 km.
Segment make_segment(const Context& c, double alt, const double* zn, const double* tn, const double* tgn, int n,
                     bool extrapolate_below = false) {
  Segment s;
  s.n = n;
  const double z = (extrapolate_below || alt > zn[n - 1]) ? alt : zn[n - 1];
  s.z1 = zn[0];
  const double z2 = zn[n - 1];
  s.t1 = tn[0];
  const double t2 = tn[n - 1];
  const double zg = zeta(c, z, s.z1);
  s.zgdif = zeta(c, z2, s.z1);
  for (int k = 0; k < n; ++k) {
    s.xs[k] = zeta(c, zn[k], s.z1) / s.zgdif;
    s.ys[k] = 1.0 / tn[k];
  }
  const double yd1 = -tgn[0] / (s.t1 * s.t1) * s.zgdif;
  const double yd2 = -tgn[1] / (t2 * t2) * s.zgdif * std::pow((c.re + z2) / (c.re + s.z1), 2.0);
  spline(s.xs, s.ys, n, yd1, yd2, s.y2);
  s.x = zg / s.zgdif;
  return s;
}

// The temperature side of the upper-thermosphere profile at one height: every species
// evaluated at that height shares it, so one evaluation computes it once per height.
struct ProfilePoint {
  double alt = NAN, tinf = NAN, tlb = NAN;
  double zg2 = 0.0, tt = 0.0, tz = 0.0;
  bool below = false;     // under zn1[0]: the spline segment applies
  double integral = 0.0;  // the segment's inverse-temperature integral up to the height
};

// The hydrostatic factors of one species at one profile point; the density is
// ((dlb * bates_power) * bates_exp), times (spline_power * spline_exp) in that order below
// zn1[0], the same products as a direct evaluation.
struct DensityFactors {
  const ProfilePoint* point = nullptr;
  double xm = NAN, alpha = NAN;
  double bates_power = 0.0, bates_exp = 0.0, spline_power = 0.0, spline_exp = 0.0;
};

// Per-evaluation memos of the profile: the spline segment below zn1[0] depends only on the
// Bates parameters (the height enters through x alone), and points and factors repeat for the
// species and the mixed atmosphere at the same height.
struct ProfileMemo {
  static constexpr int kPoints = 12, kFactors = 8;
  double seg_tinf = NAN, seg_tlb = NAN, seg_s2 = NAN;
  Segment seg;
  ProfilePoint points[kPoints];
  DensityFactors factors[kFactors];
  int point_count = 0, factor_count = 0;
};

const Segment& upper_segment(Context& c, ProfileMemo& m, double tinf, double tlb, double zlb, double s2) {
  if (!(m.seg_tinf == tinf && m.seg_tlb == tlb && m.seg_s2 == s2)) {
    // The segment's upper end takes the Bates temperature and gradient at za.
    const double za = c.zn1[0];
    const double ta = tinf - (tinf - tlb) * std::exp(-s2 * zeta(c, za, zlb));
    c.tgn1[0] = (tinf - ta) * s2 * std::pow((c.re + zlb) / (c.re + za), 2.0);
    c.tn1[0] = ta;
    m.seg = make_segment(c, za, c.zn1, c.tn1, c.tgn1, 5);
    m.seg_tinf = tinf;
    m.seg_tlb = tlb;
    m.seg_s2 = s2;
  }
  return m.seg;
}

const ProfilePoint& profile_point(Context& c, ProfileMemo& m, double alt, double tinf, double tlb, double zlb,
                                  double s2) {
  for (int i = 0; i < m.point_count; ++i) {
    const ProfilePoint& p = m.points[i];
    if (p.alt == alt && p.tinf == tinf && p.tlb == tlb) return p;
  }
  // More heights than slots cannot occur in one evaluation; start over rather than let a factor
  // keep pointing at a reused slot.
  if (m.point_count == ProfileMemo::kPoints) m.point_count = m.factor_count = 0;
  ProfilePoint& p = m.points[m.point_count++];
  p = ProfilePoint{};
  const double za = c.zn1[0];
  const double z = alt > za ? alt : za;
  p.zg2 = zeta(c, z, zlb);
  p.tt = tinf - (tinf - tlb) * std::exp(-s2 * p.zg2);
  p.tz = p.tt;
  p.below = alt < za;
  if (p.below) {
    const Segment& seg = upper_segment(c, m, tinf, tlb, zlb, s2);
    const double x = zeta(c, alt > c.zn1[4] ? alt : c.zn1[4], seg.z1) / seg.zgdif;
    p.tz = 1.0 / splint(seg.xs, seg.ys, seg.y2, seg.n, x);
    p.integral = splini(seg.xs, seg.ys, seg.y2, seg.n, x);
  }
  p.alt = alt;
  p.tinf = tinf;
  p.tlb = tlb;
  return p;
}

const DensityFactors& density_factors(Context& c, ProfileMemo& m, const ProfilePoint& p, double xm, double alpha,
                                      double zlb, double s2) {
  for (int i = 0; i < m.factor_count; ++i) {
    const DensityFactors& f = m.factors[i];
    if (f.point == &p && f.xm == xm && f.alpha == alpha) return f;
  }
  DensityFactors& f = m.factors[m.factor_count < ProfileMemo::kFactors ? m.factor_count++ : ProfileMemo::kFactors - 1];
  f.point = &p;
  f.xm = xm;
  f.alpha = alpha;
  double glb = c.gsurf / std::pow(1.0 + zlb / c.re, 2.0);
  const double gamma = xm * glb / (s2 * GAS_CONSTANT * p.tinf);
  double expl = std::exp(-s2 * gamma * p.zg2);
  if (expl > 50.0) expl = 50.0;
  if (p.tt <= 0.0) expl = 50.0;
  f.bates_power = std::pow(p.tlb / p.tt, 1.0 + alpha + gamma);
  f.bates_exp = expl;
  if (p.below) {
    const Segment& seg = m.seg;
    glb = c.gsurf / std::pow(1.0 + seg.z1 / c.re, 2.0);
    const double gamm = xm * glb * seg.zgdif / GAS_CONSTANT;
    expl = gamm * p.integral;
    if (expl > 50.0) expl = 50.0;
    if (p.tz <= 0.0) expl = 50.0;
    f.spline_power = std::pow(seg.t1 / p.tz, 1.0 + alpha);
    f.spline_exp = std::exp(-expl);
  }
  return f;
}

// Temperature (xm == 0) or density of a species of mass xm from the upper-thermosphere Bates
// profile (exospheric temperature tinf, tlb and dlb at zlb, shape s2, thermal diffusion alpha)
// joined below zn1[0] to the spline segment through the nodes zn1. Sets tz to the temperature.
double densu(Context& c, ProfileMemo& m, double alt, double dlb, double tinf, double tlb, double xm, double alpha,
             double& tz, double zlb, double s2) {
  const ProfilePoint& p = profile_point(c, m, alt, tinf, tlb, zlb, s2);
  tz = p.tz;
  if (xm == 0.0) return tz;
  const DensityFactors& f = density_factors(c, m, p, xm, alpha, zlb, s2);
  const double result = dlb * f.bates_power * f.bates_exp;
  if (!p.below) return result;
  return result * f.spline_power * f.spline_exp;
}

// Temperature (xm == 0) or density of the middle and lower atmosphere: the spline segment
// through zn2 (72.5 km down to 32.5 km), then the one through zn3 (down to the ground).
double densm(const Context& c, double alt, double d0, double xm, double& tz) {
  static constexpr double zn2[4] = {72.5, 55.0, 45.0, 32.5};
  static constexpr double zn3[5] = {32.5, 20.0, 15.0, 10.0, 0.0};
  double density = d0;
  if (alt > zn2[0]) return xm == 0.0 ? tz : d0;

  for (int stage = 0; stage < 2; ++stage) {
    const Segment seg =
        stage == 0 ? make_segment(c, alt, zn2, c.tn2, c.tgn2, 4) : make_segment(c, alt, zn3, c.tn3, c.tgn3, 5, true);
    tz = 1.0 / splint(seg.xs, seg.ys, seg.y2, seg.n, seg.x);
    if (xm != 0.0) {
      const double glb = c.gsurf / std::pow(1.0 + seg.z1 / c.re, 2.0);
      const double gamm = xm * glb * seg.zgdif / GAS_CONSTANT;
      double expl = gamm * splini(seg.xs, seg.ys, seg.y2, seg.n, seg.x);
      if (expl > 50.0) expl = 50.0;
      density = density * (seg.t1 / tz) * std::exp(-expl);
    }
    if (stage == 0 && alt > zn3[0]) break;
  }
  return xm == 0.0 ? tz : density;
}

// Turbopause join of the diffusive density dd and the mixed density dm (scale zhm, masses xmm
// of the mixture and xm of the species).
double dnet(double dd, double dm, double zhm, double xmm, double xm) {
  const double a = zhm / (xmm - xm);
  if (!(dm > 0.0 && dd > 0.0)) {
    if (dd == 0.0 && dm == 0.0) dd = 1.0;
    if (dm == 0.0) return dd;
    if (dd == 0.0) return dm;
  }
  const double ylog = a * std::log(dm / dd);
  if (ylog < -10.0) return dd;
  if (ylog > 10.0) return dm;
  return dd * std::pow(1.0 + std::exp(ylog), 1.0 / a);
}

// Chemistry and dissociation corrections: a logistic step of size r centred at zh.
double ccor(double alt, double r, double h1, double zh) {
  const double e = (alt - zh) / h1;
  if (e > 70.0) return 1.0;
  if (e < -70.0) return std::exp(r);
  return std::exp(r / (1.0 + std::exp(e)));
}

double ccor2(double alt, double r, double h1, double zh, double h2) {
  const double e1 = (alt - zh) / h1;
  const double e2 = (alt - zh) / h2;
  if (e1 > 70.0 || e2 > 70.0) return 1.0;
  if (e1 < -70.0 && e2 < -70.0) return std::exp(r);
  return std::exp(r / (1.0 + 0.5 * (std::exp(e1) + std::exp(e2))));
}

double scale_height(const Context& c, double alt, double xm, double temp) {
  const double g = c.gsurf / std::pow(1.0 + alt / c.re, 2.0);
  return GAS_CONSTANT * temp / (g * xm);
}

// Gravity and effective radius at a latitude (cm/s^2, km).
void set_gravity(Context& c, double latitude_deg) {
  const double c2 = std::cos(2.0 * DEG_TO_RAD * latitude_deg);
  c.gsurf = 980.616 * (1.0 - 0.0026373 * c2);
  c.re = 2.0 * c.gsurf / (3.085462e-6 + 2.27e-9 * c2) * 1.0e-5;
}

// The thermosphere above 72.5 km ("gts7"); densities per cm^3.
void thermosphere(Context& c, double alt, ModelOutput& out) {
  static constexpr double alpha[9] = {-0.38, 0.0, 0.0, 0.0, 0.17, 0.0, -0.38, 0.0, 0.0};
  static constexpr double altl[8] = {200.0, 300.0, 160.0, 250.0, 240.0, 450.0, 320.0, 450.0};
  const double* sw = c.sw;
  const ModelInput& in = *c.in;
  c.zn1[0] = pdl[1][15];
  c.zn1[1] = 110.0;
  c.zn1[2] = 100.0;
  c.zn1[3] = 90.0;
  c.zn1[4] = 72.5;
  const double za = c.zn1[0];
  auto& d = out.densities;
  d.fill(0.0);
  ProfileMemo memo;

  // Exospheric temperature variations matter only above za, gradient variations above 72.5 km.
  const double tinf = alt > za ? ptm[0] * pt[0] * (1.0 + sw[16] * globe(c, PT)) : ptm[0] * pt[0];
  out.exospheric_temperature_k = tinf;
  const double g0v = alt > c.zn1[4] ? ptm[3] * ps[0] * (1.0 + sw[19] * globe(c, kPs)) : ptm[3] * ps[0];
  const double tlb = ptm[1] * (1.0 + sw[17] * globe(c, kPd + 3)) * pd[3][0];
  const double s = g0v / (tinf - tlb);

  // Lower-thermosphere temperature variations do not matter for densities above 300 km.
  if (alt < 300.0) {
    c.tn1[1] = ptm[6] * ptl[0][0] / (1.0 - sw[18] * globe_reduced(c, kPtl + 0));
    c.tn1[2] = ptm[2] * ptl[1][0] / (1.0 - sw[18] * globe_reduced(c, kPtl + 1));
    c.tn1[3] = ptm[7] * ptl[2][0] / (1.0 - sw[18] * globe_reduced(c, kPtl + 2));
    c.tn1[4] = ptm[4] * ptl[3][0] / (1.0 - sw[18] * sw[20] * globe_reduced(c, kPtl + 3));
    c.tgn1[1] = ptm[8] * pma[8][0] * (1.0 + sw[18] * sw[20] * globe_reduced(c, kPma + 8)) * c.tn1[4] * c.tn1[4] /
                std::pow(ptm[4] * ptl[3][0], 2.0);
  } else {
    c.tn1[1] = ptm[6] * ptl[0][0];
    c.tn1[2] = ptm[2] * ptl[1][0];
    c.tn1[3] = ptm[7] * ptl[2][0];
    c.tn1[4] = ptm[4] * ptl[3][0];
    c.tgn1[1] = ptm[8] * pma[8][0] * c.tn1[4] * c.tn1[4] / std::pow(ptm[4] * ptl[3][0], 2.0);
  }

  const double zlb = ptm[5];
  const double g28 = sw[21] * globe(c, kPd + 2);
  // Turbopause height varies with latitude and season.
  const double zhf = pdl[1][24] * (1.0 + sw[5] * pdl[0][24] * std::sin(DEG_TO_RAD * in.latitude_deg) *
                                             seasonal_cosines(c.day_of_year, PT)[2]);
  const double xmm = pdm[2][4];
  const double z = alt;
  double tz = 0.0;
  double& t1 = out.temperature_k;

  // N2
  const double db28 = pdm[2][0] * std::exp(g28) * pd[2][0];
  d[2] = densu(c, memo, z, db28, tinf, tlb, 28.0, alpha[2], t1, zlb, s);
  const double zh28 = pdm[2][2] * zhf;
  const double zhm28 = pdm[2][3] * pdl[1][5];
  const double b28 = densu(c, memo, zh28, db28, tinf, tlb, 28.0 - xmm, alpha[2] - 1.0, tz, zlb, s);
  if (sw[15] != 0.0 && z <= altl[2]) {
    c.dm28 = densu(c, memo, z, b28, tinf, tlb, xmm, alpha[2], tz, zlb, s);
    d[2] = dnet(d[2], c.dm28, zhm28, xmm, 28.0);
  }

  // Diffusive density at z and, below the species' mixing limit, its join at the turbopause to
  // the fully mixed atmosphere; `turbopause` is the diffusive profile's density at the
  // turbopause base, which the ground-ratio corrections compare with N2's.
  struct Joined {
    double density = 0.0;
    double turbopause = 0.0;
    bool mixed = false;
  };
  auto joined = [&](int pd_row, int pdm_row, double mass, double alpha_i, bool below_limit) {
    const double g = sw[21] * globe(c, kPd + pd_row);
    const double db = pdm[pdm_row][0] * std::exp(g) * pd[pd_row][0];
    Joined j;
    j.density = densu(c, memo, z, db, tinf, tlb, mass, alpha_i, t1, zlb, s);
    if (sw[15] == 0.0 || !below_limit) return j;
    j.turbopause = densu(c, memo, pdm[pdm_row][2], db, tinf, tlb, mass - xmm, alpha_i - 1.0, t1, zlb, s);
    const double dm = densu(c, memo, z, j.turbopause, tinf, tlb, xmm, 0.0, t1, zlb, s);
    j.density = dnet(j.density, dm, zhm28, xmm, mass);
    j.mixed = true;
    return j;
  };

  // Correction toward the species' mixing ratio at the ground relative to N2 (factor scales the
  // ratio), and the chemistry or dissociation correction with scaled size, width and height.
  auto ground_ratio = [&](Joined& j, int row, double factor, double width, double height) {
    const double rl = std::log(b28 * pdm[row][1] * factor / j.turbopause);
    j.density *= ccor(z, rl, pdm[row][5] * width, pdm[row][4] * height);
  };
  auto chemistry = [&](Joined& j, int row, double size, double width, double height) {
    j.density *= ccor(z, pdm[row][3] * size, pdm[row][7] * width, pdm[row][6] * height);
  };

  // He
  Joined he = joined(0, 0, 4.0, alpha[0], z < altl[0]);
  if (he.mixed) ground_ratio(he, 0, 1.0, pdl[1][1], pdl[1][0]);
  d[0] = he.density;

  // O, whose ground ratio depends on the flux
  Joined o = joined(1, 1, 16.0, alpha[1], z <= altl[1]);
  if (o.mixed) {
    const double rl = pdm[1][1] * pdl[1][16] * (1.0 + sw[1] * pdl[0][23] * (in.f107a - 150.0));
    o.density *= ccor2(z, rl, pdm[1][5] * pdl[1][3], pdm[1][4] * pdl[1][2], pdm[1][5] * pdl[1][4]);
    chemistry(o, 1, pdl[1][14], pdl[1][13], pdl[1][12]);
  }
  d[1] = o.density;

  // O2
  Joined o2 = joined(4, 3, 32.0, alpha[3], z <= altl[3]);
  if (o2.mixed) ground_ratio(o2, 3, 1.0, pdl[1][7], pdl[1][6]);
  if (sw[15] != 0.0) {
    // General departure from diffusive equilibrium above the lower boundary.
    const double rc32 = pdm[3][3] * pdl[1][23] * (1.0 + sw[1] * pdl[0][23] * (in.f107a - 150.0));
    o2.density *= ccor2(z, rc32, pdm[3][7] * pdl[1][22], pdm[3][6] * pdl[1][21], pdm[3][7] * pdl[0][22]);
  }
  d[3] = o2.density;

  // Ar
  Joined ar = joined(5, 4, 40.0, alpha[4], z <= altl[4]);
  if (ar.mixed) ground_ratio(ar, 4, 1.0, pdl[1][9], pdl[1][8]);
  d[4] = ar.density;

  // H
  Joined h = joined(6, 5, 1.0, alpha[6], z <= altl[6]);
  if (h.mixed) {
    ground_ratio(h, 5, std::fabs(pdl[1][17]), pdl[1][11], pdl[1][10]);
    chemistry(h, 5, pdl[1][20], pdl[1][19], pdl[1][18]);
  }
  d[6] = h.density;

  // N
  Joined n = joined(7, 6, 14.0, alpha[7], z <= altl[7]);
  if (n.mixed) {
    ground_ratio(n, 6, std::fabs(pdl[0][2]), pdl[0][1], pdl[0][0]);
    chemistry(n, 6, pdl[0][5], pdl[0][4], pdl[0][3]);
  }
  d[7] = n.density;

  // Anomalous O: a hot population with its own isothermal profile.
  const double g16h = sw[21] * globe(c, kPd + 8);
  const double db16h = pdm[7][0] * std::exp(g16h) * pd[8][0];
  const double tho = pdm[7][9] * pdl[0][6];
  const double dd = densu(c, memo, z, db16h, tho, tho, 16.0, alpha[8], t1, zlb, s);
  const double zsht = pdm[7][5];
  const double zmho = pdm[7][4];
  const double zsho = scale_height(c, zmho, 16.0, tho);
  d[8] = dd * std::exp(-zsht / zsho * (std::exp(-(z - zmho) / zsht) - 1.0));

  d[5] = 1.66e-24 * (4.0 * d[0] + 16.0 * d[1] + 28.0 * d[2] + 32.0 * d[3] + 40.0 * d[4] + d[6] + 14.0 * d[7]);
  (void)densu(c, memo, std::fabs(alt), 1.0, tinf, tlb, 0.0, 0.0, t1, zlb, s);
}

}  // namespace

const detail::PhaseTables& detail::phase_tables() {
  static_assert(detail::EXPANSION_ARRAYS == kArrayCount && detail::DIURNAL_ARRAYS == kPd + 9 &&
                detail::DIURNAL_PHASES == DiurnalPhases::kCount);
  static const PhaseTables tables = [] {
    PhaseTables t{};
    const SeasonalPhases& s = seasonal_phases();
    const DiurnalPhases& d = diurnal_phases();
    for (int k = 0; k < kArrayCount; ++k)
      for (int j = 0; j < 8; ++j) {
        t.seasonal_cos[k][j] = s.cos_phase[k][j];
        t.seasonal_sin[k][j] = s.sin_phase[k][j];
      }
    for (int k = 0; k < kPd + 9; ++k)
      for (int j = 0; j < DiurnalPhases::kCount; ++j) {
        t.diurnal_cos[k][j] = d.phase[k][j].c;
        t.diurnal_sin[k][j] = d.phase[k][j].s;
      }
    return t;
  }();
  return tables;
}

ModelOutput evaluate(const ModelInput& input, const Switches& switches) {
  static constexpr double zn2_top = 72.5;
  static constexpr double zmix = 62.5;
  Context c;
  c.in = &input;
  set_switches(c, switches);
  c.day_of_year = input.day_of_year;
  set_gravity(c, c.sw[2] == 0.0 ? 45.0 : input.latitude_deg);
  set_latitude_terms(c);
  const double xmm = pdm[2][4];
  const double* sw = c.sw;

  ModelOutput upper;
  thermosphere(c, input.altitude_km > zn2_top ? input.altitude_km : zn2_top, upper);
  ModelOutput out;
  out.exospheric_temperature_k = upper.exospheric_temperature_k;
  out.temperature_k = upper.temperature_k;
  if (input.altitude_km >= zn2_top) {
    out.densities = upper.densities;
  } else {
    // Middle atmosphere: node temperatures from the reduced expansions, joined to the
    // thermosphere's lowest node.
    c.tgn2[0] = c.tgn1[1];
    c.tn2[0] = c.tn1[4];
    c.tn2[1] = pma[0][0] * pavgm[0] / (1.0 - sw[20] * globe_reduced(c, kPma + 0));
    c.tn2[2] = pma[1][0] * pavgm[1] / (1.0 - sw[20] * globe_reduced(c, kPma + 1));
    c.tn2[3] = pma[2][0] * pavgm[2] / (1.0 - sw[20] * sw[22] * globe_reduced(c, kPma + 2));
    c.tgn2[1] = pavgm[8] * pma[9][0] * (1.0 + sw[20] * sw[22] * globe_reduced(c, kPma + 9)) * c.tn2[3] * c.tn2[3] /
                std::pow(pma[2][0] * pavgm[2], 2.0);
    c.tn3[0] = c.tn2[3];
    if (input.altitude_km <= 32.5) {
      c.tgn3[0] = c.tgn2[1];
      c.tn3[1] = pma[3][0] * pavgm[3] / (1.0 - sw[22] * globe_reduced(c, kPma + 3));
      c.tn3[2] = pma[4][0] * pavgm[4] / (1.0 - sw[22] * globe_reduced(c, kPma + 4));
      c.tn3[3] = pma[5][0] * pavgm[5] / (1.0 - sw[22] * globe_reduced(c, kPma + 5));
      c.tn3[4] = pma[6][0] * pavgm[6] / (1.0 - sw[22] * globe_reduced(c, kPma + 6));
      c.tgn3[1] = pma[7][0] * pavgm[7] * (1.0 + sw[22] * globe_reduced(c, kPma + 7)) * c.tn3[4] * c.tn3[4] /
                  std::pow(pma[6][0] * pavgm[6], 2.0);
    }
    // Linear transition to full mixing below 72.5 km.
    const double alt = input.altitude_km;
    const double dmc = alt > zmix ? 1.0 - (zn2_top - alt) / (zn2_top - zmix) : 0.0;
    const auto& u = upper.densities;
    auto& d = out.densities;
    const double dz28 = u[2];
    double tz = 0.0;
    double dmr = u[2] / c.dm28 - 1.0;
    d[2] = densm(c, alt, c.dm28, xmm, tz) * (1.0 + dmr * dmc);
    dmr = u[0] / (dz28 * pdm[0][1]) - 1.0;
    d[0] = d[2] * pdm[0][1] * (1.0 + dmr * dmc);
    dmr = u[3] / (dz28 * pdm[3][1]) - 1.0;
    d[3] = d[2] * pdm[3][1] * (1.0 + dmr * dmc);
    dmr = u[4] / (dz28 * pdm[4][1]) - 1.0;
    d[4] = d[2] * pdm[4][1] * (1.0 + dmr * dmc);
    d[1] = d[6] = d[7] = d[8] = 0.0;
    d[5] = 1.66e-24 * (4.0 * d[0] + 28.0 * d[2] + 32.0 * d[3] + 40.0 * d[4]);
    (void)densm(c, alt, 1.0, 0.0, tz);
    out.temperature_k = tz;
  }
  if (switches.metric_units()) {
    for (double& v : out.densities) v *= 1.0e6;
    // The model's own total: counts per m^3 times 1.66e-24 g is g/m^3; kg/m^3 is a thousandth.
    out.densities[5] /= 1000.0;
  }
  return out;
}

double mass_density_kg_m3(const ModelOutput& output, const Switches& switches) {
  const auto& d = output.densities;
  const double grams = 1.66e-24 * (4.0 * d[0] + 16.0 * d[1] + 28.0 * d[2] + 32.0 * d[3] + 40.0 * d[4] + d[6] +
                                   14.0 * d[7] + 16.0 * d[8]);
  // Per cm^3 the sum is g/cm^3 (x 1000 to kg/m^3); per m^3 it is g/m^3 (/ 1000 to kg/m^3).
  return switches.metric_units() ? grams / 1000.0 : grams * 1000.0;
}

}  // namespace nv::bodies::nrlmsise
