// `norvane.estimation.UCTCandidateGroupingConfig` and `UCTLeftoverRecovery`: the validated
// configuration of candidate-span grouping and its optional leftover second chance.
#include <cstdint>
#include <optional>

#include "bindings/core/class.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/time/classes.hpp"
#include "estimation/uct/grouping_config.hpp"

// Makes candidate-span grouping configurable from Python, with the checking left to native code.
// Both constructors pass their converted arguments to a native create function, and the classes
// offer getters but no setters, so a changed setting means a new object. A caller who wants the
// leftover second chance builds that object first and hands it to the configuration, which
// otherwise holds None. Three named profiles give ready-made configurations, and with_blocking
// derives a copy from an existing one.
NV_PY_DECLARE_CLASS(nv::ARBounds)
NV_PY_DECLARE_CLASS(nv::UCTLeftoverRecovery)

NV_PY_CLASS(nv::UCTLeftoverRecovery, "UCTLeftoverRecovery", "estimation") {
  using R = UCTLeftoverRecovery;
  // max_extrapolation is listed as a bare name and has no default, so a caller must choose it. The
  // other two fall back to constants of the native class, which keeps the Python defaults equal to
  // the C++ ones when those constants change.
  return Class<R>(R"(The span-level second chance for tracklets left ungrouped on score ambiguity.

A leftover joins the finished span whose judged members agree with it best, only when that span
clears the ambiguity margin over the runner-up, no member contradicts it, its fit epoch lies
within ``max_extrapolation`` of the span's observation window and the union survives a bounded
joint batch fit.

Attributes:
    max_extrapolation (TimeSpan): Largest gap between the leftover's fit epoch and the span's
        observation window.
    gate_chi2 (float): Post-fit chi-squared gate of each recovery union.
    max_pairs (int): Hypothesis-pair seeds tried per union.)")
      .init({"max_extrapolation", arg("gate_chi2", R::DEFAULT_GATE_CHI2), arg("max_pairs", R::DEFAULT_MAX_PAIRS)},
            [](TimeSpan max_extrapolation, double gate_chi2, std::uint64_t max_pairs) {
              // The binding checks nothing itself and returns the result of create unchanged, so a
              // new range rule belongs in create, where C++ callers meet it too. The arguments are
              // positional and must stay in the order of the name list above.
              return R::create(max_extrapolation, gate_chi2, max_pairs);
            })
      .getter<&R::max_extrapolation>("max_extrapolation", "Largest extrapolation to the span's window.")
      .getter<&R::gate_chi2>("gate_chi2", "Post-fit chi-squared gate.")
      .getter<&R::max_pairs>("max_pairs", "Hypothesis-pair seeds per union.")
      .repr<&R::repr>();
}

