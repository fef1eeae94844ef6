// `norvane.events.LaunchIntercept` and `LaunchInterceptReport`.
#include <cmath>

#include <fmt/format.h>

#include "bindings/core/class.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/launch/classes.hpp"
#include "bindings/time/classes.hpp"
#include "core/format.hpp"
#include "enums/enum_traits.hpp"

// Gives Python the result of an at-risk screen: records of reachable objects and a report that
// keeps them ranked. A record built by hand starts without velocity or probability, and the
// velocity can be added through a copying builder. A report built by hand starts empty and is
// filled by with_intercepts, which passes the records through the C++ assembly step. The columns
// then read the stored records in report order, so one index addresses the same object in each of
// them.
NV_PY_CLASS(nv::LaunchIntercept, "LaunchIntercept", "events") {
  return Class<LaunchIntercept>(R"(One object an intercept-intent launch could reach within its budget.

Built by the at-risk screen, or by hand (then without an intercept velocity). Nothing is
validated. Records compare by identity.

Attributes:
    target_id (str): Constellation id of the object.
    mode (LaunchInterceptMode): The geometry that flagged it.
    min_delta_v (float): Smallest delta-v to intercept [km/s].
    time_to_intercept (float): Liftoff to the minimising crossing [s].
    intercept_epoch (ModifiedJulianDate): Epoch of the minimising crossing.
    delta_v_slack (float): The mode's budget minus ``min_delta_v`` [km/s].
    intercept_velocity (CartesianVector | None): Interceptor TEME velocity at the crossing [km/s].
    pc (float | None): Intercept probability, set by the refinement.)")
      .init({"target_id", "mode", "min_delta_v", "time_to_intercept", "intercept_epoch", "delta_v_slack"},
            [](std::string id, LaunchInterceptMode mode, double dv, double tti, ModifiedJulianDate epoch,
               double slack) { return LaunchIntercept{std::move(id), mode, dv, tti, epoch, slack, {}, {}}; })
      .readonly_field<&LaunchIntercept::target_id>("target_id", "Constellation id of the object.")
      .readonly_field<&LaunchIntercept::mode>("mode", "The geometry that flagged it.")
      .readonly_field<&LaunchIntercept::min_delta_v>("min_delta_v", "Smallest delta-v to intercept [km/s].")
      .readonly_field<&LaunchIntercept::time_to_intercept>("time_to_intercept",
                                                           "Liftoff to the minimising crossing [s].")
      .readonly_field<&LaunchIntercept::intercept_epoch>("intercept_epoch", "Epoch of the minimising crossing.")
      .readonly_field<&LaunchIntercept::delta_v_slack>("delta_v_slack", "The mode's budget minus min_delta_v [km/s].")
      .readonly_field<&LaunchIntercept::intercept_velocity>("intercept_velocity",
                                                            "Interceptor TEME velocity at the crossing [km/s].")
      .readonly_field<&LaunchIntercept::pc>("pc", "Intercept probability, or None.")
      .with_field<&LaunchIntercept::intercept_velocity, CartesianVector>(
          "with_intercept_velocity", "intercept_velocity",
          R"(Copy with the interceptor's velocity at the crossing.

Args:
    intercept_velocity (CartesianVector): TEME velocity [km/s].

Returns:
    LaunchIntercept: The copy; every other field, ``pc`` included, unchanged.)")
      .repr([](const LaunchIntercept& r) {
        // The mode is printed by its enum name. Time, epoch, slack, velocity and probability are
        // left out, so records that differ only in those look alike.
        return fmt::format("LaunchIntercept(target_id='{}', mode='{}', min_delta_v={})", r.target_id, enum_name(r.mode),
                           format_display(r.min_delta_v));
      });
}

