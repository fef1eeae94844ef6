/*
 * Every setter raises the revision count and then stores its argument unvalidated, so a result
 * remembered with an older count can be told apart; even setting an equal value counts as a
 * change, since nothing is compared.
 */
#include "estimation/filters/filter_inputs.hpp"

#include <utility>

namespace nv {

void SequentialFilterInputs::set_a_priori(const Satellite& satellite) {
  ++revision;
  a_priori = satellite.clone();
}

void SequentialFilterInputs::set_observations(std::vector<Observation> queue) {
  ++revision;
  observations = std::move(queue);
}

void SequentialFilterInputs::set_process_noise(const ProcessNoise& noise) {
  ++revision;
  process_noise = noise;
}

void SequentialFilterInputs::set_innovation_gate_chi_squared(std::optional<double> gate) {
  ++revision;
  innovation_gate_chi_squared = gate;
}

void SequentialFilterInputs::set_measurement_noise_scale(double scale) {
  ++revision;
  measurement_noise_scale = scale;
}

}  // namespace nv
