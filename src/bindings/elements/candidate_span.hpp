// The candidate-span class of `norvane.elements`: include this wherever a binding takes or
// returns a grouping's spans.
#pragma once

#include "bindings/core/instance.hpp"
#include "estimation/uct/candidate_span.hpp"

NV_PY_DECLARE_CLASS(nv::UCTCandidateSpan)
