// The grouping-report classes of `norvane.estimation`: include this wherever a binding returns a
// candidate grouping report.
#pragma once

#include "bindings/core/instance.hpp"
#include "estimation/uct/grouping_report.hpp"

NV_PY_DECLARE_CLASS(nv::UCTCandidateGroupingReport)
NV_PY_DECLARE_CLASS(nv::UCTGroupingStageDurations)
NV_PY_DECLARE_CLASS(nv::UCTVerificationTally)
