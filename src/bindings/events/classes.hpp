// The classes of `norvane.events` that other bindings take or return.
#pragma once

#include "bindings/core/class.hpp"
#include "bindings/core/instance.hpp"
#include "elements/field_of_view_report.hpp"
#include "access/sensor_access_windows.hpp"
#include "events/close_approach/event_records.hpp"
#include "events/close_approach/separation_event.hpp"
#include "events/probability_of_collision/probability_of_collision.hpp"
#include "tracking/uct_validity.hpp"

// Declares the event classes in one place so that binding sources can name them as arguments or
// results while each definition stays in its own source, as BurnDispersion's does. The
// constellation screens, for instance, return the close-approach, proximity and maneuver reports
// declared here. The function at the end takes the CloseApproachReport builder by reference and
// returns it, which lets another source add methods within the same chain of calls.
NV_PY_DECLARE_CLASS(nv::SensorAccess)
NV_PY_DECLARE_CLASS(nv::SensorAccessReport)
NV_PY_DECLARE_CLASS(nv::FieldOfViewCandidate)
NV_PY_DECLARE_CLASS(nv::FieldOfViewReport)
NV_PY_DECLARE_CLASS(nv::CloseApproach)
NV_PY_DECLARE_CLASS(nv::CloseApproachReport)
NV_PY_DECLARE_CLASS(nv::ProximityEvent)
NV_PY_DECLARE_CLASS(nv::ProximityReport)
NV_PY_DECLARE_CLASS(nv::ManeuverEvent)
NV_PY_DECLARE_CLASS(nv::ManeuverReport)
NV_PY_DECLARE_CLASS(nv::SeparationEvent)
NV_PY_DECLARE_CLASS(nv::PcReport)
NV_PY_DECLARE_CLASS(nv::PcSensitivity)
NV_PY_DECLARE_CLASS(nv::PcSensitivitySettings)
NV_PY_DECLARE_CLASS(nv::MonteCarloPcResult)
NV_PY_DECLARE_CLASS(nv::MonteCarloPcSettings)
NV_PY_DECLARE_CLASS(nv::UCTValidityReport)

#include "propagation/targeting/burn_dispersion.hpp"
NV_PY_DECLARE_CLASS(nv::BurnDispersion)

namespace nv::py {
// The five static probability-of-collision methods of `CloseApproachReport`.
Class<CloseApproachReport>& add_probability_of_collision_methods(Class<CloseApproachReport>& c);
}  // namespace nv::py
