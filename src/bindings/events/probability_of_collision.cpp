// The probability-of-collision surface of `norvane.events`: the five static methods of
// `CloseApproachReport` and the settings and result classes they take and return.
#include <fmt/format.h>

#include "bindings/core/args.hpp"
#include "bindings/core/class.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/estimation/classes.hpp"
#include "bindings/events/classes.hpp"
#include "bindings/time/classes.hpp"
#include "core/format.hpp"
#include "events/probability_of_collision/pc_text.hpp"

namespace nv::py {
namespace {

// Gives the lower-case words used in the repr texts below, not Python's `True` and `False`, so
// those texts are for reading and cannot be evaluated back into objects.
const char* bool_text(bool value) { return value ? "true" : "false"; }

// Joins the two parts of a span into one number of seconds, for display in the settings repr; the
// estimate itself receives the `TimeSpan` unchanged. One day plus 500,000,000 ns gives 86400.5.
double span_seconds(const TimeSpan& span) {
  // Both parts become doubles before they are multiplied, so the day count cannot overflow an
  // integer product and the fraction of a second is kept. A full day of nanoseconds, 8.64e13, is
  // below 2^53 and therefore converts exactly.
  return static_cast<double>(span.days) * 86400.0 + static_cast<double>(span.nanoseconds) * 1e-9;
}

// Cuts the position and velocity part out of a covariance that may be larger; a 9x9 matrix loses
// its last three rows and columns. The matrix must already be known to be at least 6x6, because
// Eigen checks block bounds only through assertions, which release builds commonly disable. The
// named return type turns the block expression into a matrix of its own; with `auto` the caller
// would receive a view into the source.
PcCovariance6 leading_block(const CovarianceMatrix& covariance) { return covariance.matrix().topLeftCorner<6, 6>(); }

// The probability alone of the Foster report, for the circular and the shaped forms.
std::expected<double, Error> foster_probability(const CartesianState& a, const CartesianState& b,
                                                const CovarianceMatrix& cov_a, const CovarianceMatrix& cov_b,
                                                double hbr_a, double hbr_b, HBRShape shape) {
  // The radii go on in metres, exactly as Python gave them. Only the Monte Carlo method below
  // converts them itself.
  auto pc = foster_pc_from_states(a, b, cov_a, cov_b, hbr_a, hbr_b, shape);
  // The error passes through untouched, so the plain float form and the report form fail with the
  // same message for the same inputs. It has to be wrapped again because the two `expected` types
  // hold different values.
  if (!pc) return std::unexpected(pc.error());
  // The remediation flag is dropped here: a probability of 1e-4 from a floored covariance looks
  // the same as one from a sound covariance. Callers who need to tell them apart use the report
  // method.
  return pc->probability;
}

// Argument text shared by the five docstrings. It starts with a line break and ends without one,
// so the text before it gets a blank line, and the text after it can either continue the list with
// another argument or open the next section. An appended argument has to keep the four-space
// indent to stay in the list.
constexpr const char* STATE_ARGS = R"(
Args:
    state_a (CartesianState): Object A at TCA, with velocity [km, km/s].
    state_b (CartesianState): Object B at TCA, same frame and epoch (within 1 ms).
    cov_a (CovarianceMatrix): Covariance of A, at least 6x6, of an inertial type [km, km/s].
    cov_b (CovarianceMatrix): Covariance of B, at least 6x6, of an inertial type [km, km/s].
    hbr_a (float): Hard-body radius of A [m].
    hbr_b (float): Hard-body radius of B [m].)";

}  // namespace

