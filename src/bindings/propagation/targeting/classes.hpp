// The targeting classes of `norvane.propagation` that other binding files take or return.
#pragma once

#include "bindings/core/instance.hpp"
#include "propagation/targeting/maneuver_plan.hpp"
#include "propagation/targeting/plan_assembler.hpp"
#include "propagation/targeting/relative_events.hpp"

NV_PY_DECLARE_CLASS(nv::BurnSchedule)
NV_PY_DECLARE_CLASS(nv::BurnScheduleTemplate)
NV_PY_DECLARE_CLASS(nv::ManeuverLimitViolation)
NV_PY_DECLARE_CLASS(nv::ManeuverPlanFeasibility)
NV_PY_DECLARE_CLASS(nv::AchievableErrorFloor)
NV_PY_DECLARE_CLASS(nv::ManeuverPlanCorrection)
NV_PY_DECLARE_CLASS(nv::ManeuverPlan)
NV_PY_DECLARE_CLASS(nv::ManeuverPlanAssembler)
