// `norvane.events.LaunchScenarioReport`: the record a launch truth scenario ends with.
#include <fmt/format.h>

#include "bindings/core/class.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/launch/classes.hpp"
#include "bindings/time/classes.hpp"

// Publishes the finished scenario record to Python as a class that can be read but not built by
// hand: no constructor is registered, so Python gets one from a scenario or from the JSON reader.
// Getters bound straight to the C++ members expose the values, and no setter stands beside them.
// The JSON pair is the way out and back: to_json turns a report into text and the static from_json
// rebuilds one from such text, so it needs no existing report. A new field has to be added to the
// class text, the getters and the "13 values" in the from_json text together, since these lists
// are kept by hand.
NV_PY_CLASS(nv::LaunchScenarioReport, "LaunchScenarioReport", "events") {
  return Class<LaunchScenarioReport>(R"(The family, key epochs and metrics of one generated launch scenario.

Made by the scenario generators and by [`from_json`][norvane.events.LaunchScenarioReport.from_json];
immutable. Fields that do not apply to a family are None or empty.

Attributes:
    kind (LaunchScenarioKind): The scenario family.
    launch_epoch (ModifiedJulianDate): Liftoff or departure epoch.
    injection_epoch (ModifiedJulianDate | None): Orbit-injection epoch.
    tail_end_epoch (ModifiedJulianDate): End of the emitted truth arcs: the intercept epoch
        plus the tail (where the target's arc ends; an interceptor that comes down before it
        ends its arc earlier, where it meets the ground), or the end of a new launch's settled
        tail.
    intercept_epoch (ModifiedJulianDate | None): Intercept or closest-approach epoch.
    departure_delta_v (float | None): Departure delta-v [km/s].
    closing_speed (float | None): Interceptor-relative speed at intercept [km/s].
    transfer_burn_epochs (list[ModifiedJulianDate]): Transfer-burn epochs, in order.
    settle_epoch (ModifiedJulianDate | None): Epoch settled on the suspected orbit.
    staged (bool | None): True for a staged insertion, False for a direct-inject trim.
    departure_burn_duration (float): Duration of the departure burn [s].
    propellant_consumed (float): Propellant drawn by the scenario burns [kg].
    endgame (InterceptEndgame): The intercept endgame.)")
      .getter<&LaunchScenarioReport::kind>("kind", "The scenario family.")
      .getter<&LaunchScenarioReport::launch_epoch>("launch_epoch", "Liftoff or departure epoch.")
      .getter<&LaunchScenarioReport::injection_epoch>("injection_epoch", "Orbit-injection epoch, or None.")
      .getter<&LaunchScenarioReport::tail_end_epoch>("tail_end_epoch",
                                                     "End of the emitted truth arcs: the intercept epoch plus the "
                                                     "tail, or the end of the settled tail (an interceptor that "
                                                     "comes down before it ends its arc earlier, on the ground).")
      .getter<&LaunchScenarioReport::intercept_epoch>("intercept_epoch", "Intercept epoch, or None.")
      .getter<&LaunchScenarioReport::departure_delta_v>("departure_delta_v", "Departure delta-v [km/s], or None.")
      .getter<&LaunchScenarioReport::closing_speed>("closing_speed", "Closing speed at intercept [km/s], or None.")
      .getter<&LaunchScenarioReport::transfer_burn_epochs>("transfer_burn_epochs", "Transfer-burn epochs, in order.")
      .getter<&LaunchScenarioReport::settle_epoch>("settle_epoch", "Epoch settled on the suspected orbit, or None.")
      .getter<&LaunchScenarioReport::staged>("staged", "True for a staged insertion, False for a trim, or None.")
      .getter<&LaunchScenarioReport::departure_burn_duration>("departure_burn_duration",
                                                              "Duration of the departure burn [s].")
      .getter<&LaunchScenarioReport::propellant_consumed>("propellant_consumed",
                                                          "Propellant drawn by the scenario burns [kg].")
      .getter<&LaunchScenarioReport::endgame>("endgame", "The intercept endgame.")
      .method<&LaunchScenarioReport::to_json>("to_json", {}, R"(The report as one compact JSON object.

Returns:
    str: The object; absent values are null, non-finite numbers the strings "NaN", "inf", "-inf".)")
      .staticmethod(
          "from_json", {"payload"}, [](const std::string& payload) { return LaunchScenarioReport::from_json(payload); },
          R"(Reads one report object.

Args:
    payload (str): The object (or its 13 values as an array); white space may follow, nothing else.

Returns:
    LaunchScenarioReport: The report as written.

Raises:
    ValueError: for malformed or incomplete JSON, with the line and column of the failure.)")
      .repr([](const LaunchScenarioReport& r) {
        // Only the family goes into the text, through enum_name, so a kind named X prints as
        // LaunchScenarioReport(kind='X'). The fields that can be None are not touched here, which
        // lets one format string serve reports of every family without a case for absent epochs or
        // speeds. The price is that two reports of the same family print alike even when their
        // epochs differ, so a comparison or a log that needs the values should use to_json
        // instead. The doubled colon-free braces are plain fmt placeholders, and the single quotes
        // around them belong to the output.
        return fmt::format("LaunchScenarioReport(kind='{}')", enum_name(r.kind));
      });
}
