// `norvane.events.ScheduledSensorTask`, `UnscheduledSensorTask`, `AchievedEffect` and
// `SensorSchedule`: what a scheduling run returns.
#include <fmt/format.h>

#include "bindings/bodies/classes.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/scheduling/classes.hpp"
#include "bindings/time/classes.hpp"

namespace nv::py {
namespace {

// Builds a new list on each call but fills it with the schedule's own objects. Appending to the
// returned list therefore does not change the schedule, while its elements are identical from one
// read to the next. Returns null, with the Python error set, when the list cannot be allocated.
// The caller owns the result and must hold the interpreter lock.
PyObject* list_of(const std::vector<Ref>& items) {
  // PyList_New leaves its slots null, so each one has to be filled before the list reaches Python
  // code.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t k = 0; k < items.size(); ++k) {
    // PyList_SetItem steals a reference, and this increment pays for it. An object held once by
    // the schedule goes from count 1 to 2, and back to 1 when the list dies. Without it, dropping
    // the list would release an object the schedule still points to.
    Py_INCREF(items[k].get());
    // `k` stays below the size given to PyList_New, so the index is in range.
    PyList_SetItem(list, static_cast<Py_ssize_t>(k), items[k].get());
  }
  return list;
}

// What a failed handle allocation reports, per record the schedule holds as shared objects.
template <class T>
constexpr const char* HANDLE_FAILURE = nullptr;
// This text becomes the MemoryError message when objects_of cannot wrap a look.
template <>
constexpr const char* HANDLE_FAILURE<ScheduledSensorTask> = "allocating a ScheduledSensorTask handle";
template <>
constexpr const char* HANDLE_FAILURE<UnscheduledSensorTask> = "allocating an UnscheduledSensorTask handle";

// Wraps each native record in a Python object of its own, keeping the order. It is all or nothing:
// on a failure the objects already made are released with the vector and only the error is
// returned. The records are taken by value so that they can be moved from.
template <class T>
std::expected<std::vector<Ref>, PythonError> objects_of(std::vector<T> values) {
  // A type without its own HANDLE_FAILURE keeps the null default and stops the build here, so an
  // error can never be made with a null message.
  static_assert(HANDLE_FAILURE<T> != nullptr, "name the handle of this record in HANDLE_FAILURE");
  std::vector<Ref> objects;
  // With the room reserved, emplace_back below does not reallocate, so it cannot throw while the
  // new object is still held by a bare pointer.
  objects.reserve(values.size());
  for (T& value : values) {
    PyObject* object = into_python(std::move(value));
    if (object == nullptr) {
      // The failure now travels in the returned PythonError, so the pending Python exception is
      // cleared; otherwise two reports of it would exist at once. The caller sees MemoryError with
      // the text for this type, not the exception cleared here.
      PyErr_Clear();
      return std::unexpected(PythonError{PyExc_MemoryError, HANDLE_FAILURE<T>});
    }
    // The Ref takes over the new reference, which is why there is no increment as in list_of.
    objects.emplace_back(object);
  }
  return objects;
}

// Gathers what the utilisation functions need without copying a look: the view holds plain
// pointers to the native records inside the Python objects. They are valid only while the schedule
// keeps those objects, so a view is used at once and never stored.
ScheduleView view_of(const PythonSensorSchedule& schedule) {
  ScheduleView view;
  view.looks.reserve(schedule.scheduled_tasks.size());
  // The list is filled by objects_of with ScheduledSensorTask records, so the type asked for
  // matches the type stored. Any new way of filling it must keep to that, since
  // total_effect_weight dereferences these pointers directly.
  for (const Ref& look : schedule.scheduled_tasks) view.looks.push_back(value_if<ScheduledSensorTask>(look.get()));
  // Counts the network's sensors, not those that appear in the looks, so idle sensors count too.
  // With two ids and one sensor busy for half the horizon, the aggregate fraction is 0.5 / 2 =
  // 0.25.
  view.sensor_count = schedule.sensor_ids.size();
  view.horizon = schedule.horizon;
  return view;
}

// `with_scheduled_tasks` / `with_unscheduled_tasks`: a copy whose list at `Field` holds new objects
// made from the records given; the other list's objects are shared with the original.
template <std::vector<Ref> PythonSensorSchedule::*Field, class T>
struct WithObjects {
  std::expected<PythonSensorSchedule, PythonError> operator()(const PythonSensorSchedule& s,
                                                              std::vector<T> values) const {
    // The new objects are made before the schedule is copied, so a failure returns early with the
    // original untouched.
    auto objects = objects_of(std::move(values));
    if (!objects) return std::unexpected(std::move(objects.error()));
    // Copying the schedule copies its Refs, not the objects behind them, so the list that is not
    // replaced keeps its identity. Horizon, sensor ids and reports are carried over and not
    // recomputed: after `with_scheduled_tasks` the reports still describe the earlier looks.
    PythonSensorSchedule copy = s;
    // Drops only the copy's hold on the former objects; the original schedule keeps its own.
    copy.*Field = std::move(*objects);
    return copy;
  }
};

}  // namespace

