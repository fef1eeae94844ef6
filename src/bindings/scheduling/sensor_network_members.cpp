// `SensorNetwork.prepare_scheduling_context`, `schedule` and `schedule_with_context`, and the
// `norvane.bodies.SensorSchedulingContext` they prepare and read.
#include "bindings/scheduling/sensor_network_members.hpp"

#include <fmt/format.h>

#include "bindings/bodies/classes.hpp"
#include "bindings/core/interruptible.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/scheduling/classes.hpp"
#include "bindings/time/classes.hpp"
#include "scheduling/scheduling_run.hpp"

// Gives Python a read-only scheduling context and the network methods that prepare one or schedule
// against it. Control takes one of two paths: a context is prepared once and passed to the
// `_with_context` methods, or `schedule` and `schedule_effects` take the horizon and do it all in
// one call. Each method first copies the network, then runs the native work inside
// `interruptible`. The scheduling methods hand the nested result to `finish`, which makes the
// Python schedule or error, while the prepare method unwraps its own result because it returns a
// context.
NV_PY_CLASS(nv::SensorSchedulingContext, "SensorSchedulingContext", "bodies") {
  return Class<SensorSchedulingContext>(R"(The expensive, reusable half of a scheduling run.

Made only by ``SensorNetwork.prepare_scheduling_context``: every request target and observer
satellite propagated over the horizon and the access windows of every (sensor, target) pair.
A run never changes it, so any number of runs may be placed against it.

Attributes:
    start (ModifiedJulianDate): The horizon start.
    end (ModifiedJulianDate): The horizon end.
    access_pair_count (int): The number of (sensor, target) access records.)")
      .getter<&SensorSchedulingContext::start>("start", "The horizon start.")
      .getter<&SensorSchedulingContext::end>("end", "The horizon end.")
      .getter<&SensorSchedulingContext::access_pair_count>("access_pair_count",
                                                           "The number of (sensor, target) access records.")
      .repr([](const SensorSchedulingContext& c) {
        // Shows the pair count alone, without the horizon: a context with 12 records prints
        // `SensorSchedulingContext(access_pair_count=12)`.
        return fmt::format("SensorSchedulingContext(access_pair_count={})", c.access_pair_count());
      });
}

