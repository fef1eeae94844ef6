// The observer-geometry classes of `norvane.elements` (sites, horizon and topocentric
// observations): include this wherever a binding takes or returns one of them.
#pragma once

#include <optional>

#include <fmt/format.h>

#include "bindings/core/instance.hpp"
#include "core/format.hpp"
#include "elements/geodetic.hpp"
#include "elements/horizon_state.hpp"
#include "elements/topocentric_state.hpp"

NV_PY_DECLARE_CLASS(nv::GeodeticPosition)
NV_PY_DECLARE_CLASS(nv::HorizonElements)
NV_PY_DECLARE_CLASS(nv::HorizonState)
NV_PY_DECLARE_CLASS(nv::TopocentricElements)
NV_PY_DECLARE_CLASS(nv::TopocentricState)
NV_PY_DECLARE_CLASS(nv::BoreToBodyAngles)

namespace nv::py {

// A copy of a record with one optional field set, or cleared by None (the `with_` methods).
template <auto Field, class T>
T with_optional(const T& record, std::optional<double> value) {
  T copy = record;
  copy.*Field = value;
  return copy;
}

// The float text form of the representations; an absent value reads None.
inline std::string optional_text(const std::optional<double>& value) {
  return value ? format_display(*value) : std::string("None");
}

// The text of an observation whose epoch differs from its observer's; the epochs are compared
// as stored, so the same instant in two time systems is refused too.
inline std::string epoch_mismatch_text(const char* kind, const ModifiedJulianDate& epoch,
                                       const ModifiedJulianDate& origin_epoch) {
  return fmt::format("{} epoch must match origin_state epoch (epoch {} {}, origin_state epoch {} {})", kind,
                     epoch.to_iso(), time_system_name(epoch.time_system()), origin_epoch.to_iso(),
                     time_system_name(origin_epoch.time_system()));
}

}  // namespace nv::py