// Consumes the native schedule: its lists are moved out one by one. If wrapping the second list
// fails, the objects made for the first are released with `result`, so no partly filled schedule
// is returned.
std::expected<PythonSensorSchedule, PythonError> into_python_schedule(SensorSchedule schedule) {
  PythonSensorSchedule result;
  result.horizon = schedule.horizon;
  auto scheduled = objects_of(std::move(schedule.scheduled_tasks));
  if (!scheduled) return std::unexpected(std::move(scheduled.error()));
  result.scheduled_tasks = std::move(*scheduled);
  auto unscheduled = objects_of(std::move(schedule.unscheduled_tasks));
  if (!unscheduled) return std::unexpected(std::move(unscheduled.error()));
  result.unscheduled_tasks = std::move(*unscheduled);
  // The reports stay native records, unlike the two task lists. Python therefore gets fresh copies
  // of them on each read, where the looks and unplaced tasks are the same objects every time.
  result.achieved_effects = std::move(schedule.achieved_effects);
  result.sensor_ids = std::move(schedule.sensor_ids);
  result.searches_cut_short = std::move(schedule.searches_cut_short);
  return result;
}

}  // namespace nv::py

// Type, priority, weight, occurrence and target are read through the nested task and not stored a
// second time, so they cannot disagree with `task`. There are no setters: a different look means
// building a new one.
NV_PY_CLASS(nv::ScheduledSensorTask, "ScheduledSensorTask", "events") {
  return Class<ScheduledSensorTask>(R"(One committed look: a sensor on its platform serving a task over a time interval.

Attributes:
    task (SensorTask): A copy of the task served.
    sensor (Sensor): A copy of the sensor.
    platform (SensorPlatform): A copy of the sensor's host.
    target (Satellite): A copy of the task's target.
    task_type (SensorTaskType): The task's type.
    priority (int): The task's priority.
    effect_weight (float): The task's served weight.
    occurrence_index (int | None): The cadence occurrence, None for a one-shot task.
    start (ModifiedJulianDate): Start of the look.
    end (ModifiedJulianDate): End of the look (not checked against the start).
    provenance (SensorTaskProvenance): Goal for demand, Backfill for an idle-time filler.)")
      .init({"task", "sensor", "platform", "start", "end"},
            [](SensorTask task, Sensor sensor, const SensorPlatform& platform, ModifiedJulianDate start,
               ModifiedJulianDate end) {
              // The braces follow the struct's member order, sensor before task, while the Python
              // signature takes the task first. The constructor has no provenance argument, so a
              // look built by hand counts as Goal in the per-provenance utilisations.
              return ScheduledSensorTask{std::move(sensor),         std::move(task), platform, start, end,
                                         SensorTaskProvenance::Goal};
            })
      .getter<&ScheduledSensorTask::task>("task", "A copy of the task served.")
      .getter<&ScheduledSensorTask::sensor>("sensor", "A copy of the sensor.")
      .getter<&ScheduledSensorTask::platform>("platform", "A copy of the sensor's host.")
      .getter(
          "target", [](const ScheduledSensorTask& t) { return t.task.target->clone(); }, "A copy of the task's target.")
      .readonly_field<&ScheduledSensorTask::task, &SensorTask::task_type>("task_type", "The task's type.")
      .readonly_field<&ScheduledSensorTask::task, &SensorTask::priority>("priority", "The task's priority.")
      .readonly_field<&ScheduledSensorTask::task, &SensorTask::effect_weight>("effect_weight",
                                                                              "The task's served weight.")
      .readonly_field<&ScheduledSensorTask::task, &SensorTask::occurrence_index>(
          "occurrence_index", "The cadence occurrence, or None for a one-shot task.")
      .getter<&ScheduledSensorTask::start>("start", "Start of the look.")
      .getter<&ScheduledSensorTask::end>("end", "End of the look.")
      .getter<&ScheduledSensorTask::provenance>("provenance", "Goal for demand, Backfill for an idle-time filler.");
}