// Builds the docstrings, then attaches the five methods. The strings are static because only their
// `c_str()` pointers are passed on: they are built on the first call and live until the program
// ends, so a pointer kept by the binding layer or by Python stays valid. As plain locals they
// would be gone when this function returns.
Class<CloseApproachReport>& add_probability_of_collision_methods(Class<CloseApproachReport>& c) {
  // The first literal is wrapped in `std::string` because two C strings cannot be joined with `+`.
  static const std::string pc_doc = std::string(R"(Foster probability of collision over the combined hard-body disk.

The relative motion is a straight line through the encounter; the position covariances of the
two objects are summed and projected on the encounter plane, and the Gaussian is integrated
over a disk of radius (hbr_a + hbr_b)/1000 km around the miss vector.
)") + STATE_ARGS + R"(

Returns:
    float: The probability, in [0, 1].

Raises:
    ValueError: when the inputs break the contract above or the encounter plane is undefined.)";
  // The two squares differ in size. For a combined radius R of 0.010 km, the first has a half-side
  // of 0.010 km and encloses the disk, so its probability cannot be lower than the disk's. The
  // equal-area one has a half-side of R times sqrt(pi)/2, about 0.00886 km, and cuts across the
  // disk's edge.
  static const std::string shape_doc = std::string(
                                           R"(Foster probability of collision over a hard-body region of a given shape.

The squares are aligned with the principal axes of the projected covariance.
)") + STATE_ARGS + R"(
    shape (HBRShape): Disk, square of half-side R, or square of the disk's area.

Returns:
    float: The probability, in [0, 1].

Raises:
    ValueError: when the inputs break the contract or the encounter plane is undefined.)";
  static const std::string report_doc = std::string(R"(Foster probability of collision with its remediation flag.
)") + STATE_ARGS + R"(

Returns:
    PcReport: The probability and whether the projected covariance had to be floored.

Raises:
    ValueError: when the inputs break the contract or the encounter plane is undefined.)";
  // The factor k multiplies variances, so the standard deviations grow with its square root: k = 4
  // doubles the position uncertainty and k = 0.25 halves it.
  static const std::string sensitivity_doc = std::string(R"(Foster probability over a sweep of covariance scales.

The combined position covariance is scaled by k on a log-spaced grid that holds 1.0; the maximum
is refined by golden-section search and ``dilution`` is set when it lies below k = 1.
)") + STATE_ARGS + R"(
    settings (PcSensitivitySettings): The scale range and the grid density.

Returns:
    PcSensitivity: The curve, the nominal and the largest probability.

Raises:
    ValueError: when the inputs or the settings are refused.)";
  static const std::string monte_carlo_doc = std::string(R"(Monte Carlo probability of collision.

Encounters are drawn from the covariances in seeded chunks, so the result is the same for any
number of threads. Runs without the interpreter lock; Ctrl-C stops it.
)") + STATE_ARGS + R"(
    settings (MonteCarloPcSettings): Samples, seed, motion model, window and confidence level.

Returns:
    MonteCarloPcResult: The hit fraction and its Wilson score interval.

Raises:
    ValueError: when the inputs or the settings are refused, or a covariance the sampler
        factors is not positive-definite.)";
  // The first two methods fix the shape to `Circle` and end in the same Foster call, so equal
  // inputs give equal probabilities. The shaped form needs no lambda, since the parameters of
  // `foster_probability` already match its seven argument names in order. Only the sampling method
  // is given `interruptible_call`.
  return c
      .staticmethod(
          "get_probability_of_collision", {"state_a", "state_b", "cov_a", "cov_b", "hbr_a", "hbr_b"},
          [](const CartesianState& a, const CartesianState& b, const CovarianceMatrix& cov_a,
             const CovarianceMatrix& cov_b, double hbr_a,
             double hbr_b) { return foster_probability(a, b, cov_a, cov_b, hbr_a, hbr_b, HBRShape::Circle); },
          pc_doc.c_str())
      .staticmethod(
          "get_probability_of_collision_report", {"state_a", "state_b", "cov_a", "cov_b", "hbr_a", "hbr_b"},
          [](const CartesianState& a, const CartesianState& b, const CovarianceMatrix& cov_a,
             const CovarianceMatrix& cov_b, double hbr_a,
             double hbr_b) { return foster_pc_from_states(a, b, cov_a, cov_b, hbr_a, hbr_b, HBRShape::Circle); },
          report_doc.c_str())
      .staticmethod<&foster_probability>("get_probability_of_collision_with_shape",
                                         {"state_a", "state_b", "cov_a", "cov_b", "hbr_a", "hbr_b", "shape"},
                                         shape_doc.c_str())
      .staticmethod(
          "get_probability_of_collision_sensitivity",
          {"state_a", "state_b", "cov_a", "cov_b", "hbr_a", "hbr_b", "settings"},
          [](const CartesianState& a, const CartesianState& b, const CovarianceMatrix& cov_a,
             const CovarianceMatrix& cov_b, double hbr_a, double hbr_b, const PcSensitivitySettings& settings) {
            // The whole covariance objects are passed on, so their size and type can still be
            // examined further down, unlike in the Monte Carlo method below.
            return pc_sensitivity_sweep(a, b, cov_a, cov_b, hbr_a, hbr_b, settings);
          },
          sensitivity_doc.c_str())
      .staticmethod(
          "get_monte_carlo_probability_of_collision",
          {"state_a", "state_b", "cov_a", "cov_b", "hbr_a", "hbr_b", "settings"},
          [](const CartesianState& a, const CartesianState& b, const CovarianceMatrix& cov_a,
             const CovarianceMatrix& cov_b, double hbr_a, double hbr_b,
             MonteCarloPcSettings settings) -> std::expected<MonteCarloPcResult, Error> {
            // This check must come before `leading_block`, which assumes at least six rows and
            // columns; a 3x3 position covariance has to be refused here. It is also the last point
            // where the covariance types are known, because the sampler receives bare 6x6
            // matrices. The explicit return type on the lambda is needed since this branch returns
            // an `unexpected` and the next an `expected`.
            if (auto checked = check_pc_inputs(a, b, cov_a.dimension(), cov_a.covariance_type(), cov_b.dimension(),
                                               cov_b.covariance_type(), hbr_a, hbr_b);
                !checked)
              return std::unexpected(checked.error());
            // The sampler takes one combined radius in km: 5 m and 10 m become 0.015. Leaving out
            // the division would make the hit region a thousand times too wide. `settings` is a
            // by-value copy, so changing the Python object from another thread during the run does
            // not alter the estimate.
            return monte_carlo_pc(a, b, leading_block(cov_a), leading_block(cov_b), settings, (hbr_a + hbr_b) / 1000.0);
          },
          monte_carlo_doc.c_str(), interruptible_call);
}

}  // namespace nv::py

