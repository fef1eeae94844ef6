// The same-target merge of effect-lowered requests: demand that another effect's look on the same
// target would collect is folded into that look's request instead of being scheduled twice.
#pragma once

#include <vector>

#include "scheduling/sensor_task.hpp"

namespace nv {

// Over the lowered list in place. Only requests with a mission effect and exactly one task type
// take part; cadence revisits and the task types of one source request never absorb each other;
// of two looks that cover each other the earlier request hosts. The host takes the smaller
// priority number and the donor's weight.
void merge_same_target(std::vector<SensorTaskRequest>& requests);

}  // namespace nv