NV_PY_CLASS(nv::UnscheduledSensorTask, "UnscheduledSensorTask", "events") {
  return Class<UnscheduledSensorTask>(R"(A task the run could not place, with the reason why.

Attributes:
    task (SensorTask): A copy of the task; the dropped target is its ``target``.
    reason (str): Why it was not placed.)")
      .init({"task", "reason"},
            [](SensorTask task, std::string reason) {
              // The reason is free text and is stored as given, without being matched against a
              // list of known reasons.
              return UnscheduledSensorTask{std::move(task), std::move(reason)};
            })
      .getter<&UnscheduledSensorTask::task>("task", "A copy of the task.")
      .getter<&UnscheduledSensorTask::reason>("reason", "Why it was not placed.");
}

// The rule to keep is that `credit_kinds` has one entry per contributing look, paired by index.
// The constructor sets it up, `with_credit_kinds` checks it, and `credits` relies on it. No
// property has a setter, so changes go through copies.
NV_PY_CLASS(nv::AchievedEffect, "AchievedEffect", "events") {
  return Class<AchievedEffect>(R"(The requested-versus-achieved report of one lowered request.

Attributes:
    request (SensorTaskRequest): A copy of the request accounted for.
    satisfied (bool): Whether every requested look was covered by some credit.
    achieved_quality (float): How well the goal was achieved, 0 to 1 for reports of a run.
    contributing_tasks (list[ScheduledSensorTask]): Copies of the credited looks.
    credit_kinds (list[CreditKind]): Why each look counted, one per contributing look.
    credits (list[tuple[ScheduledSensorTask, CreditKind]]): The looks with their kinds.
    requested_effect_weight (float): effect_weight x the requested look count.
    achieved_effect_weight (float): achieved_quality x the requested effect weight.)")
      .init({"request", "satisfied", "achieved_quality", "contributing_tasks"},
            [](SensorTaskRequest request, bool satisfied, double quality, std::vector<ScheduledSensorTask> looks) {
              // Gives each look the kind Dedicated: three looks give three entries, no looks an
              // empty list. It has to run before the next line, which moves `looks` away and would
              // leave no size to read.
              std::vector<CreditKind> kinds(looks.size(), CreditKind::Dedicated);
              // Member order again differs from the Python signature: quality comes before
              // satisfied here. Neither is derived from the looks; both are stored as the caller
              // gave them.
              return AchievedEffect{std::move(request), std::move(looks), std::move(kinds), quality, satisfied};
            })
      .getter<&AchievedEffect::request>("request", "A copy of the request accounted for.")
      .getter<&AchievedEffect::satisfied>("satisfied", "Whether every requested look was covered.")
      .getter<&AchievedEffect::achieved_quality>("achieved_quality", "How well the goal was achieved.")
      .getter<&AchievedEffect::contributing_tasks>("contributing_tasks", "Copies of the credited looks.")
      .getter<&AchievedEffect::credit_kinds>("credit_kinds", "Why each contributing look counted.")
      .getter(
          "credits",
          [](const AchievedEffect& e) {
            // Each pair holds a full copy of its look, so the list stays valid on its own after
            // the report is gone.
            std::vector<std::tuple<ScheduledSensorTask, CreditKind>> credits;
            // Indexes both lists by the length of the first, which holds only while they are
            // equally long.
            for (std::size_t k = 0; k < e.contributing_tasks.size(); ++k)
              credits.emplace_back(e.contributing_tasks[k], e.credit_kinds[k]);
            return credits;
          },
          "The contributing looks paired with their credit kinds.")
      .getter<&AchievedEffect::requested_effect_weight>("requested_effect_weight",
                                                        "effect_weight times the requested look count.")
      .getter<&AchievedEffect::achieved_effect_weight>("achieved_effect_weight",
                                                       "achieved_quality times the requested effect weight.")
      .method(
          "count_credits", {"kind"},
          [](const AchievedEffect& e, CreditKind kind) {
            // std::count returns a signed difference, but a count is never negative, so the cast
            // loses nothing. For a report built by hand with three looks, counting Dedicated gives
            // 3.
            return static_cast<std::size_t>(std::count(e.credit_kinds.begin(), e.credit_kinds.end(), kind));
          },
          R"(The number of credits of one kind.

Args:
    kind (CreditKind): The kind counted.

Returns:
    int: How many contributing looks carry it.)")
      .method(
          "with_credit_kinds", {"credit_kinds"},
          [](const AchievedEffect& e, std::vector<CreditKind> kinds) -> std::expected<AchievedEffect, Error> {
            // Guards the index pairing: with fewer kinds than looks, `credits` would read past the
            // end of the shorter list. Two kinds for three looks are refused with "got 2 for 3
            // observations"; an empty list passes only when there are no looks.
            if (kinds.size() != e.contributing_tasks.size())
              return std::unexpected(Error::invalid_argument(fmt::format(
                  "credit_kinds must carry one kind per contributing observation: got {} for {} observations",
                  kinds.size(), e.contributing_tasks.size())));
            // Quality and the satisfied flag come along unchanged; new kinds do not lead to a new
            // assessment.
            AchievedEffect copy = e;
            copy.credit_kinds = std::move(kinds);
            return copy;
          },
          R"(A copy with other credit kinds.

Args:
    credit_kinds (list[CreditKind]): One kind per contributing look.

Returns:
    AchievedEffect: The copy.

Raises:
    ValueError: When the number of kinds differs from the number of contributing looks.)");
}

