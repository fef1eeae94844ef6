// The Foster disk integral as the library computed it before its integrand moved to the vector
// kernel (library sine, cosine, exponential and erfc, one node at a time, the same adaptive
// Gauss-Kronrod scheme): the reference the kernel's results are held to.
#pragma once

#include <algorithm>
#include <cmath>

#include "core/constants.hpp"
#include "events/probability_of_collision/probability_of_collision.hpp"

namespace nv::reference {

constexpr double PI_4 = constants::PI / 4.0;
constexpr double SQRT_HALF = 0.7071067811865476;
constexpr double SQRT_2PI = 2.5066282746310002;
constexpr double ROUNDING = 2.220446049250313e-16;

// The disk quadrature stops at this error relative to its value, or when it holds this many
// panels: the work of one call is bounded whatever the inputs (at most 15 x 160 evaluations).
constexpr double DISK_RELATIVE_TOLERANCE = 1e-12;
constexpr int DISK_MAX_PANELS = 160;
// A feature narrower than this share of the radius gets break points of its own; wider ones are
// smooth enough on a quarter turn for the adaptive splitting alone.
constexpr double NARROW_FEATURE = 0.25;

// Gauss-Kronrod 7-15 nodes (positive half, centre last) and weights.
constexpr double GK_NODES[8] = {0.991455371120812639206854697526329, 0.949107912342758524526189684047851,
                                0.864864423359769072789712788640926, 0.741531185599394439863864773280788,
                                0.586087235467691130294144845693013, 0.405845151377397166906606412076961,
                                0.207784955007898467600689403773245, 0.0};
constexpr double GK_KRONROD_WEIGHTS[8] = {0.022935322010529224963732008058970, 0.063092092629978553290700663189204,
                                          0.104790010322250183839876322541518, 0.140653259715525918745189590510238,
                                          0.169004726639267902826583426598550, 0.190350578064785409913256402421014,
                                          0.204432940075298892414161999234649, 0.209482141084727828012999174891714};
constexpr double GK_GAUSS_WEIGHTS[4] = {0.129484966168869693270611432679082, 0.279705391489276667901467771423780,
                                        0.381830050505118944950369775488975, 0.417959183673469387755102040816327};

// One quarter of the disk's outline, in an angle that is zero at the quarter's own end so that a
// Gaussian sitting there is resolved to full precision (an angle measured from elsewhere would
// leave it between two representable values): on a tip quarter the angle s runs from the tip
// of the chord axis (xi = R cos s, half-chord h = R sin s), on a centre quarter the angle c runs
// from the line xi = 0 (xi = R sin c, h = R cos c); each runs to π/4, where the two meet. The
// negative side is the positive one with x0 reflected. The constant 1/(σ1 √(2π)) is applied once
// by the caller.
struct QuarterDisk {
  double x0, y0, sigma1, sigma2, radius;
  bool from_centre;

  double operator()(double angle) const {
    double along = radius * std::cos(angle);
    double across = radius * std::sin(angle);
    double xi = from_centre ? across : along;
    double h = from_centre ? along : across;
    double u = (xi - x0) / sigma1;
    double phi1 = std::exp(-0.5 * u * u);
    if (phi1 == 0.0) return 0.0;
    return h * phi1 * nv::normal_interval((-h - y0) / sigma2, (h - y0) / sigma2);
  }
};

struct Panel {
  double a, b, value, error;
  int quarter;
};

// The 15-point Kronrod value of one panel with the usual error estimate from its 7-point Gauss
// companion, scaled as the standard adaptive routines scale it and floored at what rounding of
// the sum can resolve.
inline Panel gauss_kronrod(const QuarterDisk& f, double a, double b, int quarter) {
  double centre = 0.5 * (a + b);
  double half = 0.5 * (b - a);
  double f_centre = f(centre);
  double kronrod = f_centre * GK_KRONROD_WEIGHTS[7];
  double gauss = f_centre * GK_GAUSS_WEIGHTS[3];
  double absolute = std::abs(kronrod);
  double left[7];
  double right[7];
  for (int j = 0; j < 7; ++j) {
    double dx = half * GK_NODES[j];
    left[j] = f(centre - dx);
    right[j] = f(centre + dx);
    kronrod += GK_KRONROD_WEIGHTS[j] * (left[j] + right[j]);
    absolute += GK_KRONROD_WEIGHTS[j] * (std::abs(left[j]) + std::abs(right[j]));
    if (j % 2 == 1) gauss += GK_GAUSS_WEIGHTS[j / 2] * (left[j] + right[j]);
  }
  double mean = 0.5 * kronrod;
  double spread = GK_KRONROD_WEIGHTS[7] * std::abs(f_centre - mean);
  for (int j = 0; j < 7; ++j) spread += GK_KRONROD_WEIGHTS[j] * (std::abs(left[j] - mean) + std::abs(right[j] - mean));
  spread *= half;
  absolute *= half;
  double error = std::abs((kronrod - gauss) * half);
  if (spread != 0.0 && error != 0.0) error = spread * std::min(1.0, std::pow(200.0 * error / spread, 1.5));
  error = std::max(error, 50.0 * ROUNDING * absolute);
  return {a, b, kronrod * half, error, quarter};
}

// Break points of one side, in the angle of the quarter they fall in.
struct SideBreaks {
  double tip[10];
  double centre[10];
  int tips = 0;
  int centres = 0;