// The two strategies are required, while the other five arguments can be omitted. with_blocking
// goes through check_blocking_scope instead of assigning the field, because a scope has to be
// compared with the gates of the scorer already in the configuration. The Python name "default" is
// a keyword in C++, hence the differing native name default_profile.
NV_PY_CLASS(nv::UCTCandidateGroupingConfig, "UCTCandidateGroupingConfig", "estimation") {
  using C = UCTCandidateGroupingConfig;
  // The names in init pair with the lambda's parameters by position, not by spelling:
  // ambiguity_score_margin arrives as margin. Adding or moving an argument therefore means
  // changing both lists together.
  return Class<C>(R"(The immutable, validated configuration of candidate-span grouping.

Which scorer judges two tracklets, how the pair graph becomes spans, the ambiguity margin, the
admissible-region bounds and sampling of the orbit-based scorers, the optional leftover
recovery and the pair-space blocking scope. A sampling that asks for more than 100000 points
per tracklet is refused.

Attributes:
    pair_scoring (UCTPairScoring): The pair-compatibility strategy.
    assembly (UCTSpanAssembly): The pair-graph assembly strategy.
    ambiguity_score_margin (float): Score separation needed between competing groups.
    ar_bounds (ARBounds): Admissible-region bounds of the orbit-based scorers.
    ar_sampling (AdmissibleRegionSampling): Admissible-region sampling of those scorers.
    leftover_recovery (UCTLeftoverRecovery | None): The second chance, or None when disabled.
    blocking (UCTPairBlocking): The scope applied before scoring.)")
      .init({"pair_scoring", "assembly", arg("ambiguity_score_margin", C::DEFAULT_AMBIGUITY_SCORE_MARGIN),
             arg("ar_bounds", none), arg("ar_sampling", none), arg("leftover_recovery", none), arg("blocking", none)},
            [](const UCTPairScoring& pair_scoring, const UCTSpanAssembly& assembly, double margin,
               const ARBounds* ar_bounds, const AdmissibleRegionSampling* ar_sampling,
               const UCTLeftoverRecovery* leftover_recovery, const UCTPairBlocking* blocking) {
              // An argument left as None arrives here as a null pointer, while create takes
              // optionals. The lambda is generic because the four pointers have four different
              // types.
              auto maybe = [](const auto* p) {
                using T = std::remove_cvref_t<decltype(*p)>;
                // The null test has to come before the dereference. T is stripped of const and
                // reference because *p is a const reference, and std::optional cannot hold a
                // reference. Spelling out std::optional<T> gives both branches a common type,
                // since nullopt alone carries none.
                return p != nullptr ? std::optional<T>(*p) : std::nullopt;
              };
              // The optionals hold copies of the pointed-to objects, so create is not handed
              // pointers into Python-owned arguments. For example, passing the two strategies and
              // blocking alone gives the default margin, three empty optionals and one filled one.
              return C::create(pair_scoring, assembly, margin, maybe(ar_bounds), maybe(ar_sampling),
                               maybe(leftover_recovery), maybe(blocking));
            })
      .classmethod<&C::default_profile>("default", {}, R"(The latency-sensitive profile the UCT pipeline uses.

Particle Mahalanobis scoring (gate 16) with contradiction-split assembly, no leftover recovery
and no blocking: the fewest pairs judged per merge at the lowest latency.

Returns:
    UCTCandidateGroupingConfig: The default profile.)")
      .classmethod<&C::measurement_first>("measurement_first", {},
                                          R"(Scores from measured angular evidence alone.

Measurement-space scoring (0.003 rad, 2.5e-05 rad/s, 1800 s gap and cross-night tolerance) with
fit-check-split assembly at 5 sigma: affordable at whole-catalogue optical volume. With a
thirty-minute continuation gap it cannot judge arcs of one low-Earth-orbit object on successive
passes; they stay separate, without any error.

Returns:
    UCTCandidateGroupingConfig: The measurement-first profile.)")
      .classmethod<&C::accuracy_first>("accuracy_first", {},
                                       R"(Verifies every accepted merge with a bounded joint orbit fit.

Weighted particle Mahalanobis scoring (gate 16) with joint-fit-verify assembly (gate 100, not the
25 of the leftover default, and 12 seeds), and one verified second chance for
ambiguity-ungrouped leftovers (8 h extrapolation, gate 100, 8 seeds).

Returns:
    UCTCandidateGroupingConfig: The accuracy-first profile.)")
      .method(
          "with_blocking", {"blocking"},
          [](const C& config, const UCTPairBlocking& blocking) { return check_blocking_scope(config, blocking); },
          R"(A copy with another blocking scope; this configuration is unchanged.

Args:
    blocking (UCTPairBlocking): The scope to install.

Returns:
    UCTCandidateGroupingConfig: The copy.

Raises:
    ValueError: When the scope is narrower than a gate the scorer declares (its gap, its
        cross-night tolerance or its angular floor), since blocking would withhold pairs the
        scorer could judge.)")
      .getter<&C::pair_scoring>("pair_scoring", "The pair-compatibility strategy.")
      .getter<&C::assembly>("assembly", "The pair-graph assembly strategy.")
      .getter<&C::ambiguity_score_margin>("ambiguity_score_margin", "Score separation between competing groups.")
      .getter<&C::ar_bounds>("ar_bounds", "Admissible-region bounds of the orbit-based scorers.")
      .getter<&C::ar_sampling>("ar_sampling", "Admissible-region sampling of the orbit-based scorers.")
      .getter<&C::leftover_recovery>("leftover_recovery", "The leftover second chance, or None.")
      .getter<&C::blocking>("blocking", "The scope applied before scoring.")
      .repr<&C::repr>();
}
