// The classes of the launch subsystem that other bindings take or return.
#pragma once

#include "bindings/core/instance.hpp"
#include "launch/launch_scenario_report.hpp"

NV_PY_DECLARE_CLASS(nv::LaunchScenarioReport)
