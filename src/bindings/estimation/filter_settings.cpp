// `SigmaPointParameters`, `InnovationGateEscalation` and `ProcessNoise`: the tuning records the
// filters copy in.
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "bindings/core/class.hpp"
#include "bindings/core/errors.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/estimation/filters.hpp"
#include "bindings/time/classes.hpp"
#include "core/format.hpp"
#include "covariance/covariance_matrix.hpp"

namespace nv::py {
namespace {

// A model of n densities makes an n x n discrete Q at every step, so its size is bounded as a
// covariance's is, before the densities are copied.
constexpr std::size_t MAX_NOISE_DIMENSION = CovarianceMatrix::MAX_DIAGONAL_DIMENSION;

// Reads one list of densities for the constructor and for `cartesian`, refusing it by length
// before any element is copied. The limit matters because memory grows with the square of the
// length: 4096 densities make a Q of 4096 x 4096 doubles, which is 128 MiB. `argument` is the
// Python parameter name, so an error can say which list was at fault.
std::expected<std::vector<double>, PythonError> load_densities(PyObject* densities, const char* argument) {
  return load_bounded_list<double>(densities, argument, MAX_NOISE_DIMENSION, "spectral densities",
                                   " per process-noise model");
}

// A free function with one unsigned count, in the form `classmethod` binds below. For 100
// observations a quarter is 25 and is used as the window; 10 observations would give less than the
// floor and get 4; 400 would give 100 and are capped at 40. An arc of fewer than four observations
// cannot fill even the smallest window, so no rung fires there.
InnovationGateEscalation escalation_for_short_arc(std::uint64_t n_observations) {
  return InnovationGateEscalation::for_short_arc(n_observations);
}

}  // namespace
}  // namespace nv::py

// Since n + lambda equals alpha**2 * (kappa + n), the spread depends on alpha and kappa alone for
// a given n. With the defaults and six elements, lambda is -5.999994 and the spread is sqrt(6e-6),
// about 0.00245. The transform's weights divide by n + lambda, so alpha must not be zero and kappa
// must stay above -n. The centre point's mean weight is then close to -1e6, which is normal for so
// small an alpha.
NV_PY_CLASS(nv::SigmaPointParameters, "SigmaPointParameters", "estimation") {
  return Class<SigmaPointParameters>(R"(The scaling parameters of the scaled unscented transform.

With n state elements, lambda = alpha**2 * (kappa + n) - n sets the spread sqrt(n + lambda) of the
sigma points and their weights. Values are stored as given.

Attributes:
    alpha (float): Sigma-point spread parameter [dimensionless; small positive; default 1e-3].
    beta (float): Distribution-shape parameter [dimensionless; default 2.0, suited to Gaussian
        states; it only enters the covariance weight of the centre point].
    kappa (float): Secondary scaling parameter [dimensionless; default 0.0].)")
      .init({arg("alpha", 1e-3), arg("beta", 2.0), arg("kappa", 0.0)},
            [](double alpha, double beta, double kappa) {
              // The braces fill the record by position. All three values are doubles, so a changed
              // order of fields or parameters would still compile and silently swap them.
              return SigmaPointParameters{alpha, beta, kappa};
            })
      .getter<&SigmaPointParameters::alpha>("alpha", "Sigma-point spread parameter [dimensionless].")
      .getter<&SigmaPointParameters::beta>("beta", "Distribution-shape parameter [dimensionless].")
      .getter<&SigmaPointParameters::kappa>("kappa", "Secondary scaling parameter [dimensionless].");
}