// Result of the report method. The fields are read-only and no constructor is bound here, so the
// flag stays paired with the probability it was computed with.
NV_PY_CLASS(nv::PcReport, "PcReport", "events") {
  return Class<PcReport>(R"(A Foster probability of collision and whether its covariance was remediated.

Attributes:
    probability (float): The probability of collision, in [0, 1].
    remediated (bool): True when the projected 2x2 covariance was not positive-definite and its
        eigenvalues were floored.)")
      .readonly_field<&PcReport::probability>("probability", "The probability of collision, in [0, 1].")
      .readonly_field<&PcReport::remediated>("remediated",
                                             "True when the projected covariance's eigenvalues were floored.")
      .repr([](const PcReport& r) {
        // Exponent form keeps very small probabilities readable, where a fixed number of decimals
        // could show 3e-9 as zero.
        return fmt::format("PcReport(probability={}, remediated={})", format_exponent(r.probability),
                           bool_text(r.remediated));
      });
}

// The fields stay writable after construction, so a check in the constructor alone would not hold;
// the sweep checks the final values instead. A range of 2.0 to 10.0 can therefore be built without
// complaint and is refused only when used, because it does not contain 1.0.
NV_PY_CLASS(nv::PcSensitivitySettings, "PcSensitivitySettings", "events") {
  return Class<PcSensitivitySettings>(R"(The covariance-scale range and grid density of a sensitivity sweep.

The values are stored as given and checked when the sweep runs: ``scale_min`` > 0,
``scale_max`` > ``scale_min``, the range holding 1.0, and at least 4 points per decade.

Attributes:
    scale_min (float): Smallest variance scale factor.
    scale_max (float): Largest variance scale factor.
    samples_per_decade (int): Grid points per factor of ten.)")
      .init({arg("scale_min", 0.1), arg("scale_max", 10.0), arg("samples_per_decade", std::uint64_t{40})},
            [](double scale_min, double scale_max, std::uint64_t samples_per_decade) {
              // The values fill the struct by position, so their order must follow its member
              // order; exchanging the two scales would still compile. The defaults span two
              // decades, 0.1 to 10, which at 40 points per decade means about 80 grid steps.
              return PcSensitivitySettings{scale_min, scale_max, samples_per_decade};
            })
      .field<&PcSensitivitySettings::scale_min>("scale_min", "Smallest variance scale factor.", "value")
      .field<&PcSensitivitySettings::scale_max>("scale_max", "Largest variance scale factor.", "value")
      .field<&PcSensitivitySettings::samples_per_decade>("samples_per_decade", "Grid points per factor of ten.",
                                                         "value")
      .repr([](const PcSensitivitySettings& s) {
        return fmt::format("PcSensitivitySettings(scale_min={}, scale_max={}, samples_per_decade={})",
                           format_display(s.scale_min), format_display(s.scale_max), s.samples_per_decade);
      });
}

