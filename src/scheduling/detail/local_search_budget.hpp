// The work budget of local search is a function of the instance; tests set it directly (0 keeps
// the function) to reach it on instances small enough to check.
#pragma once

#include <atomic>
#include <cstdint>

namespace nv::detail {

extern std::atomic<std::uint64_t> local_search_work_limit_override;

}  // namespace nv::detail
