// Test-only entry point to the extended and unscented filters on a point-mass
// satellite, so the filter benchmark can time our steps against a reference
// filter flying the same two-body model.
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "bindings/core/callable.hpp"
#include "bindings/core/module.hpp"
#include "estimation/filters/extended_kalman_filter.hpp"
#include "estimation/filters/unscented_kalman_filter.hpp"

namespace nv::py {
namespace {

// Two-body gravity with no state of its own; the epoch, velocity and spacecraft properties have no
// influence on it.
struct PointMass final : ForceModel {
  std::expected<Eigen::Vector3d, PropagationError> acceleration(const IntegratorSettings&, const ModifiedJulianDate&,
                                                                const Eigen::Vector3d& r, const Eigen::Vector3d&,
                                                                const SatellitePhysicalProperties&, double) override {
    // The result points to the origin with size mu over distance squared: r = (0, 2, 0) gives -mu
    // / 4 along y.
    return -NUMERICAL_EARTH_MU / std::pow(r.norm(), 3) * r;
  }
  std::expected<Eigen::Matrix3d, PropagationError> earth_fixed_rotation(const ModifiedJulianDate&) override {
    // The Earth does not turn in this model, so fixed and inertial axes are the same at any epoch.
    return Eigen::Matrix3d::Identity();
  }
};

// Reads six numbers starting at the given index, so it serves both a bare state (index 0) and an
// observation row (index 1, after the time). A list that is too short throws through at().
CartesianState teme_state(const ModifiedJulianDate& epoch, const std::vector<double>& x, std::size_t at) {
  return {epoch,
          {x.at(at), x.at(at + 1), x.at(at + 2)},
          CartesianVector{x.at(at + 3), x.at(at + 4), x.at(at + 5)},
          std::nullopt,
          ReferenceFrame::TEME};
}

// Works for a filter type that offers create, solve and core.estimate in the form used here, so
// both filters are timed by the same code.
template <class Filter>
std::expected<std::tuple<double, std::vector<double>>, Error> run(std::vector<Observation> observations,
                                                                  const Satellite& a_priori) {
  // Building the filter stays outside the timed part, which covers solve alone.
  auto filter = Filter::create(std::move(observations), a_priori);
  if (!filter) return std::unexpected(filter.error());
  const auto start = std::chrono::steady_clock::now();
  auto result = filter->solve();
  // The time is taken before the result is examined, so error handling and the conversion below do
  // not count. The steady clock cannot jump when the system time is adjusted.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result) return std::unexpected(result.error());
  // A solve that succeeds without leaving an estimate is reported as an error, because the lines
  // below read from the estimate.
  if (!filter->core.estimate) return filter_error("the filter has no estimate");
  // The filter keeps its estimate as equinoctial elements, so it is converted at the estimate's
  // own epoch, not at the starting one.
  auto x = equinoctial_vector_to_cartesian(filter->core.estimate->state_vector, filter->core.estimate->epoch);
  if (!x) return std::unexpected(x.error());
  // Copies the six components out, so the returned list does not depend on the filter or on x.
  return std::tuple{seconds, std::vector<double>(x->data(), x->data() + 6)};
}

}  // namespace

bool fill_kalman_point_mass(PyObject* m) {
  static PyMethodDef* solve = function(
      "kalman_point_mass_solve", {"kind", "mjd_days", "a_priori", "rows", "angle_sigma", "range_sigma"},
      [](std::string kind, std::int64_t days, std::vector<double> a_priori, std::vector<std::vector<double>> rows,
         double angle_sigma, double range_sigma) -> std::expected<std::tuple<double, std::vector<double>>, Error> {
        const ModifiedJulianDate epoch(days, 0, TimeSystem::UTC);
        Satellite satellite = Satellite().with_cartesian_state(teme_state(epoch, a_priori, 0));
        // The filter flies the satellite with this integrator, so the point-mass model has to be
        // set before the satellite is handed to run.
        satellite.integrator =
            SatelliteIntegrator(IntegratorSettings::balanced(), [] { return std::make_unique<PointMass>(); });
        // One sensor with fixed noise values serves for all rows, so the angles share one sigma
        // and the ranges another.
        Sensor sensor;
        sensor.id = "site";
        sensor.angular_noise = angle_sigma;
        sensor.range_noise = range_sigma;
        std::vector<Observation> observations;
        for (const auto& row : rows) {
          // Protects the unchecked reads below: row[0] is the time, 1 to 6 the site state, 7 and 8
          // the angles and 9 the range.
          if (row.size() != 10) return std::unexpected(Error::invalid_argument("a row holds 10 numbers"));
          // The time is counted from the starting epoch and not from the row before: rows with 60
          // and 120 are one and two minutes after the start.
          const ModifiedJulianDate at = epoch + TimeSpan::from_seconds(row[0]);
          TopocentricElements e;
          e.right_ascension = row[7];
          e.declination = row[8];
          e.range = row[9];
          // The site state and the measurement carry the same epoch, so the observer is where it
          // was at that moment.
          Observation o =
              Observation::create(sensor, TopocentricState(e, teme_state(at, row, 1), at, ReferenceFrame::TEME));
          o.light_time_correction = false;
          observations.push_back(std::move(o));
        }
        // The kind is looked at after the rows have been read, so a malformed row is reported
        // first even when the kind is unknown too.
        if (kind == "ekf") return run<ExtendedKalmanFilter>(std::move(observations), satellite);
        if (kind == "ukf") return run<UnscentedKalmanFilter>(std::move(observations), satellite);
        return std::unexpected(Error::invalid_argument("kind is \"ekf\" or \"ukf\""));
      },
      "(seconds of the solve, final TEME state) of an extended (\"ekf\") or "
      "unscented (\"ukf\") filter on a "
      "point-mass satellite starting from `a_priori` at MJD `mjd_days` UTC, "
      "over rows [t after the start, site "
      "TEME position and velocity, right ascension, declination, range] "
      "without light time.");
  return add_function(m, solve);
}

}  // namespace nv::py