// `scales` and `probabilities` are parallel lists: entry i of one belongs to entry i of the other.
// The maximum is refined between grid points, so its scale need not occur in `scales`, and its
// value can exceed the listed probabilities. If the peak lies at 0.4, `dilution` is set: a smaller
// covariance would raise the probability, so a low nominal value may reflect poor knowledge of the
// orbits more than a wide miss.
NV_PY_CLASS(nv::PcSensitivity, "PcSensitivity", "events") {
  return Class<PcSensitivity>(R"(The Foster probability of collision over a sweep of covariance scales.

Attributes:
    scales (list[float]): The variance scale factors, ascending; one is exactly 1.0.
    probabilities (list[float]): The probability at each scale.
    nominal_probability (float): The probability at scale 1.0.
    max_probability (float): The largest probability found.
    max_probability_scale (float): The scale of the largest probability.
    dilution (bool): True when the largest probability lies at a scale below 1.)")
      .readonly_field<&PcSensitivity::scales>("scales", "The variance scale factors, ascending.")
      .readonly_field<&PcSensitivity::probabilities>("probabilities", "The probability at each scale.")
      .readonly_field<&PcSensitivity::nominal_probability>("nominal_probability", "The probability at scale 1.0.")
      .readonly_field<&PcSensitivity::max_probability>("max_probability", "The largest probability found.")
      .readonly_field<&PcSensitivity::max_probability_scale>("max_probability_scale",
                                                             "The scale of the largest probability.")
      .readonly_field<&PcSensitivity::dilution>("dilution", "True when the maximum lies at a scale below 1.")
      .repr([](const PcSensitivity& s) {
        // The curve is left out to keep the text to one line; only its nominal point and its peak
        // are shown.
        return fmt::format("PcSensitivity(nominal={}, max={} at scale={}, dilution={})",
                           format_exponent(s.nominal_probability), format_exponent(s.max_probability),
                           format_display(s.max_probability_scale), bool_text(s.dilution));
      });
}

