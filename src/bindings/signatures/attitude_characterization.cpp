// `norvane.signatures.AttitudeCharacterization`: the verdict of the attitude-stability methods.
#include <optional>

#include "bindings/core/class.hpp"
#include "bindings/signatures/classes.hpp"
#include "bindings/time/classes.hpp"

// Read-only view of a finished verdict: with no `init` in the chain, Python code can't construct
// one. The three getters read separate members, and `is_stable` is not worked out from `period`
// here, so the C++ code that fills the record must keep the two in agreement.
NV_PY_CLASS(nv::photometry::AttitudeCharacterization, "AttitudeCharacterization", "signatures") {
  return Class<photometry::AttitudeCharacterization>(
             R"(Whether photometric observations show a rotation period.

There is no constructor: records are made by the ``characterize_stability`` methods of
``Satellite``. Compared by identity.

Attributes:
    period (TimeSpan | None): The detected rotation period, or None when none was detected.
    log_odds (float | None): Log Bayes factor of the best period against no periodicity [nats];
        None for the string-length method.
    is_stable (bool): True when no period was detected (rotationally stable), False when one
        was (tumbling).)")
      .getter(
          "period",
          [](const photometry::AttitudeCharacterization& c) -> std::optional<TimeSpan> {
            // The record stores the period as a plain number of seconds. An absent one stays
            // absent and shows as None; a stored 90.0 becomes a time span of 90 seconds.
            if (!c.period) return std::nullopt;
            return TimeSpan::from_seconds(*c.period);
          },
          "The detected rotation period, or None.")
      .getter(
          "log_odds", [](const photometry::AttitudeCharacterization& c) { return c.log_odds; },
          "Log Bayes factor of the best period against no periodicity [nats], or None.")
      .getter(
          "is_stable", [](const photometry::AttitudeCharacterization& c) { return c.is_stable; },
          "True when no period was detected.");
}
