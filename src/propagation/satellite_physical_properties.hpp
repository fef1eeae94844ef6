// The physical properties of a satellite that the force models read.
#pragma once

namespace nv {

struct SatellitePhysicalProperties {
  double drag_area = 0.0;  // m²
  double drag_coefficient = 2.2;
  double srp_area = 0.0;  // m²
  double srp_coefficient = 1.3;
  double mass = 1000.0;  // kg

  friend bool operator==(const SatellitePhysicalProperties&, const SatellitePhysicalProperties&) = default;
};

}  // namespace nv
