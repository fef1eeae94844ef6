/*
 * Builds the report of a launch screen by sorting the flagged intercepts and storing the scoping
 * inputs beside them.
 */
#include "launch/launch_intercept.hpp"

#include <algorithm>
#include <tuple>

#include "core/total_order.hpp"

namespace nv {

LaunchInterceptReport LaunchInterceptReport::assemble(const ModifiedJulianDate& launch_epoch, double max_time_of_flight,
                                                      double budget, double reach_tolerance,
                                                      std::vector<LaunchIntercept> entries) {
  // Plain < on doubles is no valid ordering once a value is NaN; the total-order keys keep the
  // sort well defined. With equal min_delta_v, times of 300 and 200 s put the 200 s entry first.
  std::stable_sort(entries.begin(), entries.end(), [](const LaunchIntercept& a, const LaunchIntercept& b) {
    // std::string compares as unsigned bytes, a proper prefix first.
    return std::forward_as_tuple(total_order_key(a.min_delta_v), total_order_key(a.time_to_intercept), a.target_id) <
           std::forward_as_tuple(total_order_key(b.min_delta_v), total_order_key(b.time_to_intercept), b.target_id);
  });
  return LaunchInterceptReport{launch_epoch, max_time_of_flight, budget, reach_tolerance, std::move(entries)};
}

}  // namespace nv
