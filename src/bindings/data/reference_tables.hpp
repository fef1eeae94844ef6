// The reference-table classes of `norvane.data`: the NorVaneData registry, its three stateless
// accessors and the records their `at` methods return.
#pragma once

#include "bindings/core/instance.hpp"
#include "eop/finals.hpp"
#include "eop/space_weather.hpp"

namespace nv::py {

// Stateless handles: every lookup goes to the process-wide table.
struct Finals1980Accessor {};
struct Finals2000Accessor {};
struct SpaceWeatherAccessor {};
// The registry class itself holds nothing; its class attributes are the accessors.
struct NorVaneDataRegistry {};

}  // namespace nv::py

NV_PY_DECLARE_CLASS(nv::eop::Finals1980Fields)
NV_PY_DECLARE_CLASS(nv::eop::Finals2000Fields)
NV_PY_DECLARE_CLASS(nv::eop::SpaceWeatherFields)
NV_PY_DECLARE_CLASS(nv::py::Finals1980Accessor)
NV_PY_DECLARE_CLASS(nv::py::Finals2000Accessor)
NV_PY_DECLARE_CLASS(nv::py::SpaceWeatherAccessor)
NV_PY_DECLARE_CLASS(nv::py::NorVaneDataRegistry)
