// Test-only entry point to a satellite's finite burn under point-mass gravity alone, so the
// Python tests can compare the thrust arc with an independent integration of the same model.
#include <cmath>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "bindings/core/callable.hpp"
#include "bindings/core/module.hpp"
#include "bodies/satellite/maneuver.hpp"

namespace nv::py {
namespace {

// The acceleration depends on position alone: settings, epoch, velocity, spacecraft properties and
// the last argument are ignored. The struct holds no data, so one instance behaves like another.
struct PointMass final : ForceModel {
  std::expected<Eigen::Vector3d, PropagationError> acceleration(const IntegratorSettings&, const ModifiedJulianDate&,
                                                                const Eigen::Vector3d& r, const Eigen::Vector3d&,
                                                                const SatellitePhysicalProperties&, double) override {
    // Dividing by the cube of the distance and multiplying by r leaves a pull of mu over distance
    // squared towards the origin. For r = (2, 0, 0) it is -mu / 8 * 2 = -mu / 4 along x. A zero
    // position gives NaN components, not an error.
    return -NUMERICAL_EARTH_MU / std::pow(r.norm(), 3) * r;
  }
  std::expected<Eigen::Matrix3d, PropagationError> earth_fixed_rotation(const ModifiedJulianDate&) override {
    // Earth-fixed axes coincide with the inertial ones at any epoch, and the acceleration above
    // does not use this rotation.
    return Eigen::Matrix3d::Identity();
  }
};

// (error text or "", [[seconds after the initial epoch, x, y, z, vx, vy, vz] per burn state],
// duration [s], propellant [kg], tank masses after [kg], physical mass after [kg])
using Outcome = std::tuple<std::string, std::vector<std::vector<double>>, double, double, std::vector<double>, double>;

}  // namespace

// The method definition is built on the first call and kept in a static, so the pointer handed to
// add_function stays valid after the function returns.
bool fill_maneuver(PyObject* m) {
  static PyMethodDef* burn = function(
      "maneuver_point_mass_burn",
      {"state", "dry_mass", "tanks", "thrust", "isp", "direction", "frame", "magnitude", "centre_offset", "method",
       "step_size"},
      [](std::vector<double> state, double dry_mass, std::vector<double> tanks, double thrust, double isp,
         std::vector<double> direction, int frame, double magnitude, double centre_offset, int method,
         double step_size) {
        Satellite satellite;
        satellite.id = "chaser";
        IntegratorSettings settings = IntegratorSettings::balanced();
        // The integer goes into the enum unchecked, so the caller must keep to the codes listed in
        // the help text below.
        settings.integrator_type = static_cast<IntegratorType>(method);
        settings.step_size = step_size;
        settings.absolute_tolerance = 1e-12;
        settings.relative_tolerance = 1e-12;
        // The integrator is given a factory rather than a model, and a call of the factory makes a
        // new PointMass.
        satellite.integrator = SatelliteIntegrator(settings, [] { return std::make_unique<PointMass>(); });
        const ModifiedJulianDate epoch(60000, 0, TimeSystem::TT);
        // The old satellite is given up as an rvalue and the returned one takes its place. Reading
        // through at() makes a state of fewer than six numbers throw instead of reading past the
        // end.
        satellite = std::move(satellite).with_cartesian_state({epoch,
                                                               {state.at(0), state.at(1), state.at(2)},
                                                               CartesianVector{state.at(3), state.at(4), state.at(5)},
                                                               std::nullopt,
                                                               ReferenceFrame::TEME});
        satellite.dry_mass = dry_mass;
        Thruster engine{"main", {}, thrust, isp};
        // Tank i is named "t" plus its index, and the connection must repeat that name exactly to
        // refer to it. The shares add up to one: four tanks get 0.25 each. With no tanks the loop
        // body does not run, so nothing is divided by zero and the engine has no connections.
        for (std::size_t i = 0; i < tanks.size(); ++i) {
          satellite.tanks.push_back({"t" + std::to_string(i), tanks[i]});
          engine.connections.push_back({"t" + std::to_string(i), 1.0 / static_cast<double>(tanks.size())});
        }
        // The engine is copied into the list here, so its connections have to be complete by now.
        satellite.thrusters.push_back(engine);
        const Maneuver maneuver{epoch + TimeSpan::from_seconds(centre_offset),
                                {direction.at(0), direction.at(1), direction.at(2)},
                                static_cast<ReferenceFrame>(frame),
                                magnitude};
        // The tank and physical masses returned below are read from this same satellite, which is
        // why they are collected after the call.
        auto result = execute_maneuver(satellite, maneuver, std::string("main"), false);
        // A failure comes back as text in the first field, with zeros and empty lists behind it.
        // Callers must look at the text before using the numbers.
        if (!result) return Outcome{result.error().to_string(), {}, 0.0, 0.0, {}, 0.0};
        std::vector<std::vector<double>> rows;
        for (const CartesianState& s : result->burn_states) {
          // A state without velocity becomes NaN in the last three columns, so a row keeps its
          // seven values.
          const CartesianVector v = s.velocity.value_or(CartesianVector{NAN, NAN, NAN});
          // Times count from the initial epoch, not from the start of the burn: a state 30 s after
          // the initial epoch has 30 in the first column.
          rows.push_back({(s.epoch - epoch).in_seconds(), s.position.x, s.position.y, s.position.z, v.x, v.y, v.z});
        }
        std::vector<double> left;
        for (const Tank& tank : satellite.tanks) left.push_back(tank.mass);
        return Outcome{"", rows, result->duration, result->fuel_consumed, left, satellite.physical_properties.mass};
      },
      "A finite burn on thruster 'main' (fed equally by the given tanks) of a point-mass satellite starting from "
      "`state` at MJD 60000 TT, integrated by `method` (0 RK4, 1 DP54, 2 GJ8) at `step_size` [s] with tolerances "
      "1e-12: (error, burn states, duration, propellant, tanks after, mass after).");
  return add_function(m, burn);
}

}  // namespace nv::py
