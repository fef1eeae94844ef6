// The classes of `norvane.time` that other bindings take or return: include this wherever a
// binding converts an epoch, a span or calendar components (each class's NV_PY_CLASS block is
// in its own file).
#pragma once

#include "bindings/core/instance.hpp"
#include "time/modified_julian_date.hpp"

NV_PY_DECLARE_CLASS(nv::ModifiedJulianDate)
NV_PY_DECLARE_CLASS(nv::TimeSpan)
NV_PY_DECLARE_CLASS(nv::CalendarComponents)
