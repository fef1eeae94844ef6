// The classes of `norvane.bodies` that other bindings take or return.
#pragma once

#include "bindings/core/instance.hpp"
#include "forces/gravity/earth_model.hpp"
#include "bodies/satellite/satellite.hpp"
#include "sensors/ground_station.hpp"
#include "bodies/sensor_network/sensor_network.hpp"
#include "bodies/sensor_network/sensor_platform.hpp"
#include "sensors/sensor_calibration_limits.hpp"
#include "sensors/transmitter.hpp"

namespace nv::py {

// A Python `EarthModel` holds only the accessor of one of the process-wide Earth models, so
// the `Earth` class attributes made at import build no model until a constant is read.
struct EarthModelRef {
  nv::bodies::EarthModelAccessor model;
};

}  // namespace nv::py

NV_PY_DECLARE_CLASS(nv::py::EarthModelRef)
NV_PY_DECLARE_CLASS(nv::Satellite)
NV_PY_DECLARE_CLASS(nv::GroundStation)
NV_PY_DECLARE_CLASS(nv::SensorNetwork)
NV_PY_DECLARE_CLASS(nv::SensorPlatform)
NV_PY_DECLARE_CLASS(nv::Sensor)
NV_PY_DECLARE_CLASS(nv::SensorConstraints)
NV_PY_DECLARE_CLASS(nv::SensorSteeringConstraints)
NV_PY_DECLARE_CLASS(nv::SensorCalibrationLimits)
NV_PY_DECLARE_CLASS(nv::Transmitter)
NV_PY_DECLARE_CLASS(nv::BistaticLinkBudget)
NV_PY_DECLARE_CLASS(nv::Tank)
NV_PY_DECLARE_CLASS(nv::TankConnection)
NV_PY_DECLARE_CLASS(nv::Thruster)
NV_PY_DECLARE_CLASS(nv::ManeuverLimits)
