// The rows of an uncorrelated-track run that no candidate can hold, found before any stage runs:
// an observer that stands nowhere, a measured channel whose sensor noise cannot weigh it (or
// angles whose sensor declares no angular noise), an epoch the loaded reference tables do not
// reach while they reach the run's others, and an epoch far outside the span of the run's
// tracklets. Each such row would otherwise cost more than itself: one refused weight fails the
// batch fit of every span it joins, and one epoch 160 years away has every candidate flown there.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "estimation/observation/observation.hpp"
#include "estimation/tracklets/formation_config.hpp"

namespace nv {

// How far [days] an epoch may lie beyond the span in which the run's tracklets can form. A
// candidate is fitted over its tracklets; an orbit from hours or days of angles flown a month
// beyond them predicts no detection its gate could take.
inline constexpr double UCT_RUN_SPAN_REACH_DAYS = 30.0;

// Why each row cannot take part in the run (said of the row), or nothing where it can, in row
// order. `formation` says how close in time the detections of one tracklet lie: the run's span
// runs from the first to the last instant at which enough distinct epochs lie within one
// tracklet's duration. Without such an instant no tracklet forms and no row is judged by span.
// On a stop request the rows not yet judged are left without a reason.
std::vector<std::optional<std::string>> unusable_row_reasons(std::span<const Observation> rows,
                                                             const TrackletFormationConfig& formation);

}  // namespace nv
