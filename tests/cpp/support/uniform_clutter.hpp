// Unrelated detections spread evenly over a square field around one direction, frame after
// frame: the sky on which the cascade's searches must keep their work per detection.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "estimation/tracklets/great_circle_fit.hpp"
#include "estimation/tracklets/regime_cascade.hpp"

struct UniformClutter {
  nv::MotionFitSamples samples;
  std::vector<Eigen::Vector3d> observers;
  std::vector<std::size_t> live;  // every detection
};

// `per_frame` detections a frame for `frames` frames `cadence` s apart, anywhere in a square
// `side` rad across, each with a noise floor of `noise` rad, drawn from `seed`.
inline UniformClutter uniform_clutter(std::size_t per_frame, std::size_t frames, double side, double cadence,
                                      double noise, std::uint64_t seed) {
  UniformClutter sky;
  std::uint64_t state = seed;
  const auto uniform = [&] {  // in [-1/2, 1/2)
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5;
  };
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t j = 0; j < per_frame; ++j) {
      const double x = side * uniform(), y = side * uniform();
      sky.samples.times.push_back(cadence * static_cast<double>(f));
      sky.samples.directions.push_back(Eigen::Vector3d(1.0, std::tan(x), std::tan(y)).normalized());
      sky.samples.noise_floors.push_back(noise);
      sky.observers.emplace_back(6378.0, 0.0, 0.0);
      sky.live.push_back(sky.live.size());
    }
  }
  return sky;
}

// The rate bands [rad/s] of a cascade that looks for anything from geostationary drift to fast
// low passes.
inline nv::RegimeCascadeParameters clutter_cascade_parameters() {
  constexpr double ARCSECOND = 4.84813681109536e-6;
  nv::RegimeCascadeParameters parameters;
  for (double rate : {40.0, 400.0, 4000.0, 8000.0}) parameters.rate_bands.push_back(rate * ARCSECOND);
  return parameters;
}