// The sample count limits how small a probability can be resolved. With the default 1,000,000
// samples, a true value of 1e-4 gives about 100 hits and a relative scatter near 10 percent, while
// 1e-7 gives 0.1 expected hits and usually none at all. The default seed is a constant, so
// repeating a run with the same inputs repeats its result; independent estimates need different
// seeds.
NV_PY_CLASS(nv::MonteCarloPcSettings, "MonteCarloPcSettings", "events") {
  return Class<MonteCarloPcSettings>(
             R"(The sample count, seed, motion model, window and confidence level of a Monte Carlo Pc.

The values are stored as given and checked when the estimate runs: at least 1000 samples, a
confidence level strictly between 0 and 1, and a positive half window for ``TwoBody``.

Attributes:
    samples (int): Number of sampled encounters.
    seed (int): Seed of the random stream.
    motion (PcSampleMotion): ``LinearRelative`` (default) or ``TwoBody``.
    half_window (TimeSpan): Half-width of the encounter window around TCA (``TwoBody`` only).
    confidence_level (float): Confidence level of the Wilson interval.)")
      .init({arg("samples", std::uint64_t{1'000'000}), arg("seed", std::uint64_t{0x5eedca5e0ddba115}),
             arg("motion", none), arg("half_window", none), arg("confidence_level", 0.95)},
            [](std::uint64_t samples, std::uint64_t seed, std::optional<PcSampleMotion> motion,
               std::optional<TimeSpan> half_window, double confidence_level) {
              // Starts from the struct's own defaults, so a member not assigned below keeps a
              // defined value.
              MonteCarloPcSettings s;
              s.samples = samples;
              s.seed = seed;
              // An omitted motion model is set explicitly to `LinearRelative`, whatever default
              // the struct carries.
              s.motion = motion.value_or(PcSampleMotion::LinearRelative);
              // None leaves the struct's default window in place. It is not replaced by zero,
              // which `TwoBody` would refuse since it needs a positive half window.
              if (half_window) s.half_window = *half_window;
              s.confidence_level = confidence_level;
              return s;
            })
      .field<&MonteCarloPcSettings::samples>("samples", "Number of sampled encounters.", "value")
      .field<&MonteCarloPcSettings::seed>("seed", "Seed of the random stream.", "value")
      .field<&MonteCarloPcSettings::motion>("motion", "The motion model.", "value")
      .field<&MonteCarloPcSettings::half_window>("half_window", "Half-width of the encounter window (TwoBody).",
                                                 "value")
      .field<&MonteCarloPcSettings::confidence_level>("confidence_level", "Confidence level of the interval.", "value")
      .repr([](const MonteCarloPcSettings& s) {
        // The window is printed in seconds under the name `half_window_s`, which is not a
        // constructor argument; a half window of one minute appears as 60 seconds, not as a
        // `TimeSpan`.
        return fmt::format(
            "MonteCarloPcSettings(samples={}, seed={}, motion={}, half_window_s={}, confidence_level={})", s.samples,
            s.seed, enum_text(s.motion), format_display(span_seconds(s.half_window)),
            format_display(s.confidence_level));
      });
}

// Carries the motion model, seed, sample count and confidence level along with the estimate, so a
// run can be traced to most of its settings. Zero hits do not mean zero risk, and the interval
// shows it: for 0 hits in 1,000,000 samples at 95 percent, the Wilson upper bound is about 3.84e-6
// while the probability reads 0.
NV_PY_CLASS(nv::MonteCarloPcResult, "MonteCarloPcResult", "events") {
  return Class<MonteCarloPcResult>(R"(A Monte Carlo probability of collision with its confidence interval.

Attributes:
    probability (float): Hits over samples.
    hits (int): Sampled encounters scored as a hit.
    samples (int): Number of samples drawn.
    confidence_interval (tuple[float, float]): Wilson score interval (low, high).
    confidence_level (float): Confidence level of the interval.
    motion (PcSampleMotion): The motion model used.
    seed (int): The seed used.)")
      .readonly_field<&MonteCarloPcResult::probability>("probability", "Hits over samples.")
      .readonly_field<&MonteCarloPcResult::hits>("hits", "Sampled encounters scored as a hit.")
      .readonly_field<&MonteCarloPcResult::samples>("samples", "Number of samples drawn.")
      .readonly_field<&MonteCarloPcResult::confidence_interval>("confidence_interval",
                                                                "Wilson score interval (low, high).")
      .readonly_field<&MonteCarloPcResult::confidence_level>("confidence_level", "Confidence level of the interval.")
      .readonly_field<&MonteCarloPcResult::motion>("motion", "The motion model used.")
      .readonly_field<&MonteCarloPcResult::seed>("seed", "The seed used.")
      .repr([](const MonteCarloPcResult& r) {
        // The seed and the confidence level are not printed, so two results that differ only in
        // these look alike here; read the fields to tell them apart.
        return fmt::format(
            "MonteCarloPcResult(probability={}, hits={}, samples={}, confidence_interval=({}, {}), "
            "motion={})",
            format_exponent(r.probability), r.hits, r.samples, format_exponent(r.confidence_interval.first),
            format_exponent(r.confidence_interval.second), enum_text(r.motion));
      });
}
