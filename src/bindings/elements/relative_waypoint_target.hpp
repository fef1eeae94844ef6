// The waypoint-target classes of `norvane.elements`, for the targeting bindings that take them.
#pragma once

#include "bindings/core/instance.hpp"
#include "propagation/targeting/relative_waypoint_target.hpp"

NV_PY_DECLARE_CLASS(nv::RelativeVelocityConstraint)
NV_PY_DECLARE_CLASS(nv::RelativeWaypointTarget)
