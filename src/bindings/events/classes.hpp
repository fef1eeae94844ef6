// The classes of `norvane.events` that other bindings take or return.
#pragma once

#include "bindings/core/instance.hpp"
#include "elements/field_of_view_report.hpp"
#include "elements/sensor_access_windows.hpp"

NV_PY_DECLARE_CLASS(nv::SensorAccess)
NV_PY_DECLARE_CLASS(nv::SensorAccessReport)
NV_PY_DECLARE_CLASS(nv::FieldOfViewCandidate)
NV_PY_DECLARE_CLASS(nv::FieldOfViewReport)
