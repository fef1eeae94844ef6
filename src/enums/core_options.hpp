// Option sets that the foundation passes through almost every call (besides the time system
// and the reference frame, which live with the epoch and the state records).
#pragma once

#include <cstdint>

#include "enums/enum_traits.hpp"

namespace nv {

// Accuracy-versus-speed choice for frame transforms, force models and ephemerides.
#define NV_PERFORMANCE_PRIORITY_MEMBERS(X) \
  X(Precision, "Precision")                \
  X(Balanced, "Balanced")                  \
  X(Speed, "Speed")
NV_DECLARE_ENUM(PerformancePriority, NV_PERFORMANCE_PRIORITY_MEMBERS)

// Averaging theory or osculating convention of an element set.
#define NV_KEPLERIAN_TYPE_MEMBERS(X) \
  X(MeanKozaiGP, "MeanKozaiGP")      \
  X(MeanBrouwerGP, "MeanBrouwerGP")  \
  X(MeanBrouwerXP, "MeanBrouwerXP")  \
  X(MeanKozaiPPT3, "MeanKozaiPPT3")  \
  X(Osculating, "Osculating")
NV_DECLARE_ENUM(KeplerianType, NV_KEPLERIAN_TYPE_MEMBERS)

// The published integer of an element-set type, which is not its code for three of the five
// members (the element-set type numbers of the theories).
constexpr int keplerian_type_value(KeplerianType type) {
  constexpr int values[] = {0, 2, 4, 3, 6};
  return values[enum_code(type)];
}

// Where batch work runs.
#define NV_DEVICE_PREFERENCE_MEMBERS(X) \
  X(CPU, "CPU")                         \
  X(GPU, "GPU")                         \
  X(Auto, "Auto")
NV_DECLARE_ENUM(DevicePreference, NV_DEVICE_PREFERENCE_MEMBERS)

// The nutation model of Earth-orientation computations. Its single member carries no
// information; the full IAU 2000A series is chosen through PerformancePriority::Precision.
#define NV_NUTATION_MODEL_MEMBERS(X) X(IAU2000B, "IAU2000B")
NV_DECLARE_ENUM(NutationModel, NV_NUTATION_MODEL_MEMBERS)

}  // namespace nv
