// The minimum of a function of one variable on a closed interval: Brent's method, golden-section
// steps safeguarding parabolic interpolation (R. P. Brent, Algorithms for Minimization without
// Derivatives, 1973, ch. 5). The access scans use it to find the extremum of a margin between two
// samples whose slopes change sign; the search may stop as soon as a point settles the question
// (a margin of the other sign), so the caller passes a stop test.
//
// Inputs: f(x) → double (+inf or NaN where it cannot be formed; such points never win), the
// interval [a, b] with a < b, an absolute tolerance on x, the most evaluations to spend, and
// stop(x, fx) → bool. Output: the best point seen and its value, and whether stop ended the search.
// A unimodal f is located to the tolerance; any f gets a local minimum or the best point seen.
#pragma once

#include <cmath>
#include <limits>

namespace nv::math {

struct IntervalMinimum {
  double x = std::numeric_limits<double>::quiet_NaN();
  double value = std::numeric_limits<double>::infinity();
  bool stopped = false;
};

template <class F, class Stop>
IntervalMinimum interval_minimum(F&& f, double a, double b, double tolerance, int max_evaluations, Stop&& stop) {
  constexpr double GOLDEN_SECTION = 0.3819660112501051;  // (3 − √5) / 2
  const auto evaluate = [&](double x) {
    const double y = f(x);
    return std::isnan(y) ? std::numeric_limits<double>::infinity() : y;
  };
  IntervalMinimum best;
  if (!(a < b) || max_evaluations < 1) return best;
  double x = a + GOLDEN_SECTION * (b - a);
  double w = x;
  double v = x;
  double fx = evaluate(x);
  double fw = fx;
  double fv = fx;
  best = {x, fx, stop(x, fx)};
  if (best.stopped) return best;
  double d = 0.0;
  double e = 0.0;
  for (int evaluations = 1; evaluations < max_evaluations; ++evaluations) {
    const double middle = 0.5 * (a + b);
    const double tol1 = tolerance + 1e-12 * std::abs(x);
    const double tol2 = 2.0 * tol1;
    if (std::abs(x - middle) <= tol2 - 0.5 * (b - a)) break;
    bool golden = true;
    if (std::abs(e) > tol1 && std::isfinite(fx) && std::isfinite(fw) && std::isfinite(fv)) {
      // The parabola through (v, fv), (w, fw), (x, fx), accepted when its vertex falls inside the
      // interval and the step is under half the step before last (else the search would crawl).
      double r = (x - w) * (fx - fv);
      double q = (x - v) * (fx - fw);
      double p = (x - v) * q - (x - w) * r;
      q = 2.0 * (q - r);
      if (q > 0.0) p = -p;
      q = std::abs(q);
      const double previous = e;
      e = d;
      if (std::abs(p) < std::abs(0.5 * q * previous) && p > q * (a - x) && p < q * (b - x)) {
        d = p / q;
        const double u = x + d;
        if (u - a < tol2 || b - u < tol2) d = x < middle ? tol1 : -tol1;
        golden = false;
      }
    }
    if (golden) {
      e = (x < middle ? b : a) - x;
      d = GOLDEN_SECTION * e;
    }
    const double u = x + (std::abs(d) >= tol1 ? d : (d > 0.0 ? tol1 : -tol1));
    const double fu = evaluate(u);
    if (fu < best.value) best = {u, fu, false};
    if (stop(u, fu)) return {u, fu, true};
    if (fu <= fx) {
      if (u < x) {
        b = x;
      } else {
        a = x;
      }
      v = w;
      fv = fw;
      w = x;
      fw = fx;
      x = u;
      fx = fu;
    } else {
      if (u < x) {
        a = u;
      } else {
        b = u;
      }
      if (fu <= fw || w == x) {
        v = w;
        fv = fw;
        w = u;
        fw = fu;
      } else if (fu <= fv || v == x || v == w) {
        v = u;
        fv = fu;
      }
    }
  }
  return best;
}

}  // namespace nv::math
