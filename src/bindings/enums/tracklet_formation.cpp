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

// An optional float argument that is not optional-valued: omitted gives the default, None is
// refused like any other non-number.
bool load_gate(PyObject* object, const char* name, double fallback, double& out) {
  if (object == nullptr) {
    out = fallback;
    return true;
  }
  if (load_double(object, out)) return true;
  wrap_argument_error(name);
  return false;
}

// The span's seconds as TimeSpan::in_seconds gives them (saturating days, correctly rounded
// nanoseconds), so a 120-second span reads back as "120".
std::string seconds_text(TimeSpan span) { return format_display(span.in_seconds()); }

std::string repr(const F& formation) {
  if (const auto* adaptive = formation.get_if<F::AdaptiveMotionContinuity>()) {
    return fmt::format("TrackletFormation.adaptive_motion_continuity(k_sigma_gate={}, max_gap=TimeSpan.from_seconds({}))",
                       format_display(adaptive->k_sigma_gate), seconds_text(adaptive->max_gap));
  }
  if (const auto* fixed = formation.get_if<F::FixedThresholds>()) {
    return fmt::format("TrackletFormation.fixed_thresholds(max_gap=TimeSpan.from_seconds({}), max_angular_jump={})",
                       seconds_text(fixed->max_gap), format_display(fixed->max_angular_jump));
  }
  if (const auto* two_pass = formation.get_if<F::TwoPass>()) {
    return fmt::format("TrackletFormation.two_pass(coarse_gap=TimeSpan.from_seconds({}), motion_k_sigma_gate={})",
                       seconds_text(two_pass->coarse_gap), format_display(two_pass->motion_k_sigma_gate));
  }
  const auto& cascade = *formation.get_if<F::RegimeCascade>();
  std::string bands = "[";
  for (std::size_t i = 0; i < cascade.rate_bands.size(); ++i) {
    if (i > 0) bands += ", ";
    bands += format_debug(cascade.rate_bands[i]);
  }
  bands += "]";
  return fmt::format(
      "TrackletFormation.regime_cascade(rate_bands={}, k_sigma_gate={}, max_gap=TimeSpan.from_seconds({}), "
      "fit_window=TimeSpan.from_seconds({}))",
      bands, format_display(cascade.k_sigma_gate), seconds_text(cascade.max_gap), seconds_text(cascade.fit_window));
}

ClassDef* describe_tracklet_formation() {
  return option_class<F>(R"(How raw observations are grouped into tracklets, the front end of the UCT pipeline.

Built only by its class methods; the builders store every value unchanged and the tracklet
formation configuration enforces the domains when it accepts the strategy.

Members:
    AdaptiveMotionContinuity: Greedy per-sensor extension driven by a running angular-rate fit (the default).
    FixedThresholds: Fixed time-gap and great-circle angular-jump thresholds between adjacent observations.
    TwoPass: A coarse time-gap split, then a motion-continuity split within each bucket.
    RegimeCascade: A frame-batched multi-object tracker with a banded slow-to-fast cascade.)",
                         Style{})
      .classmethod("adaptive_motion_continuity", {"k_sigma_gate", "max_gap"},
                   [](double k_sigma_gate, TimeSpan max_gap) { return F::adaptive_motion_continuity(k_sigma_gate, max_gap); },
                   "``AdaptiveMotionContinuity`` with the rate-prediction gate and the hard maximum gap.")
      .classmethod("fixed_thresholds", {"max_gap", "max_angular_jump"},
                   [](TimeSpan max_gap, double max_angular_jump) { return F::fixed_thresholds(max_gap, max_angular_jump); },
                   "``FixedThresholds`` with the hard maximum gap and angular jump [rad].")
      .classmethod("two_pass", {"coarse_gap", arg("motion_k_sigma_gate", "3.0")},
                   [](TimeSpan coarse_gap, PyObject* motion_k_sigma_gate) -> PyObject* {
                     double gate;
                     if (!load_gate(motion_k_sigma_gate, "motion_k_sigma_gate", F::DEFAULT_K_SIGMA_GATE, gate)) {
                       return nullptr;
                     }
                     return into_python(F::two_pass(coarse_gap, gate));
                   },
                   "``TwoPass`` with the coarse gap and the motion-continuity gate (default 3.0).")
      .classmethod("regime_cascade",
                   {arg("rate_bands", "None"), arg("k_sigma_gate", "5.0"), arg("max_gap", "None"),
                    arg("fit_window", "None")},
                   [](std::optional<std::vector<double>> rate_bands, PyObject* k_sigma_gate,
                      std::optional<TimeSpan> max_gap, std::optional<TimeSpan> fit_window) -> PyObject* {
                     double gate;
                     if (!load_gate(k_sigma_gate, "k_sigma_gate", F::DEFAULT_CASCADE_K_SIGMA_GATE, gate)) return nullptr;
                     F defaults = F::default_regime_cascade();
                     const auto& d = *defaults.get_if<F::RegimeCascade>();
                     return into_python(F::regime_cascade(rate_bands ? std::move(*rate_bands) : d.rate_bands, gate,
                                                          max_gap.value_or(d.max_gap),
                                                          fit_window.value_or(d.fit_window)));
                   },
                   R"(``RegimeCascade`` with the apparent-rate bands [rad/s], the residual gate and the two windows.

Omitted (or None) ``rate_bands``, ``max_gap`` and ``fit_window`` take the defaults: 40, 400, 4000
and 8000 arcseconds per second, 300 s and 120 s; ``k_sigma_gate`` defaults to 5.0.)")
      .classmethod("default", {}, [] { return F::default_strategy(); },
                   "``AdaptiveMotionContinuity`` with ``k_sigma_gate`` 3.0 and a 300-second ``max_gap``.")
      .repr([](const F& formation) { return repr(formation); })
      .build();
}

}  // namespace
}  // namespace nv::py::enums

NV_PY_DEFINE_CLASS(nv::TrackletFormation, "TrackletFormation", nv::py::enums::describe_tracklet_formation)