// The constructor takes no records, so a list from a script enters through with_intercepts and
// gets ordered there. For example, records with delta-v and time (1.2, 900), (1.2, 600) and (0.8,
// 2000) rank as (0.8, 2000), (1.2, 600), (1.2, 900): the time decides only between equal delta-v
// values, and the id only when both are equal.
NV_PY_CLASS(nv::LaunchInterceptReport, "LaunchInterceptReport", "events") {
  return Class<LaunchInterceptReport>(R"(The objects an intercept-intent launch could reach, most-threatened first.

Ordered by ascending ``min_delta_v``, then ``time_to_intercept``, then ``target_id``. Every
column is index-aligned with ``intercepts`` and read in one call. Reports compare by identity.

Attributes:
    launch_epoch (ModifiedJulianDate): Liftoff epoch every crossing time counts from.
    max_time_of_flight (float): The intercept horizon swept [s].
    budget (float): The vehicle's total ideal delta-v [km/s].
    reach_tolerance (float): The lethal miss distance [km].
    intercepts (list[LaunchIntercept]): Copies of the records, rebuilt on every read.)")
      .init({"launch_epoch", "max_time_of_flight", "budget", "reach_tolerance"},
            [](ModifiedJulianDate epoch, double tof, double budget, double tolerance) {
              // The three doubles are horizon in s, budget in km/s and tolerance in km. They share
              // a type, so a swap would compile unnoticed. The trailing braces are the empty
              // record list.
              return LaunchInterceptReport{epoch, tof, budget, tolerance, {}};
            })
      .readonly_field<&LaunchInterceptReport::launch_epoch>("launch_epoch", "Liftoff epoch.")
      .readonly_field<&LaunchInterceptReport::max_time_of_flight>("max_time_of_flight", "The intercept horizon [s].")
      .readonly_field<&LaunchInterceptReport::budget>("budget", "The vehicle's total ideal delta-v [km/s].")
      .readonly_field<&LaunchInterceptReport::reach_tolerance>("reach_tolerance", "The lethal miss distance [km].")
      .readonly_field<&LaunchInterceptReport::intercepts>("intercepts", "Copies of the records, in report order.")
      .column<&LaunchInterceptReport::intercepts, &LaunchIntercept::target_id>("target_ids",
                                                                               "The target id of each record.")
      .column<&LaunchInterceptReport::intercepts, &LaunchIntercept::mode>("modes", "The mode of each record.")
      .column<&LaunchInterceptReport::intercepts, &LaunchIntercept::min_delta_v>(
          "min_delta_vs", "The smallest delta-v of each record [km/s].")
      .column<&LaunchInterceptReport::intercepts, &LaunchIntercept::time_to_intercept>(
          "times_to_intercept", "The time to intercept of each record [s].")
      .column<&LaunchInterceptReport::intercepts, &LaunchIntercept::intercept_epoch>(
          "intercept_epochs", "The crossing epoch of each record.")
      .column<&LaunchInterceptReport::intercepts, &LaunchIntercept::delta_v_slack>(
          "delta_v_slacks", "The delta-v slack of each record [km/s].")
      .getter(
          "intercept_velocities",
          [](const LaunchInterceptReport& r) {
            // The layout is flat with three numbers per record, so record i starts at index 3 * i
            // and the y component of record 2 is at index 7.
            std::vector<double> out;
            // The final length is known beforehand, so one allocation serves the whole loop.
            out.reserve(3 * r.intercepts.size());
            // A record without a velocity still writes its three numbers. Skipping it would shift
            // the later triples and break the index alignment with the other columns.
            for (const LaunchIntercept& i : r.intercepts) {
              // NaN marks the gap because a zero vector could be read as a real velocity. NaN is
              // unequal to itself, so callers have to test for it with an isnan function, not by
              // comparison.
              const CartesianVector v = i.intercept_velocity.value_or(CartesianVector{NAN, NAN, NAN});
              out.push_back(v.x);
              out.push_back(v.y);
              out.push_back(v.z);
            }
            return out;
          },
          "vx0, vy0, vz0, vx1, ... [km/s]; a record without a velocity gives three NaN.")
      .column<&LaunchInterceptReport::intercepts, &LaunchIntercept::pc>(
          "pcs", "The intercept probability of each record, or None.")
      .method(
          "with_intercepts", {"intercepts"},
          [](const LaunchInterceptReport& r, std::vector<LaunchIntercept> entries) {
            // Going through assemble, instead of copying this report and assigning the list, is
            // what establishes the ranking. The launch epoch, horizon, budget and tolerance carry
            // over, while the old records are replaced, not merged. The entries arrive by value,
            // so moving them on leaves the caller's list alone and avoids another copy.
            return LaunchInterceptReport::assemble(r.launch_epoch, r.max_time_of_flight, r.budget, r.reach_tolerance,
                                                   std::move(entries));
          },
          R"(Copy holding other intercepts, sorted most-threatened first.

Args:
    intercepts (list[LaunchIntercept]): The records; copies are kept.

Returns:
    LaunchInterceptReport: The copy; this report is unchanged.)")
      .method(
          "is_empty", {}, [](const LaunchInterceptReport& r) { return r.intercepts.empty(); },
          R"(Whether there are no intercepts.

Returns:
    bool: True without intercepts.)")
      .len([](const LaunchInterceptReport& r) { return r.intercepts.size(); })
      .repr([](const LaunchInterceptReport& r) {
        // The number of records stands in for the records themselves, so the text does not grow
        // with the report.
        return fmt::format("LaunchInterceptReport(intercepts={}, budget={})", r.intercepts.size(),
                           format_display(r.budget));
      });
}