namespace nv::py {
namespace {

// An effect is one mission need on one target, lowered into task requests that are each
// searched against every sensor's access: a hundred thousand is more than the whole catalogue
// asked for at once.
constexpr std::size_t MAX_EFFECTS_PER_RUN = 100'000;

// Native work first, then the Python objects with the lock taken back.
std::expected<PythonSensorSchedule, PythonError> finish(
    std::expected<std::expected<SensorSchedule, Error>, PythonErrorSet> run) {
  // Two layers can fail. The outer one comes from `interruptible` and stands for a Python error
  // that is already set; the inner one is the scheduler's own error. The outer must be tested
  // first, because `*run` has no value to look at when it failed.
  if (!run) return std::unexpected(PythonError(run.error()));
  // No exception type is named here, so `PythonError::from` works it out from the native error,
  // unlike the prepare binding, which fixes ValueError.
  if (!*run) return std::unexpected(PythonError::from(run->error()));
  // Reached only when both layers hold a value, so the double dereference is valid. The schedule
  // is handed over as an rvalue, and `run` must not be read after this.
  return into_python_schedule(std::move(**run));
}

}  // namespace

// Adds the methods to the class it is given and returns that same reference, so the caller can go
// on chaining. In each entry the names in braces stand in the order of the lambda's parameters
// after the network itself; adding or moving a parameter means changing both.
Class<SensorNetwork>& add_sensor_network_scheduling_members(Class<SensorNetwork>& c) {
  return c
      .method(
          "prepare_scheduling_context", {"requests", "start", "end"},
          [](const SensorNetwork& n, std::vector<SensorTaskRequest> requests, ModifiedJulianDate start,
             ModifiedJulianDate end) -> std::expected<SensorSchedulingContext, PythonError> {
            // The copy is made before the native work starts. Python code on another thread may
            // change the network while the lock is released, and the run must keep reading one
            // consistent state.
            const SensorNetwork network = n.clone();
            // Captures by reference, so `network`, `requests`, `start` and `end` must all outlive
            // the work; they are locals or by-value parameters of this call for that reason.
            auto built = interruptible([&] { return prepare_scheduling_context(network, requests, start, end); });
            // The same two layers that `finish` peels, taken apart here because the value is a
            // context and not a schedule.
            if (!built) return std::unexpected(PythonError(built.error()));
            // Whatever kind of native error comes back, Python sees a ValueError with its text.
            if (!*built) return std::unexpected(PythonError::as(PyExc_ValueError, built->error()));
            return std::move(**built);
          },
          R"(Propagate the requests' targets and fill the access windows once, for any number of runs.

A ground station's windows keep only the spans in which the Earth does not stand between the
site and the target, whatever its sensors' constraints let through: no schedule looks through
the Earth.

Args:
    requests (list[SensorTaskRequest]): Their targets are propagated over the horizon.
    start (ModifiedJulianDate): The horizon start.
    end (ModifiedJulianDate): The horizon end, at most 366 days after the start.

Returns:
    SensorSchedulingContext: The prepared context.

Raises:
    ValueError: For a reversed or over-long horizon, two collecting sensors sharing an id (the
        text names it), an observer satellite that cannot be propagated, or an access fill
        that fails.)")
      .method(
          "schedule", {"requests", "start", "end", "options"},
          [](const SensorNetwork& n, std::vector<SensorTaskRequest> requests, ModifiedJulianDate start,
             ModifiedJulianDate end, SensorSchedulingOptions options) {
            // Besides this copy, requests and options arrive by value, so the run reads nothing
            // that Python code could change under it.
            const SensorNetwork network = n.clone();
            // `interruptible` wraps the expected that `schedule` returns in a second one, which is
            // the nested type `finish` takes. Python objects are made in `finish`, after the
            // native work has returned.
            return finish(interruptible([&] { return schedule(network, requests, start, end, options); }));
          },
          R"(Prepare a context for the requests and schedule them in one call.

Args:
    requests (list[SensorTaskRequest]): The demand.
    start (ModifiedJulianDate): The horizon start.
    end (ModifiedJulianDate): The horizon end.
    options (SensorSchedulingOptions): The run's knobs.

Returns:
    SensorSchedule: Every expanded task committed or unplaced with its reason.

Raises:
    ValueError: As ``prepare_scheduling_context``, or for a cadence expansion over its budget.)")
      .method(
          "schedule_with_context", {"context", "requests", "options"},
          [](const SensorNetwork& n, const SensorSchedulingContext& context, std::vector<SensorTaskRequest> requests,
             SensorSchedulingOptions options) {
            // Only the network is copied. The context is read through a const reference, which the
            // caller's argument keeps alive for the call, and its class offers Python getters but
            // no setter.
            const SensorNetwork network = n.clone();
            // No horizon is passed: it is the one the context was prepared with, so a different
            // start or end needs a new context.
            return finish(interruptible([&] { return schedule_with_context(network, context, requests, options); }));
          },
          R"(Schedule requests against a prepared context (its horizon, its targets).

A request whose target the context was not prepared with ends unscheduled with "no feasible
access window".

Args:
    context (SensorSchedulingContext): Prepared by this network.
    requests (list[SensorTaskRequest]): The demand.
    options (SensorSchedulingOptions): The run's knobs.

Returns:
    SensorSchedule: Every expanded task committed or unplaced with its reason.

Raises:
    ValueError: For a context prepared for a network with other sensors, or a cadence
        expansion over its budget.)")
      .method(
          "schedule_effects", {bounded("effects", MAX_EFFECTS_PER_RUN), "start", "end", "options"},
          [](const SensorNetwork& n, std::vector<SDAEffectRequest> effects, ModifiedJulianDate start,
             ModifiedJulianDate end, SensorSchedulingOptions options) {
            // The limit of 100,000 effects is declared on the argument in the list above, not
            // tested in this body. The plain request lists of the other methods carry no such
            // bound here.
            const SensorNetwork network = n.clone();
            // Validation and lowering of the effects happen inside this call, so an effect that
            // fails validation comes back through the inner layer that `finish` unwraps.
            return finish(interruptible([&] { return schedule_effects(network, effects, start, end, options); }));
          },
          R"(Lower mission effects into task demand and schedule it, crediting every look that serves
an effect: its own, another effect's on the same target, a backfill look, or a look on another
target that certifiably held this one in view.

Args:
    effects (list[SDAEffectRequest]): The effects; each is validated first.
    start (ModifiedJulianDate): The horizon start.
    end (ModifiedJulianDate): The horizon end.
    options (SensorSchedulingOptions): The run's knobs.

Returns:
    SensorSchedule: Every expanded task committed or unplaced with its reason, and one
        achieved-effect report per lowered request.

Raises:
    ValueError: For the first effect that fails validation, a reversed or over-long horizon,
        two collecting sensors sharing an id, lowered demand over its budget, or epochs of
        mixed time systems without the tables.)")
      .method(
          "schedule_effects_with_context", {"context", bounded("effects", MAX_EFFECTS_PER_RUN), "options"},
          [](const SensorNetwork& n, const SensorSchedulingContext& context, std::vector<SDAEffectRequest> effects,
             SensorSchedulingOptions options) {
            // Copied for the same reason as in the other methods, although the context is shared:
            // sensors could otherwise change between the match against the context and the run.
            const SensorNetwork network = n.clone();
            // Takes the horizon from the context, as `schedule_with_context` does, but starts from
            // effects instead of task requests.
            return finish(
                interruptible([&] { return schedule_effects_with_context(network, context, effects, options); }));
          },
          R"(Schedule mission effects against a prepared context (its horizon, its targets).

Args:
    context (SensorSchedulingContext): Prepared by this network.
    effects (list[SDAEffectRequest]): The effects; each is validated first.
    options (SensorSchedulingOptions): The run's knobs.

Returns:
    SensorSchedule: As ``schedule_effects``.

Raises:
    ValueError: For the first effect that fails validation, a context prepared for a network
        with other sensors, or lowered demand over its budget.)");
}

}  // namespace nv::py
