// `Satellite.get_residuals`, `get_residuals_per_observation`, `get_rms` and `get_weighted_rms`.
#include <optional>
#include <vector>

#include "bindings/bodies/classes.hpp"
#include "bindings/core/class.hpp"
#include "bindings/estimation/classes.hpp"
#include "bindings/estimation/satellite_members.hpp"
#include "estimation/satellite/residuals.hpp"
#include "log/log.hpp"

namespace nv::py {
namespace {

// Adds four residual queries to the Python Satellite class, each taking the satellite by const
// reference and its own vector of observations. Three of them forward straight to the estimation
// library and give one result or one error for the whole call, while the per-observation query
// goes through scored_or_none, which turns a single failure into an empty slot and a debug log
// entry. The docstrings share one argument section and are assembled on the first registration.
// All four bindings carry interruptible_call, so their bodies work on C++ values only and touch no
// Python object.
constexpr const char* LOG_TARGET = "norvane::bindings::bodies::satellite";

// Failed entries become None; each is logged with its text, which is dropped otherwise.
std::vector<std::optional<ObservationResidual>> scored_or_none(const Satellite& satellite,
                                                               std::vector<Observation> observations) {
  // The vector is passed as an lvalue and not moved, because the observation ids are read again
  // below when a failure is logged. The loop relies on entry i belonging to observation i, both
  // for the logged id and for the output slot.
  auto entries = residuals_per_observation(satellite, observations);
  std::vector<std::optional<ObservationResidual>> out;
  out.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i]) {
      // Moving the residual out of its entry is fine here: entries is local and slot i is not read
      // again.
      out.emplace_back(std::move(*entries[i]));
      continue;
    }
    NV_DEBUG(LOG_TARGET, "get_residuals_per_observation: observation {} scored None: {}", observations[i].id,
             entries[i].error().message());
    // An empty slot is pushed instead of skipping the entry, so the output keeps the length and
    // order of the input. With three observations of which the second fails, Python receives a
    // residual, None and a residual.
    out.emplace_back(std::nullopt);
  }
  return out;
}

// Begins with a blank line so that it can follow any summary paragraph directly. It is a pointer
// and not a macro, so it has to be joined at run time; the compiler cannot merge it with
// neighbouring literals.
constexpr const char* OBSERVATIONS_ARG = R"(

Args:
    observations (list[Observation]): The observations, in any order; each is copied.)";

}  // namespace

Class<Satellite>& add_satellite_estimation_members(Class<Satellite>& c) {
  // Static storage keeps the buffer behind c_str() alive after this function returns, so the
  // pointer handed to the binding stays valid. The first literal is wrapped in std::string because
  // two plain character pointers cannot be added. The three docstrings below follow the same
  // pattern.
  static const std::string residuals_doc =
      std::string(R"(Observed-minus-expected residuals of observations against this orbit.

The observations are ordered by epoch and brought into TEME once; the states come from this
satellite where it can answer without changing (a covering ephemeris cache, an SGP4/SDP4 or
PPT3 element set), otherwise from a copy, integrated forward through the observations or over
one window. The satellite is left unchanged. Runs without the interpreter lock.)") +
      OBSERVATIONS_ARG + R"(

Returns:
    list[ObservationResidual]: One residual per observation, in the given order.

Raises:
    ValueError: when an observation cannot be brought into TEME, a state cannot be propagated
        or a residual cannot be formed, with that failure's message.
    KeyboardInterrupt: on Ctrl-C.)";
  static const std::string per_observation_doc =
      std::string(R"(Residuals of observations one by one, None where an observation cannot be scored.

Each observation is scored on its own against one copy of this satellite, in the given order;
a failure is logged at debug level and leaves None in its slot. Runs without the interpreter
lock.)") +
      OBSERVATIONS_ARG + R"(

Returns:
    list[ObservationResidual | None]: One entry per observation, in the given order.

Raises:
    KeyboardInterrupt: on Ctrl-C.)";
  static const std::string rms_doc = std::string(R"(Root-mean-square cross-line-of-sight closure of observations [km].

Observations that constrain no position (range-rate-only detections) are left out of the sum
and the count. Runs without the interpreter lock.)") +
                                     OBSERVATIONS_ARG + R"(

Returns:
    float: The RMS closure [km].

Raises:
    ValueError: when no observations are given, none constrains a position, or the residuals
        fail (see ``get_residuals``).
    KeyboardInterrupt: on Ctrl-C.)";
  static const std::string weighted_doc = std::string(R"(Root-mean-square residual in units of the sensors' noise.

Each observation's residual components (right ascension wrapped into [-pi, pi), declination,
range, range rate, the angle rates, TDOA, FDOA, those present) are weighted by 1/sigma² of its
sensor's noise for the channels it carries, paired by position; a channel without a usable
noise has weight 1. Runs without the interpreter lock.)") +
                                          OBSERVATIONS_ARG + R"(

Returns:
    float: sqrt(sum of weighted squared components / their number), in sigma.

Raises:
    ValueError: when no observations are given, nothing is weighted, or the residuals fail
        (see ``get_residuals``).
    KeyboardInterrupt: on Ctrl-C.)";
  // Returning the class reference lets the caller go on chaining members.
  return c
      .method(
          "get_residuals", {"observations"},
          [](const Satellite& satellite, std::vector<Observation> observations) {
            return satellite_residuals(satellite, observations);
          },
          residuals_doc.c_str(), interruptible_call)
      .method(
          "get_residuals_per_observation", {"observations"},
          [](const Satellite& satellite, std::vector<Observation> observations) {
            // This query alone gives its vector away, since scored_or_none takes it by value and
            // the lambda has no further use for it.
            return scored_or_none(satellite, std::move(observations));
          },
          per_observation_doc.c_str(), interruptible_call)
      .method(
          "get_rms", {"observations"},
          [](const Satellite& satellite, std::vector<Observation> observations) {
            return residual_rms(satellite, observations);
          },
          rms_doc.c_str(), interruptible_call)
      .method(
          "get_weighted_rms", {"observations"},
          [](const Satellite& satellite, std::vector<Observation> observations) {
            return weighted_residual_rms(satellite, observations);
          },
          weighted_doc.c_str(), interruptible_call);
}

}  // namespace nv::py