  void add(bool on_centre, double angle) {
    if (!(angle > 0.0 && angle < PI_4)) return;
    if (on_centre)
      centre[centres++] = angle;
    else
      tip[tips++] = angle;
  }
  // The point where the chord coordinate is xi (given with R - xi, which keeps its digits).
  void add_chord(double xi, double radius_minus_xi, double radius) {
    if (xi <= 0.0 || radius_minus_xi <= 0.0) return;
    if (xi <= SQRT_HALF * radius)
      add(true, std::asin(xi / radius));
    else
      add(false, 2.0 * std::asin(std::sqrt(radius_minus_xi / (2.0 * radius))));
  }
  // The point where the half-chord is h (given with R - h).
  void add_half_chord(double h, double radius_minus_h, double radius) {
    if (h <= 0.0 || radius_minus_h <= 0.0) return;
    if (h <= SQRT_HALF * radius)
      add(false, std::asin(h / radius));
    else
      add(true, 2.0 * std::asin(std::sqrt(radius_minus_h / (2.0 * radius))));
  }
};

// Where the integrand of one side can change fastest. A Gaussian factor centred inside the
// side gets points at its centre and 4 and 10 scales out; one centred beyond it only reaches in
// as an exponential tail of scale σ²/distance, which gets points at its edge and 6 and 40 scales
// in. Past the outer points the mass is below 1e-17 of the factor's own.
inline SideBreaks side_breaks(double x0, double y0, double sigma1, double sigma2, double radius) {
  SideBreaks breaks;
  {
    double centre = std::clamp(x0, 0.0, radius);
    double beyond = x0 > radius ? x0 - radius : (x0 < 0.0 ? -x0 : 0.0);
    double scale = beyond > sigma1 ? sigma1 * sigma1 / beyond : sigma1;
    if (scale < NARROW_FEATURE * radius) {
      if (beyond > sigma1) {
        double inward = x0 > radius ? -1.0 : 1.0;
        for (double k : {6.0, 40.0})
          breaks.add_chord(centre + inward * k * scale, (radius - centre) - inward * k * scale, radius);
      } else {
        for (double k : {-10.0, -4.0, 0.0, 4.0, 10.0})
          breaks.add_chord(centre + k * scale, (radius - centre) - k * scale, radius);
      }
    }
  }
  {
    double ay = std::abs(y0);
    double centre = std::min(ay, radius);
    double beyond = ay > radius ? ay - radius : 0.0;
    double scale = beyond > sigma2 ? sigma2 * sigma2 / beyond : sigma2;
    if (scale < NARROW_FEATURE * radius) {
      if (beyond > sigma2) {
        for (double k : {6.0, 40.0}) breaks.add_half_chord(centre - k * scale, (radius - centre) + k * scale, radius);
      } else {
        for (double k : {-10.0, -4.0, 0.0, 4.0, 10.0})
          breaks.add_half_chord(centre + k * scale, (radius - centre) - k * scale, radius);
      }
    }
  }
  return breaks;
}

inline double reference_disk_integral(double x0, double y0, double sigma1, double sigma2, double radius) {
  // Globally adaptive Gauss-Kronrod over the four quarters: every panel starts between break
  // points placed at the narrow features, and the panel with the largest error is split until
  // the sum of the errors is below the tolerance relative to the value, or the panel budget is
  // spent.
  const QuarterDisk quarters[4] = {{x0, y0, sigma1, sigma2, radius, false},
                                   {x0, y0, sigma1, sigma2, radius, true},
                                   {-x0, y0, sigma1, sigma2, radius, false},
                                   {-x0, y0, sigma1, sigma2, radius, true}};
  Panel panels[DISK_MAX_PANELS];
  int used = 0;
  double total = 0.0;
  double error = 0.0;
  for (int side = 0; side < 2; ++side) {
    SideBreaks breaks = side_breaks(quarters[2 * side].x0, y0, sigma1, sigma2, radius);
    for (int on_centre = 0; on_centre < 2; ++on_centre) {
      double points[12];
      int count = 0;
      points[count++] = 0.0;
      const double* inner = on_centre ? breaks.centre : breaks.tip;
      int inner_count = on_centre ? breaks.centres : breaks.tips;
      for (int i = 0; i < inner_count; ++i) points[count++] = inner[i];
      points[count++] = PI_4;
      std::sort(points, points + count);
      int quarter = 2 * side + on_centre;
      for (int i = 0; i + 1 < count; ++i) {
        if (!(points[i + 1] > points[i])) continue;
        panels[used] = gauss_kronrod(quarters[quarter], points[i], points[i + 1], quarter);
        total += panels[used].value;
        error += panels[used].error;
        ++used;
      }
    }
  }
  while (error > DISK_RELATIVE_TOLERANCE * std::abs(total) && used < DISK_MAX_PANELS) {
    int worst = 0;
    for (int i = 1; i < used; ++i)
      if (panels[i].error > panels[worst].error) worst = i;
    const Panel split = panels[worst];
    double middle = 0.5 * (split.a + split.b);
    if (!(middle > split.a && middle < split.b)) break;
    panels[worst] = gauss_kronrod(quarters[split.quarter], split.a, middle, split.quarter);
    panels[used] = gauss_kronrod(quarters[split.quarter], middle, split.b, split.quarter);
    total += panels[worst].value + panels[used].value - split.value;
    error += panels[worst].error + panels[used].error - split.error;
    ++used;
  }
  // Summed afresh: the running total carries the rounding of every replaced panel.
  total = 0.0;
  for (int i = 0; i < used; ++i) total += panels[i].value;
  return total / (sigma1 * SQRT_2PI);
}

}  // namespace nv::reference
