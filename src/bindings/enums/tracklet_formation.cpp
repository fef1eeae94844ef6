// The tracklet formation strategy option.
#include <optional>
#include <string>
#include <vector>

#include "bindings/enums/classes.hpp"
#include "bindings/enums/enum_class.hpp"
#include "bindings/time/classes.hpp"
#include "core/format.hpp"

namespace nv::py::enums {
namespace {

using F = TrackletFormation;

// The span's seconds as TimeSpan::in_seconds gives them (saturating days, correctly rounded
// nanoseconds), so a 120-second span reads back as "120".
std::string seconds_text(TimeSpan span) { return format_display(span.in_seconds()); }

}  // namespace
}  // namespace nv::py::enums

namespace nv::py {

// Binds the strategies that group raw observations into tracklets, and prints a strategy as the
// Python call that would build it. The class methods pass their arguments to the C++ builders,
// which store them in one of four alternatives; the repr function then finds out which alternative
// is held and writes its fields. Builder names and keywords therefore appear twice, in the format
// strings and in the binding, and a rename must change both. The alias F lies in an unnamed
// namespace inside enums, so the using directive in each body is what makes it visible.
std::string tracklet_formation_repr(const TrackletFormation& formation) {
  using namespace enums;
  // get_if gives a pointer when this alternative is held and null otherwise. A strategy holds one
  // alternative at a time, so the order of the three tests does not affect the result.
  if (const auto* adaptive = formation.get_if<F::AdaptiveMotionContinuity>()) {
    // The default strategy, with a gate of 3.0 and a gap of 300 seconds, prints k_sigma_gate=3 and
    // max_gap=TimeSpan.from_seconds(300).
    return fmt::format(
        "TrackletFormation.adaptive_motion_continuity(k_sigma_gate={}, max_gap=TimeSpan.from_seconds({}))",
        format_display(adaptive->k_sigma_gate), seconds_text(adaptive->max_gap));
  }
  // The fields here are a time and an angle, with no sigma gate, so this strategy takes no account
  // of measurement noise in its parameters.
  if (const auto* fixed = formation.get_if<F::FixedThresholds>()) {
    // The jump is printed in radians, the unit the builder takes, so the text can be pasted back
    // without conversion.
    return fmt::format("TrackletFormation.fixed_thresholds(max_gap=TimeSpan.from_seconds({}), max_angular_jump={})",
                       seconds_text(fixed->max_gap), format_display(fixed->max_angular_jump));
  }
  // The gate of this alternative is called motion_k_sigma_gate, unlike the k_sigma_gate of the
  // adaptive and cascade strategies, and the keyword in the text follows that.
  if (const auto* two_pass = formation.get_if<F::TwoPass>()) {
    // The gate is printed even when it equals the builder's default, so the text does not change
    // meaning if that default is changed later.
    return fmt::format("TrackletFormation.two_pass(coarse_gap=TimeSpan.from_seconds({}), motion_k_sigma_gate={})",
                       seconds_text(two_pass->coarse_gap), format_display(two_pass->motion_k_sigma_gate));
  }
  // The pointer is dereferenced without a test because the three returns above leave only this
  // alternative. A fifth alternative would need its own branch before this line, or it would reach
  // a null pointer here.
  const auto& cascade = *formation.get_if<F::RegimeCascade>();
  // The band list is assembled by hand in Python list syntax, so that it can stand as the
  // rate_bands argument.
  std::string bands = "[";
  // The separator goes before each element except the first, so two bands a and b give "[a, b]"
  // and an empty list gives "[]" with no stray comma.
  for (std::size_t i = 0; i < cascade.rate_bands.size(); ++i) {
    if (i > 0) bands += ", ";
    bands += format_debug(cascade.rate_bands[i]);
  }
  bands += "]";
  // The two adjacent literals join into one format string with four placeholders. The last two
  // arguments are both text from seconds_text, so swapping them would still compile and would
  // print the gap as the fit window.
  return fmt::format(
      "TrackletFormation.regime_cascade(rate_bands={}, k_sigma_gate={}, max_gap=TimeSpan.from_seconds({}), "
      "fit_window=TimeSpan.from_seconds({}))",
      bands, format_display(cascade.k_sigma_gate), seconds_text(cascade.max_gap), seconds_text(cascade.fit_window));
}

}  // namespace nv::py