// Nothing here is edited in place: the `with_*` methods return changed copies. Totals, counts and
// utilisations are worked out from the lists on each read and not stored, so a copy reports
// figures for its own contents.
NV_PY_CLASS(nv::py::PythonSensorSchedule, "SensorSchedule", "events") {
  using S = PythonSensorSchedule;
  return Class<S>(R"(What a scheduling run returns.

Every expanded task is committed as a look or listed unplaced with its reason, beside one report
per lowered request, the network's sensor ids and the horizon.
A schedule assembled by hand has no horizon and no sensor ids; its utilisations are 0.

Attributes:
    scheduled_tasks (list[ScheduledSensorTask]): The committed looks (the same objects on
        every read).
    unscheduled_tasks (list[UnscheduledSensorTask]): The unplaced demand.
    achieved_effects (list[AchievedEffect]): One report per lowered request, in order.
    total_effect_weight (float): The summed served weight of the committed looks.
    requested_effect_count (int): The number of reports.
    satisfied_effect_count (int): The number of satisfied reports.
    achieved_effect_objective (float): The summed achieved effect weight of the reports.
    horizon (tuple[ModifiedJulianDate, ModifiedJulianDate] | None): The run's horizon.
    sensor_ids (list[str]): The network's sensor ids in candidate order.
    searches_cut_short (list[str]): One text per search of the run that its work budget
        stopped before it finished, naming the search and its budget; empty when every search
        ran to its end.)")
      .init({}, [] { return S{}; })
      .getter(
          "scheduled_tasks", [](const S& s) { return list_of(s.scheduled_tasks); }, "The committed looks.")
      .getter(
          "unscheduled_tasks", [](const S& s) { return list_of(s.unscheduled_tasks); }, "The unplaced demand.")
      .getter<&S::achieved_effects>("achieved_effects", "Copies of the per-request reports.")
      .getter(
          "total_effect_weight",
          [](const S& s) {
            // Negative zero is the exact neutral start of a floating-point sum: -0.0 + x gives x
            // for any x, even -0.0, while 0.0 + -0.0 would give 0.0. Weights 1.0 and 0.5 add up to
            // 1.5 as usual. Without looks the result is -0.0, which compares equal to 0.0.
            double total = -0.0;
            // The temporary view lives until the loop ends because the range binds directly to its
            // data member. Reading `looks` through a function that returns a reference would not
            // extend its life before C++23. The pointers stay valid because `s` holds the objects
            // throughout.
            for (const ScheduledSensorTask* look : view_of(s).looks) total += look->task.effect_weight;
            return total;
          },
          "The summed served weight of the committed looks.")
      .getter(
          "requested_effect_count", [](const S& s) { return s.achieved_effects.size(); }, "The number of reports.")
      .getter(
          "satisfied_effect_count",
          [](const S& s) {
            // Compares each report's flag with true through the projection: flags true, false,
            // true give 2. The cast turns the signed count into an unsigned one.
            return static_cast<std::size_t>(std::ranges::count(s.achieved_effects, true, &AchievedEffect::satisfied));
          },
          "The number of satisfied reports.")
      .getter(
          "achieved_effect_objective", [](const S& s) { return achieved_effect_objective(s.achieved_effects); },
          "The summed achieved effect weight of the reports.")
      .getter<&S::horizon>("horizon", "The run's horizon, or None.")
      .getter<&S::sensor_ids>("sensor_ids", "The network's sensor ids in candidate order.")
      .getter<&S::searches_cut_short>("searches_cut_short", "The searches a work budget stopped, one text each.")
      .method("with_scheduled_tasks", {"scheduled_tasks"}, WithObjects<&S::scheduled_tasks, ScheduledSensorTask>{},
              R"(A copy with new committed looks (the unplaced objects are shared).

Args:
    scheduled_tasks (list[ScheduledSensorTask]): The looks, copied.

Returns:
    SensorSchedule: The copy.)")
      .method("with_unscheduled_tasks", {"unscheduled_tasks"},
              WithObjects<&S::unscheduled_tasks, UnscheduledSensorTask>{},
              R"(A copy with new unplaced tasks (the committed objects are shared).

Args:
    unscheduled_tasks (list[UnscheduledSensorTask]): The entries, copied.

Returns:
    SensorSchedule: The copy.)")
      .with_field<&S::achieved_effects>("with_achieved_effects", "achieved_effects",
                                        R"(A copy with new reports (both task lists are shared).

Args:
    achieved_effects (list[AchievedEffect]): The reports, copied.

Returns:
    SensorSchedule: The copy.)")
      .method(
          "get_sensor_utilization", {"sensor_id"},
          [](const S& s, std::string id) { return sensor_utilization(view_of(s), id); },
          R"(The busy fraction of one sensor over the horizon.

Args:
    sensor_id (str): The sensor.

Returns:
    float: Goal plus backfill time over the horizon length; 0 without a horizon.)")
      .method(
          "get_sensor_utilization_by_provenance", {"sensor_id", "provenance"},
          [](const S& s, std::string id, SensorTaskProvenance p) {
            // The temporary view lasts until the call has returned. The shares of the two
            // provenances add up to `get_sensor_utilization`: 100 s of Goal and 50 s of Backfill
            // over a 1000 s horizon give 0.1 and 0.05 here, and 0.15 there.
            return sensor_utilization_by_provenance(view_of(s), id, p);
          },
          R"(The busy fraction of one sensor from looks of one provenance.

Args:
    sensor_id (str): The sensor.
    provenance (SensorTaskProvenance): Goal or Backfill.

Returns:
    float: The fraction; 0 without a horizon.)")
      .method(
          "get_aggregate_utilization", {}, [](const S& s) { return aggregate_utilization(view_of(s)); },
          R"(The busy fraction of the whole network.

Returns:
    float: All look time over the horizon length times the number of sensors.)")
      .method(
          "get_aggregate_utilization_by_provenance", {"provenance"},
          [](const S& s, SensorTaskProvenance p) { return aggregate_utilization_by_provenance(view_of(s), p); },
          R"(The busy fraction of the whole network from looks of one provenance.

Args:
    provenance (SensorTaskProvenance): Goal or Backfill.

Returns:
    float: The fraction; 0 without a horizon or sensors.)");
}