// With the defaults, 0.8 of a window of 40 is 32, and the rule asks for more than that, so the
// 33rd rejection in a window fires a rung. Each rung multiplies the covariance by 16, hence the
// sigmas by 4; four rungs reach 65536 and 256. Because the window is cleared at each rung, the
// next one needs another full window of observations. The fields have getters only, so a different
// setting means making a new object and assigning it to the filter.
NV_PY_CLASS(nv::InnovationGateEscalation, "InnovationGateEscalation", "estimation") {
  return Class<InnovationGateEscalation>(
             R"(Bounded self-recovery of a chi-squared-gated filter.

The innovation gate on its own is absorbing: a rejected observation updates nothing, so once the
predicted uncertainty has collapsed below a systematic offence (a maneuver, a bias jump,
accumulated force-model error) every later observation is rejected. The escalation inflates the
covariance when more than ``trigger_fraction`` of the trailing ``window`` processed observations
were rejected: one rung of ``inflation_factor``; the window is cleared at each rung; at most
``maximum_rungs`` rungs per episode; an episode ends when a full window is majority-accepted. The
total inflation of an episode is bounded by ``inflation_factor ** maximum_rungs``.

Escalation is active by default whenever the innovation gate is set; assigning None to a
filter's ``innovation_gate_escalation`` gives bare-gate behaviour. No rung can fire before
``window`` observations have been processed, so an arc shorter than 40 observations leaves the
default escalation inert: use ``for_short_arc`` for such arcs.

Attributes:
    window (int): Trailing processed-observation window [observations; >= 1].
    trigger_fraction (float): Rejected fraction of a full window that fires one rung [0..1].
    inflation_factor (float): Covariance multiplier per rung [dimensionless; >= 1].
    maximum_rungs (int): Maximum rungs per episode [dimensionless; >= 1].)")
      .init({arg("window", std::uint64_t{40}), arg("trigger_fraction", 0.8), arg("inflation_factor", 16.0),
             arg("maximum_rungs", std::uint64_t{4})},
            [](std::uint64_t window, double trigger, double factor, std::uint64_t rungs) {
              // The order follows the argument list above and the fields of the record: window,
              // fraction, factor, rungs. The values are stored as given, so the ranges in the
              // class text are for the caller to keep.
              return InnovationGateEscalation{window, trigger, factor, rungs};
            })
      .getter<&InnovationGateEscalation::window>("window",
                                                 "Trailing processed-observation window [observations; >= 1].")
      .getter<&InnovationGateEscalation::trigger_fraction>(
          "trigger_fraction", "Rejected fraction of a full window that fires one rung [0..1].")
      .getter<&InnovationGateEscalation::inflation_factor>("inflation_factor",
                                                           "Covariance multiplier per rung [dimensionless; >= 1].")
      .getter<&InnovationGateEscalation::maximum_rungs>("maximum_rungs",
                                                        "Maximum rungs per episode [dimensionless; >= 1].")
      .class_attribute("MIN_USEFUL_WINDOW", [] { return InnovationGateEscalation::MIN_USEFUL_WINDOW; })
      .classmethod<&escalation_for_short_arc>(
          "for_short_arc", {"n_observations"},
          R"(An escalation whose window is sized to a short arc so that a rung can fire.

The window is one quarter of the available observations, floored at ``MIN_USEFUL_WINDOW`` (4)
and never above the default window (40). A quarter rather than the whole arc because the
trailing window must fill and re-fill after each rung, which admits up to four evaluations over
the arc, matching the default ``maximum_rungs``. The other three fields keep their defaults.

Args:
    n_observations (int): The observations the solve will process.

Returns:
    InnovationGateEscalation: The sized escalation.)")
      .repr([](const InnovationGateEscalation& e) {
        // The names and their order match the constructor's keywords, so the text reads as a call
        // that would build the same settings. The two floats go through `format_display`, while
        // the integer counts are printed directly.
        return fmt::format(
            "InnovationGateEscalation(window={}, trigger_fraction={}, inflation_factor={}, maximum_rungs={})", e.window,
            format_display(e.trigger_fraction), format_display(e.inflation_factor), e.maximum_rungs);
      });
}