// The class offers builders and a repr but no getters for the stored fields, so from Python the
// repr is the way shown here to see a strategy's settings.
NV_PY_CLASS(nv::TrackletFormation, "TrackletFormation", "enums") {
  using namespace enums;
  // The gate defaults of two_pass and regime_cascade are taken from constants of the C++ class, so
  // a change there reaches Python by itself, while the figures 3.0 and 5.0 in the docstrings must
  // be edited by hand. A builder that succeeds does not show that the values are in range: a
  // negative gate is stored as given and is judged only when the tracklet formation configuration
  // accepts the strategy.
  return option_class<F>(R"(How raw observations are grouped into tracklets, the front end of the UCT pipeline.

Built only by its class methods; the builders store every value unchanged and the tracklet
formation configuration enforces the domains when it accepts the strategy.

Members:
    AdaptiveMotionContinuity: Greedy per-sensor extension driven by a running angular-rate fit (the default).
    FixedThresholds: Fixed time-gap and great-circle angular-jump thresholds between adjacent observations.
    TwoPass: A coarse time-gap split, then a motion-continuity split within each bucket.
    RegimeCascade: A frame-batched multi-object tracker with a banded slow-to-fast cascade.)",
                         Style{})
      .classmethod<&F::adaptive_motion_continuity>("adaptive_motion_continuity", {"k_sigma_gate", "max_gap"},
                                                   R"(Greedy extension driven by a running angular-rate fit.

Each segment predicts its next detection from a line or parabola fitted to its newest members
(whichever predicts surest). A detection continues it when it lies within ``k_sigma_gate`` sigma
of the prediction, counting the noise of the detection and of the prediction itself, plus the
bend such a fit leaves out of a fast pass. A lone detection takes a second one only when the
next frame continues their line (or no frame follows within ``max_gap``), and a segment whose
own detection falls just outside its gate waits one frame for the next.

Args:
    k_sigma_gate (float): Gate on the deviation from the prediction [sigma].
    max_gap (TimeSpan): Hard maximum gap between adjacent observations.

Returns:
    TrackletFormation: The ``AdaptiveMotionContinuity`` strategy.)")
      .classmethod<&F::fixed_thresholds>("fixed_thresholds", {"max_gap", "max_angular_jump"},
                                         R"(Fixed time-gap and angular-jump thresholds.

Args:
    max_gap (TimeSpan): Hard maximum gap between adjacent observations.
    max_angular_jump (float): Largest great-circle jump between them [rad].

Returns:
    TrackletFormation: The ``FixedThresholds`` strategy.)")
      .classmethod(
          "two_pass", {"coarse_gap", arg("motion_k_sigma_gate", F::DEFAULT_K_SIGMA_GATE)},
          [](TimeSpan coarse_gap, double motion_k_sigma_gate) { return F::two_pass(coarse_gap, motion_k_sigma_gate); },
          R"(A coarse time-gap split, then a motion-continuity split.

Args:
    coarse_gap (TimeSpan): Gap that splits the coarse buckets.
    motion_k_sigma_gate (float): Motion-continuity gate [sigma] (default 3.0).

Returns:
    TrackletFormation: The ``TwoPass`` strategy.)")
      .classmethod(
          "regime_cascade",
          {arg("rate_bands", none), arg("k_sigma_gate", F::DEFAULT_CASCADE_K_SIGMA_GATE), arg("max_gap", none),
           arg("fit_window", none)},
          [](std::optional<std::vector<double>> rate_bands, double k_sigma_gate, std::optional<TimeSpan> max_gap,
             std::optional<TimeSpan> fit_window) {
            // The default strategy is kept in a named local because the next line takes a
            // reference into it; taking that reference from a temporary would leave it dangling by
            // the time the builder is called.
            F defaults = F::default_regime_cascade();
            // The dereference relies on default_regime_cascade returning a strategy that holds
            // RegimeCascade.
            const auto& d = *defaults.get_if<F::RegimeCascade>();
            // Each omitted argument is replaced on its own: passing only a max_gap of 60 seconds
            // keeps the default bands and the 120-second fit window. An empty list is not None, so
            // it is passed on as no bands rather than replaced. The caller's vector is moved,
            // while the default one is copied. Bands are given in radians per second although the
            // docstring states the defaults in arcseconds: 40 arcseconds per second is about
            // 1.94e-4. The gate needs no fallback here, since its default is already set in the
            // argument list.
            return F::regime_cascade(rate_bands ? std::move(*rate_bands) : d.rate_bands, k_sigma_gate,
                                     max_gap.value_or(d.max_gap), fit_window.value_or(d.fit_window));
          },
          R"(A frame-batched tracker with a banded slow-to-fast cascade.

Omitted (or None) ``rate_bands``, ``max_gap`` and ``fit_window`` take the defaults: 40, 400, 4000
and 8000 arcseconds per second, 300 s and 120 s; ``k_sigma_gate`` defaults to 5.0.

Args:
    rate_bands (list[float] | None): Upper bounds of the apparent-rate bands [rad/s].
    k_sigma_gate (float): Residual gate [sigma].
    max_gap (TimeSpan | None): Hard maximum gap between adjacent observations.
    fit_window (TimeSpan | None): Window of the angular fit.

Returns:
    TrackletFormation: The ``RegimeCascade`` strategy.)")
      .classmethod<&F::default_strategy>("default", {},
                                         R"(The default strategy.

Returns:
    TrackletFormation: ``AdaptiveMotionContinuity`` with ``k_sigma_gate`` 3.0 and a 300-second
        ``max_gap``.)")
      .repr<&tracklet_formation_repr>();
}
