// The numerical pieces of tracklet fitting and segmentation, native only in the shipped module,
// for comparison with independent numpy implementations.
#include <array>
#include <cmath>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "bindings/core/callable.hpp"
#include "bindings/core/module.hpp"
#include "estimation/tracklets/great_circle_fit.hpp"
#include "estimation/tracklets/segmentation.hpp"
#include "estimation/tracklets/tracklet_fit.hpp"
#include "math/straight_line_fit.hpp"

namespace nv::py {

namespace {

using GreatCircleResult = std::tuple<std::vector<double>, std::vector<double>, std::size_t, double, double, double,
                                     double, std::vector<double>>;

// One shared error for each wrapper here that takes parallel lists, so a caller sees the same
// message whichever list is short.
Error mismatch() { return Error::invalid_argument("sample lists differ in length"); }

}  // namespace

// Registers four wrappers. The three fits keep two outcomes apart: lists of unequal length are an
// error, while a fit that gives no result is a success holding None. The definitions are static
// because CPython function objects refer to their PyMethodDef and do not copy it, so it must
// outlive the module.
bool fill_tracklets(PyObject* m) {
  static PyMethodDef* great_circle = function(
      "great_circle_fit", {"times", "right_ascensions", "declinations", "noise_floors", "taus"},
      [](std::vector<double> times, std::vector<double> ra, std::vector<double> dec, std::vector<double> floors,
         std::vector<double> taus) -> std::expected<std::optional<GreatCircleResult>, Error> {
        const std::size_t n = times.size();
        // The taus are left out of this test on purpose: they are points at which the finished fit
        // is evaluated, not samples, and may have a length of their own.
        if (ra.size() != n || dec.size() != n || floors.size() != n) return std::unexpected(mismatch());
        MotionFitSamples samples;
        samples.times = times;
        samples.noise_floors = floors;
        // The fit takes a list of sample indices; the identity list 0 to n - 1 selects the whole
        // input in its given order.
        std::vector<std::size_t> indices(n);
        for (std::size_t i = 0; i < n; ++i) {
          // Turns the angles, in radians, into a unit vector: right ascension 0 and declination 0
          // give (1, 0, 0), and a declination of pi/2 gives the z axis whatever the right
          // ascension.
          samples.directions.emplace_back(std::cos(dec[i]) * std::cos(ra[i]), std::cos(dec[i]) * std::sin(ra[i]),
                                          std::sin(dec[i]));
          indices[i] = i;
        }
        auto fit = fit_great_circle_motion(samples, indices);
        // An empty optional inside a successful result reaches Python as None, not as an
        // exception.
        if (!fit) return std::optional<GreatCircleResult>{};
        std::vector<double> leverages;
        // One leverage per tau, in the order given, so the caller can pair them by position.
        for (double tau : taus) leverages.push_back(fit->leverage(tau));
        return std::optional(GreatCircleResult{{fit->pole.x(), fit->pole.y(), fit->pole.z()},
                                               {fit->coefficients.begin(), fit->coefficients.end()},
                                               fit->coefficient_count,
                                               fit->sigma_along,
                                               fit->sigma_cross,
                                               fit->newest_along_track,
                                               fit->along_track_spread,
                                               leverages});
      },
      "(pole, [c0, c1, c2], coefficient count, sigma_along, sigma_cross, newest along-track angle, "
      "spread, leverages at the given taus) of the great-circle motion fit, or None.");
  static PyMethodDef* polynomial = function(
      "weighted_polynomial", {"times", "values", "sigmas", "centre", "scale"},
      [](std::vector<double> times, std::vector<double> values, std::vector<double> sigmas, double centre,
         double scale) -> std::expected<std::optional<std::tuple<std::size_t, std::vector<double>,
                                                                 std::optional<std::vector<std::vector<double>>>>>,
                                        Error> {
        const std::size_t n = times.size();
        // The loop below reads all three lists at the same index, so they must agree in length
        // first.
        if (values.size() != n || sigmas.size() != n) return std::unexpected(mismatch());
        std::vector<PolynomialSample> samples(n);
        for (std::size_t i = 0; i < n; ++i) samples[i] = {times[i], values[i], sigmas[i]};
        // The centre and scale come from the caller and are passed through as given, so a
        // comparison has to use the same two values to get comparable coefficients.
        auto fit = fit_weighted_polynomial(samples, centre, scale);
        using R = std::tuple<std::size_t, std::vector<double>, std::optional<std::vector<std::vector<double>>>>;
        if (!fit) return std::optional<R>{};
        std::optional<std::vector<std::vector<double>>> covariance;
        // A fit can succeed without a covariance. It is then returned as None beside valid
        // coefficients, so the two must be tested separately.
        if (fit->covariance) {
          // Creates the empty outer list first; without it the rows below would have nothing to be
          // appended to.
          covariance.emplace();
          for (const auto& row : *fit->covariance) covariance->emplace_back(row.begin(), row.end());
        }
        return std::optional(
            R{fit->coefficient_count, {fit->coefficients.begin(), fit->coefficients.end()}, std::move(covariance)});
      },
      "(coefficient count, [c0, c1, c2], covariance or None) of the weighted polynomial fit, or None.");
  static PyMethodDef* line = function(
      "straight_line", {"xs", "ys"},
      [](std::vector<double> xs,
         std::vector<double> ys) -> std::expected<std::optional<std::pair<double, double>>, Error> {
        // Tested before the pairs are sized from xs, since the loop reads ys at the same indices.
        if (xs.size() != ys.size()) return std::unexpected(mismatch());
        std::vector<std::pair<double, double>> pairs(xs.size());
        for (std::size_t i = 0; i < xs.size(); ++i) pairs[i] = {xs[i], ys[i]};
        auto fit = math::fit_straight_line(std::span<const std::pair<double, double>>(pairs));
        // No line for these points is reported as None; only the length mismatch above is an
        // error.
        if (!fit) return std::optional<std::pair<double, double>>{};
        return std::optional(std::pair{fit->intercept, fit->slope});
      },
      "(intercept, slope) of the unweighted least-squares line, or None.");
  // Takes plain numbers and has no failure path, so it returns a bare double. The directions (0,
  // 0) and (pi/2, 0) are pi/2 apart.
  static PyMethodDef* haversine = function(
      "haversine_angle", {"ra1", "dec1", "ra2", "dec2"},
      [](double ra1, double dec1, double ra2, double dec2) { return haversine_angle(ra1, dec1, ra2, dec2); },
      "Great-circle angle [rad] between two directions, haversine form.");
  // The chain stops at the first registration that fails and returns false, so the later functions
  // are then not added.
  return add_function(m, great_circle) && add_function(m, polynomial) && add_function(m, line) &&
         add_function(m, haversine);
}

}  // namespace nv::py
