// What every sequential filter is given and tuned with: the a-priori satellite, the observation
// queue, the process-noise model, the innovation gate and the measurement-noise scale. The
// Kalman filters' core and the ensemble filters' core both derive from it, so each setting has
// one home and one setter whichever filter holds it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "bodies/satellite/satellite.hpp"
#include "estimation/filters/process_noise.hpp"
#include "estimation/observation/observation.hpp"

namespace nv {

struct SequentialFilterInputs {
  Satellite a_priori;
  std::vector<Observation> observations;
  ProcessNoise process_noise = ProcessNoise::default_cartesian();
  std::optional<double> innovation_gate_chi_squared;
  double measurement_noise_scale = 1.0;
  // Counts the setter calls: a result cached against the settings (the unscented filter's
  // fixed-lag estimate) is keyed on it, so no setter can leave a stale one readable.
  std::uint64_t revision = 0;

  // Copies the satellite (its own clone, so no working state is shared with the caller's).
  void set_a_priori(const Satellite& satellite);
  void set_observations(std::vector<Observation> queue);
  // Copied; its dimension is tested where it is used.
  void set_process_noise(const ProcessNoise& noise);
  // None turns the gate off; the threshold is stored as given.
  void set_innovation_gate_chi_squared(std::optional<double> gate);
  // Stored as given: every measurement sigma is multiplied by it (R by its square).
  void set_measurement_noise_scale(double scale);
};

}  // namespace nv