// The layout and dimension have to suit the filter that receives the model: the Kalman filters'
// states are equinoctial, whereas the ensemble filters fly Cartesian members and take six
// dimensions. As an example of the coupled form, q = 1e-15 over a 60 s step gives a position
// variance of 7.2e-11 km^2, a position-velocity term of 1.8e-12 and a velocity variance of 6e-14.
// Because position grows with the cube of the step, one long step is not the sum of the position
// terms of several short ones.
NV_PY_CLASS(nv::ProcessNoise, "ProcessNoise", "estimation") {
  return Class<ProcessNoise>(R"(A continuous process-noise model turned into a discrete Q per step.

Two layouts: diagonal (one spectral density per state element, unit squared per second of the
element; the equinoctial presets use the order [a, af, ag, chi, psi, L] then drag and SRP), and
coupled Cartesian (one acceleration density per axis [km^2/s^3] with the white-noise-acceleration
coupling q*dt^3/3, q*dt^2/2, q*dt of position and velocity, then uncoupled extra parameters).
The sign of the step is ignored. Nothing is validated at construction but the size: a model
of more than 4096 elements is refused with ValueError before its densities are copied.

Attributes:
    dimension (int): The state dimension the model covers.)")
      .init({"spectral_densities"},
            [](PyObject* densities) -> std::expected<ProcessNoise, PythonError> {
              // The argument is taken as a raw object so that the length test comes first. A
              // vector parameter would have the whole list converted before this code could refuse
              // it.
              auto list = load_densities(densities, "spectral_densities");
              if (!list) return std::unexpected(std::move(list.error()));
              // The list is a local that is not used again, so its storage is handed over instead
              // of copied.
              return ProcessNoise::diagonal(std::move(*list));
            })
      .getter<&ProcessNoise::dimension>("dimension", "The state dimension the model covers.")
      .method(
          "get_discrete_q", {"dt_seconds"},
          [](const ProcessNoise& p, double dt) { return rows_of(p.get_discrete_q(dt)); },
          R"(The discrete process-noise covariance for a step.

Args:
    dt_seconds (float): The step [s]; its sign is ignored.

Returns:
    list[list[float]]: The dimension x dimension matrix, row by row.)")
      .staticmethod(
          "cartesian", {"acceleration_psd", "extra_psd"},
          [](PyObject* acceleration, PyObject* extra) -> std::expected<ProcessNoise, PythonError> {
            // The acceleration list is loaded first, so when both lists are bad the error names
            // `acceleration_psd`. Nothing is built until both have loaded.
            auto axes = load_densities(acceleration, "acceleration_psd");
            if (!axes) return std::unexpected(std::move(axes.error()));
            auto extras = load_densities(extra, "extra_psd");
            if (!extras) return std::unexpected(std::move(extras.error()));
            // Each axis counts twice, for its position and its velocity: three axes and two extras
            // give 2 * 3 + 2 = 8. Both sizes are already at most 4096, so the sum is at most 12288
            // and cannot overflow.
            const std::size_t dimension = 2 * axes->size() + extras->size();
            // The limits on the single lists are not enough, because two lists that each pass can
            // exceed the bound together. With 2048 axes and no extras the dimension is exactly
            // 4096 and is accepted; one extra makes 4097 and is refused.
            if (dimension > MAX_NOISE_DIMENSION)
              return std::unexpected(PythonError{
                  PyExc_ValueError, fmt::format("A process-noise model of dimension {} exceeds the limit of {}",
                                                dimension, MAX_NOISE_DIMENSION)});
            // Both vectors are moved out here, so this has to come after the size test: a vector
            // that has been moved from no longer has a dependable size.
            return ProcessNoise::cartesian(std::move(*axes), std::move(*extras));
          },
          R"(A coupled-Cartesian model.

Args:
    acceleration_psd (list[float]): One acceleration density per axis [km^2/s^3].
    extra_psd (list[float]): Densities of uncoupled parameters after the velocities.

Returns:
    ProcessNoise: The model, of dimension 2 * len(acceleration_psd) + len(extra_psd).)")
      .staticmethod(
          "from_unmodeled_acceleration", {"acceleration_sigma", "correlation_time"},
          [](double sigma, TimeSpan tau) { return ProcessNoise::from_unmodeled_acceleration(sigma, tau); },
          R"(A three-axis Cartesian model for an unmodelled acceleration.

The density is sigma**2 * |tau| on each axis, tau the correlation time in seconds.

Args:
    acceleration_sigma (float): The 1-sigma acceleration [km/s^2].
    correlation_time (TimeSpan): The correlation time.

Returns:
    ProcessNoise: The coupled-Cartesian model without extra parameters.)")
      .staticmethod(
          "equinoctial_from_acceleration_psd", {"acceleration_psd", "reference_state", arg("extra_psd", none)},
          [](double q, const CartesianState& reference, std::optional<std::vector<double>> extra) {
            // None arrives as an empty optional and adds no channels, while two extra densities
            // give a model of dimension 8. The average is taken over the orbit of `reference`, so
            // the model suits states near that orbit and should be made again for a very different
            // one. Sharing the mean within a pair means that averages of 2 and 4 for af and ag
            // would both become 3. A failure of the mapping reaches Python as the ValueError
            // described below.
            return ProcessNoise::equinoctial_from_acceleration_psd(q, reference, extra);
          },
          R"(The orbit-averaged equinoctial image of an isotropic acceleration density.

The one-second Cartesian Q of the density is mapped into equinoctial elements at 32 points
uniform in mean anomaly around the reference orbit and averaged; the (af, ag) and (chi, psi)
channels carry the mean of their pair.

Args:
    acceleration_psd (float): The acceleration density [km^2/s^3], finite and non-negative.
    reference_state (CartesianState): The orbit, in TEME, J2000 or GCRS, with velocity.
    extra_psd (list[float] | None): Densities appended after the six elements.

Returns:
    ProcessNoise: The diagonal model of dimension 6 + len(extra_psd).

Raises:
    ValueError: when the density is negative or not finite, or the orbit has no equinoctial
        image.)")
      .staticmethod(
          "default_cartesian", {}, [] { return ProcessNoise::default_cartesian(); },
          R"(Coupled Cartesian, 1e-15 km^2/s^3 on each axis (dimension 6).

Returns:
    ProcessNoise: The preset.)")
      .staticmethod(
          "default_cartesian_with_drag", {}, [] { return ProcessNoise::default_cartesian_with_drag(); },
          R"(Coupled Cartesian, 1e-15 km^2/s^3 on each axis and 1e-8 for drag (dimension 7).

Returns:
    ProcessNoise: The preset.)")
      .staticmethod(
          "default_cartesian_with_drag_srp", {}, [] { return ProcessNoise::default_cartesian_with_drag_srp(); },
          R"(Coupled Cartesian, 1e-15 km^2/s^3 on each axis, 1e-8 for drag and SRP (dimension 8).

Returns:
    ProcessNoise: The preset.)")
      .staticmethod(
          "default_equinoctial", {}, [] { return ProcessNoise::default_equinoctial(); },
          R"(Diagonal equinoctial densities (dimension 6).

Returns:
    ProcessNoise: The preset.)")
      .staticmethod(
          "default_equinoctial_with_drag", {}, [] { return ProcessNoise::default_equinoctial_with_drag(); },
          R"(Diagonal equinoctial densities with 1e-8 for drag (dimension 7).

Returns:
    ProcessNoise: The preset.)")
      .staticmethod(
          "default_equinoctial_with_drag_srp", {}, [] { return ProcessNoise::default_equinoctial_with_drag_srp(); },
          R"(Diagonal equinoctial densities with 1e-8 for drag and SRP (dimension 8).

Returns:
    ProcessNoise: The preset.)");
}
