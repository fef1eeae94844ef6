// The classes of `norvane.time`: include this wherever a binding takes or returns an epoch,
// a span or calendar components.
#pragma once

#include "bindings/core/instance.hpp"
#include "time/modified_julian_date.hpp"

NV_PY_DECLARE_CLASS(nv::ModifiedJulianDate)
NV_PY_DECLARE_CLASS(nv::TimeSpan)
NV_PY_DECLARE_CLASS(nv::CalendarComponents)
