// `Satellite.get_residuals`, `get_residuals_per_observation`, `get_rms` and `get_weighted_rms`,
// and the element-set methods `to_tle` and `to_advanced_state_bundle`.
#include <optional>
#include <vector>

#include "bindings/bodies/classes.hpp"
#include "bindings/core/class.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/estimation/classes.hpp"
#include "bindings/estimation/list_bounds.hpp"
#include "bindings/estimation/satellite_members.hpp"
#include "estimation/satellite/residuals.hpp"
#include "estimation/satellite/tle_fit.hpp"
#include "log/log.hpp"

// Declares the type that to_advanced_state_bundle returns, at global scope and ahead of the
// registration that needs it.
NV_PY_DECLARE_CLASS(nv::AdvancedStateBundle)

namespace nv::py {
namespace {

// Log filters match this text, which names a bodies path and not the estimation folder, so
// changing it changes which filters catch the message below.
constexpr const char* LOG_TARGET = "norvane::bindings::bodies::satellite";

// Failed entries become None; each is logged with its text, which is dropped otherwise.
std::vector<std::optional<ObservationResidual>> scored_or_none(const Satellite& satellite,
                                                               std::vector<Observation> observations) {
  // The vector is passed as an lvalue and not moved, because the loop still reads observation ids
  // from it. The loop relies on entries[i] belonging to observations[i].
  auto entries = residuals_per_observation(satellite, observations);
  std::vector<std::optional<ObservationResidual>> out;
  out.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // A scored entry is moved out and the loop goes on at once, so the log line and the None below
    // are reached only by failures.
    if (entries[i]) {
      out.emplace_back(std::move(*entries[i]));
      continue;
    }
    // The reason for a failure has to be logged here, since the returned list has no room for it
    // and entries is destroyed on return.
    NV_DEBUG(LOG_TARGET, "get_residuals_per_observation: observation {} scored None: {}", observations[i].id,
             entries[i].error().message());
    // The empty slot keeps the result aligned with the input. If the second of three observations
    // fails, the list is residual, None, residual; skipping the entry would shift the third
    // residual into the second place.
    out.emplace_back(std::nullopt);
  }
  return out;
}

// The text opens with a line break and an empty line and ends without a break. It therefore
// follows a description directly, and whatever is appended must bring its own empty line, as the
// Returns parts below do.
constexpr const char* OBSERVATIONS_ARG = R"(

Args:
    observations (list[Observation]): The observations, in any order; each is copied.)";

}  // namespace

Class<Satellite>& add_satellite_estimation_members(Class<Satellite>& c) {
  // The docstrings are put together at run time and registered through c_str(). Being static, they
  // keep those pointers valid after this function returns, which a local string would not. The
  // first piece is wrapped in std::string because two character pointers cannot be joined with +.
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
  // As described here, closures of 3 km and 4 km together with one range-rate-only detection give
  // sqrt((9 + 16) / 2), about 3.54 km. The detection is not counted, so the divisor is 2 and not
  // 3.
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
  // A declination residual of 0.002 rad with a sigma of 0.001 rad has weight 1e6 and adds 4 to the
  // sum; with a second component of 0 the result is sqrt(4 / 2), about 1.41 sigma. The wrap
  // matters near the 0/2π seam, where a right ascension difference of 6.2 rad counts as about
  // -0.083 rad.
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
  // Every method in this chain is registered with interruptible_call, matching the
  // KeyboardInterrupt that each docstring promises. The observation lists share one bound. For the
  // mean theories of to_tle, seven days sampled every 1680 s make 604800 / 1680 = 360 steps, and
  // to_advanced_state_bundle needs two such element sets, so it can take about twice as long as
  // one fit.
  return c
      .method(
          "get_residuals", {bounded("observations", MAX_OBSERVATIONS_PER_CALL)},
          [](const Satellite& satellite, std::vector<Observation> observations) {
            // The satellite is taken by const reference, so this binding cannot change the
            // caller's object. The observations are the call's own copy and outlive the
            // computation.
            return satellite_residuals(satellite, observations);
          },
          residuals_doc.c_str(), interruptible_call)
      .method<&scored_or_none>("get_residuals_per_observation", {bounded("observations", MAX_OBSERVATIONS_PER_CALL)},
                               per_observation_doc.c_str(), interruptible_call)
      .method(
          "get_rms", {bounded("observations", MAX_OBSERVATIONS_PER_CALL)},
          [](const Satellite& satellite, std::vector<Observation> observations) {
            return residual_rms(satellite, observations);
          },
          rms_doc.c_str(), interruptible_call)
      .method(
          "get_weighted_rms", {bounded("observations", MAX_OBSERVATIONS_PER_CALL)},
          [](const Satellite& satellite, std::vector<Observation> observations) {
            return weighted_residual_rms(satellite, observations);
          },
          weighted_doc.c_str(), interruptible_call)
      .method<&satellite_to_tle>("to_tle", {"keplerian_type"},
                                 R"(This orbit as a two-line element set of the given theory.

A satellite whose element set already has that theory returns a copy of it (with its own
catalogue number). ``Osculating`` converts the state (the Cartesian state, else the element
set's epoch state) directly with the EGM-96 gravitational parameter. The mean theories are
fitted: the satellite samples its orbit every 1680 s over the seven days ending at the state
epoch (leaving that window in its ephemeris cache), and a batch least-squares fit of the theory
(drag term estimated, radiation pressure too for ``MeanBrouwerXP``, at most 35 iterations) to
the geocentric angles, range and range rate of the samples gives the set. A fit that ends more
than 50 km from any sample, or of a classic theory at its iteration limit, is made again over
widening arcs (the last day, the last three, then the whole window), and the closer set is kept; a set is returned only when it passes within
50 km of every sample. Runs without the interpreter lock.

Args:
    keplerian_type (KeplerianType): The theory of the element set.

Returns:
    TLE: The element set at the state epoch.

Raises:
    ValueError: when the satellite has neither a state nor an element set, or the conversion,
        the sampling or the fit fails, with that failure's message; and when no set of the
        theory follows the samples, with a message naming the theory, how the fit ended and how
        far its set passes from the samples.
    KeyboardInterrupt: on Ctrl-C.)",
                                 interruptible_call)
      .method<&satellite_advanced_state_bundle>("to_advanced_state_bundle", {},
                                                R"(This satellite's state seen four ways at its state epoch.

The Cartesian state (else the element set's epoch state), its osculating Keplerian elements
(EGM-96), the ``MeanKozaiGP`` and ``MeanBrouwerXP`` element sets as ``to_tle`` gives them, and
the satellite's drag and radiation-pressure coefficients. Runs without the interpreter lock.

Returns:
    AdvancedStateBundle: The snapshot.

Raises:
    ValueError: when the satellite has neither a state nor an element set, or a conversion or
        either fit fails (a fit whose set does not follow the samples fails as in ``to_tle``);
        nothing partial is returned.
    KeyboardInterrupt: on Ctrl-C.)",
                                                interruptible_call);
}

}  // namespace nv::py
