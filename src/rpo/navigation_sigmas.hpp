// One-sigma uncertainty of the chaser's position relative to the target at plan start, on the
// target's radial, in-track and cross-track axes. Target ephemeris error is folded in by the
// caller: there are no velocity sigmas.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <tuple>

#include "core/error.hpp"

namespace nv {

struct RPONavigationSigmas {
  double radial = 0.0;       // km
  double in_track = 0.0;     // km
  double cross_track = 0.0;  // km

  // Each sigma finite and not below zero (−0 is accepted).
  static std::expected<RPONavigationSigmas, Error> create(double radial, double in_track, double cross_track);
  static std::expected<RPONavigationSigmas, Error> isotropic(double sigma);

  std::tuple<double, double, double> variances() const {
    return {radial * radial, in_track * in_track, cross_track * cross_track};
  }
  // All three zero: navigation then contributes nothing, as if no sigmas were given.
  bool is_exact() const { return radial == 0.0 && in_track == 0.0 && cross_track == 0.0; }
  std::string repr() const;
  // SipHash-1-3 (zero key) of the three sigmas' little-endian bit patterns, both zeros hashed as
  // +0 so that equal sets hash equally.
  std::int64_t hash() const;

  friend bool operator==(const RPONavigationSigmas&, const RPONavigationSigmas&) = default;
};

}  // namespace nv
