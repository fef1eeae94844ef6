// Test-only entry points to the constellation close-approach screens with the device branches:
// members built from TLE lines and cached on one grid, the screen on a chosen device, and the
// hooks that drive the screens' overflow handling and failures.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "bindings/core/callable.hpp"
#include "bindings/core/module.hpp"
#include "bodies/constellation/constellation.hpp"
#include "config/gpu_thresholds.hpp"
#include "elements/tle/tle.hpp"
#include "events/close_approach/constellation_screens.hpp"
#include "events/close_approach/gpu_screens.hpp"
#include "gpu/conjunction_screen/conjunction_screen.hpp"
#include "parallel/pool.hpp"
#include "test_hooks.hpp"

namespace nv::py {
namespace {

// Seconds of the latest screen of ca_screen (caching excluded).
std::atomic<double> screen_seconds{0};

// (primary id, secondary id, days, nanoseconds, km)
using Approach = std::tuple<std::string, std::string, std::int64_t, std::int64_t, double>;

// An unknown or misspelled name is not an error here: whatever is not exactly "gpu" or "auto"
// selects the CPU.
DevicePreference device_named(const std::string& name) {
  return name == "gpu" ? DevicePreference::GPU : name == "auto" ? DevicePreference::Auto : DevicePreference::CPU;
}

// Parses one element set without a name line and puts the caller's id on the satellite, so that
// the reported pairs carry the ids the test passed in. A parse failure comes back as the parser's
// own message.
std::expected<Satellite, std::string> satellite_of(const std::string& id, const std::vector<std::string>& lines) {
  // Checked before lines[0] and lines[1] are read, which would otherwise run past the end of a
  // shorter list.
  if (lines.size() != 2) return std::unexpected("each set needs two lines");
  auto tle = TLE::parse_entry(std::nullopt, lines[0], lines[1]);
  if (!tle) return std::unexpected(tle.error().message());
  Satellite satellite = Satellite::from_tle(*tle);
  satellite.id = id;
  return satellite;
}

// Every pair within the members (other_index < 0), or the members against the set at
// other_index, which is cached over the window shifted back by other_offset_s on the same step
// (for pairs, the first member's cache is shifted so).
std::expected<std::vector<Approach>, std::string> screen(std::vector<std::string> ids,
                                                         std::vector<std::vector<std::string>> sets,
                                                         std::int64_t start_days, std::int64_t start_ns,
                                                         std::int64_t end_days, std::int64_t end_ns, double step_s,
                                                         double threshold, std::string device, std::int64_t other_index,
                                                         double other_offset_s) {
  // The loop below walks ids and reads sets at the same index, so the lengths have to agree first.
  if (ids.size() != sets.size()) return std::unexpected("ids and sets differ in length");
  const ModifiedJulianDate start(start_days, start_ns, TimeSystem::UTC);
  const ModifiedJulianDate end(end_days, end_ns, TimeSystem::UTC);
  const TimeSpan step = TimeSpan::from_seconds(step_s);
  Constellation constellation = Constellation::create("screened");
  std::optional<Satellite> other;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto satellite = satellite_of(ids[i], sets[i]);
    if (!satellite) return std::unexpected(satellite.error());
    // The chosen set is held out of the constellation, so it is not screened against itself. An
    // index that is negative or past the last member matches no i: `other` then stays empty and
    // the pair screen runs instead.
    if (static_cast<std::int64_t>(i) == other_index)
      other = std::move(*satellite);
    else
      constellation.add_satellite(ids[i], std::move(*satellite));
  }
  // Whole steps from the first knot to the first knot at or after the end: one uniform grid even
  // when the window is not a whole number of steps long.
  const auto grid_end = [&](const ModifiedJulianDate& first) {
    // Measured from the given first knot, so a shifted grid still reaches the same end. With a 100
    // s window and a 60 s step, 100 / 60 = 1.67 rounds up to 2 steps, and the grid ends at 120 s.
    // Taking off 1e-9 keeps a quotient that should be whole, but came out as 2.0000000001, from
    // gaining a third step.
    const double seconds = (end - first).in_seconds();
    return first + TimeSpan::from_seconds(std::ceil(seconds / step_s - 1e-9) * step_s);
  };
  // The caching runs on the CPU whatever `device` says, so a CPU run and a GPU run of the same
  // case start from knots made the same way and differ only in the screen.
  if (auto cached = constellation.cache_ephemeris(start, grid_end(start), step, ReferenceFrame::TEME, false,
                                                  DevicePreference::CPU);
      !cached)
    return std::unexpected(cached.error());
  // Applies to the pair screen only, since `other` takes its own shift further down. The check for
  // empty ids guards the call of ids.front().
  if (!other && other_offset_s != 0.0 && !ids.empty()) {
    // The first member alone on a grid shifted back by the offset (same step).
    Satellite& shifted = constellation.members.at(ids.front());
    // The shift is subtracted from the start, so a positive offset begins the grid before the
    // window and a negative one begins it after the window's start.
    const TimeSpan shift = TimeSpan::from_seconds(other_offset_s);
    if (auto cached = shifted.propagate_window(start - shift, grid_end(start - shift), step, ReferenceFrame::TEME);
        !cached)
      return std::unexpected(cached.error().to_string());
  }
  // Clears the device timings of any earlier screen. A screen that runs on the CPU records none,
  // and ca_screen_timings then reports zeros instead of old figures.
  gpu::record_conjunction_timings({});
  std::vector<CloseApproach> approaches;
  const auto started = std::chrono::steady_clock::now();
  if (other) {
    // With a 120 s window, a 60 s step and an offset of 30 s, the distance from the shifted start
    // to the end is 150 s, or 2.5 steps, rounded up to 3. The knots then lie at -30, 30, 90 and
    // 150 s from the window's start, between those of the members.
    const TimeSpan shift = TimeSpan::from_seconds(other_offset_s);
    if (auto cached = other->propagate_window(start - shift, grid_end(start - shift), step, ReferenceFrame::TEME);
        !cached)
      return std::unexpected(cached.error().to_string());
    // This screen can fail, for example through the hooks below, and its error text is handed on.
    // The pair screen in the other branch returns a plain report with no error to test.
    auto report = close_approaches_vs_one(constellation, *other, start, end, device_named(device), threshold);
    if (!report) return std::unexpected(report.error().to_string());
    approaches = report->close_approaches;
  } else {
    // The null second constellation asks for the pairs within the first one.
    approaches =
        close_approaches_vs_many(constellation, nullptr, start, end, device_named(device), threshold).close_approaches;
  }
  // Reached only when the screen succeeded. After an error return the seconds of the last
  // successful screen remain stored, although the device timings were already cleared.
  screen_seconds.store(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  std::vector<Approach> out;
  // The epoch leaves as whole days and nanoseconds, not as one floating-point number, so tests can
  // compare times without rounding.
  for (const CloseApproach& a : approaches)
    out.emplace_back(a.primary_id, a.secondary_id, a.epoch.days(), a.epoch.nanoseconds(), a.distance);
  return out;
}

// Every pair within the members [0, split), or those members against the members [split, n) as a
// second constellation, all cached on one grid over the window on `threads` threads (the size of
// this module's pool, built by the first call of a process); the member
// at `shifted` (when not negative) alone on that grid shifted back by half a step. With
// `every_pair` the screen scans each pair on its own, as the reference of the indexed screen.
std::expected<std::vector<Approach>, std::string> screen_pairs(
    std::vector<std::string> ids, std::vector<std::vector<std::string>> sets, std::int64_t split,
    std::int64_t start_days, std::int64_t start_ns, std::int64_t end_days, std::int64_t end_ns, double step_s,
    double threshold, bool every_pair, std::int64_t threads, std::int64_t shifted) {
  if (ids.size() != sets.size()) return std::unexpected("ids and sets differ in length");
  // A split equal to the number of ids is allowed and means no second constellation. A split of 0
  // puts each member into the second one and leaves the first empty.
  if (split < 0 || static_cast<std::size_t>(split) > ids.size()) return std::unexpected("split out of range");
  // Written as a negated comparison so that NaN is refused too; `step_s <= 0.0` would let it
  // through. The step is a divisor further down.
  if (!(step_s > 0.0)) return std::unexpected("the step must be positive");
  // The pool is built once per process: a later call must ask for the same size.
  if (auto built = parallel::build_global_pool(static_cast<std::size_t>(threads));
      !built && parallel::thread_count() != static_cast<std::size_t>(threads))
    return std::unexpected(built.error().to_string());
  const ModifiedJulianDate start(start_days, start_ns, TimeSystem::UTC);
  const ModifiedJulianDate end(end_days, end_ns, TimeSystem::UTC);
  const TimeSpan step = TimeSpan::from_seconds(step_s);
  Constellation first = Constellation::create("first");
  Constellation second = Constellation::create("second");
  // With 5 ids, a split of 2 puts members 0 and 1 in the first constellation and 2 to 4 in the
  // second, and only pairs across the two are screened. A split of 5 makes this false, and the
  // pairs within the first are screened.
  const auto cross = static_cast<std::size_t>(split) < ids.size();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto satellite = satellite_of(ids[i], sets[i]);
    if (!satellite) return std::unexpected(satellite.error());
    (i < static_cast<std::size_t>(split) ? first : second).add_satellite(ids[i], std::move(*satellite));
  }
  const double window = (end - start).in_seconds();
  // Rounds up to whole steps in the same way as grid_end in screen(): a 90 s window with a 60 s
  // step gives 1.5, so 2 steps and an end at 120 s. Both constellations share this end and
  // therefore the same knots.
  const ModifiedJulianDate grid_end = start + TimeSpan::from_seconds(std::ceil(window / step_s - 1e-9) * step_s);
  for (Constellation* c : {&first, &second})
    if (auto cached = c->cache_ephemeris(start, grid_end, step, ReferenceFrame::TEME, false, DevicePreference::CPU);
        !cached)
      return std::unexpected(cached.error());
  // An index past the last member is ignored just like a negative one, and the members all stay on
  // the common grid.
  if (shifted >= 0 && static_cast<std::size_t>(shifted) < ids.size()) {
    const std::string& id = ids[static_cast<std::size_t>(shifted)];
    // The member is found by id, trying the first constellation before the second, so ids should
    // be distinct across the two halves.
    Satellite& member = first.members.contains(id) ? first.members.at(id) : second.members.at(id);
    const TimeSpan half = TimeSpan::from_seconds(step_s / 2.0);
    // Both ends move outwards by half a step, which keeps the length a whole number of steps. For
    // a grid of 0 to 120 s with a 60 s step, this member gets knots at -30, 30, 90 and 150 s: they
    // fall midway between the others and still cover the whole window.
    if (auto cached = member.propagate_window(start - half, grid_end + half, step, ReferenceFrame::TEME); !cached)
      return std::unexpected(cached.error().to_string());
  }
  // This switch outlives the call, so it is set only after the last early error return; a failed
  // setup cannot leave it on.
  testing::scan_every_pair_for_testing(every_pair);
  const CloseApproachReport report =
      close_approaches_vs_many(first, cross ? &second : nullptr, start, end, DevicePreference::CPU, threshold);
  // Put back at once, so that later screens in the same process use the index again.
  testing::scan_every_pair_for_testing(false);
  std::vector<Approach> out;
  for (const CloseApproach& a : report.close_approaches)
    out.emplace_back(a.primary_id, a.secondary_id, a.epoch.days(), a.epoch.nanoseconds(), a.distance);
  return out;
}

// (records as (i, j, offset s, km), overflowed, emitted) of one kernel dispatch on satellite-major
// knots (n x k x 6 floats), or the failure text.
using KernelRun =
    std::tuple<std::vector<std::tuple<std::uint32_t, std::uint32_t, double, double>>, bool, std::uint32_t, std::string>;

// A failed dispatch becomes a normal result with its message in the last field and no records,
// which lets a test examine the text. An empty message marks success. The emitted count travels
// beside the records, so the two can be compared.
KernelRun kernel_result(const gpu::DeviceResult<gpu::ScreenDispatch>& run) {
  if (!run) return KernelRun{{}, false, 0, run.error().message};
  KernelRun out{{}, run->overflowed, run->emitted, ""};
  for (const gpu::GPUCloseApproach& r : run->records)
    std::get<0>(out).emplace_back(r.sat_i, r.sat_j, r.tca_offset_seconds, r.min_dist);
  return out;
}

// Cuts the flat satellite-major array into one block per satellite and lets the screen's own
// scatter routine reorder them, so the kernel tests use the layout code of the real screen. With n
// = 2 and k = 3 there are 36 values, and satellite 1 takes values 18 to 35.
std::expected<std::vector<float>, std::string> knot_major(const std::vector<double>& knots, std::uint32_t n,
                                                          std::uint32_t k) {
  // The cast widens the product before it is multiplied out, so a large n x k cannot wrap in 32
  // bits and match by accident.
  if (knots.size() != static_cast<std::size_t>(n) * k * 6) return std::unexpected("knots do not match n x k x 6");
  std::vector<ScreeningKnots> satellites(n);
  for (std::uint32_t s = 0; s < n; ++s)
    satellites[s].knots.assign(knots.begin() + s * k * 6, knots.begin() + (s + 1) * k * 6);
  return scatter_knots_knot_major(satellites, k);
}

// Each value is narrowed to 32 bits by the range constructor, as the input buffers hold floats
// while the bindings deliver doubles.
std::vector<float> floats(const std::vector<double>& values) { return {values.begin(), values.end()}; }

}  // namespace

// The method definitions are static because Python keeps pointers to them for as long as the
// functions exist.
bool fill_conjunction_screen(PyObject* m) {
  // The lambda works on C++ values alone and touches no Python object, which is what allows the
  // lock to be released during the screen.
  static PyMethodDef* run = function(
      "ca_screen",
      {"ids", "sets", "start_days", "start_ns", "end_days", "end_ns", "step_s", "threshold", "device", "other_index",
       "other_offset_s"},
      [](std::vector<std::string> ids, std::vector<std::vector<std::string>> sets, std::int64_t start_days,
         std::int64_t start_ns, std::int64_t end_days, std::int64_t end_ns, double step_s, double threshold,
         std::string device, std::int64_t other_index, double other_offset_s) {
        return screen(std::move(ids), std::move(sets), start_days, start_ns, end_days, end_ns, step_s, threshold,
                      std::move(device), other_index, other_offset_s);
      },
      "Close-approach screen of TLE members cached on one grid; (primary, secondary, days, ns, km).", release_gil);
  static PyMethodDef* pairs = function(
      "ca_screen_pairs",
      {"ids", "sets", "split", "start_days", "start_ns", "end_days", "end_ns", "step_s", "threshold", "every_pair",
       "threads", "shifted"},
      [](std::vector<std::string> ids, std::vector<std::vector<std::string>> sets, std::int64_t split,
         std::int64_t start_days, std::int64_t start_ns, std::int64_t end_days, std::int64_t end_ns, double step_s,
         double threshold, bool every_pair, std::int64_t threads, std::int64_t shifted) {
        return screen_pairs(std::move(ids), std::move(sets), split, start_days, start_ns, end_days, end_ns, step_s,
                            threshold, every_pair, threads, shifted);
      },
      "Pair screen of TLE members on one grid, indexed or pair by pair; (primary, secondary, days, ns, km).",
      release_gil);
  // The first four figures come from the device record and the fifth from screen_seconds, which is
  // atomic because ca_screen may store it on another thread without the lock. ca_screen_pairs does
  // not store that fifth figure.
  static PyMethodDef* timings = function(
      "ca_screen_timings", {},
      [] {
        const gpu::ConjunctionTimings t = gpu::last_conjunction_timings();
        return std::tuple<double, double, double, double, double>{t.upload, t.dispatch, t.read_back, t.refine,
                                                                  screen_seconds.load()};
      },
      "Seconds of upload, dispatch, read-back and refinement of the latest device screen of ca_screen (zeros when "
      "it ran on the CPU), and of the whole latest screen (caching excluded).");
  // Both limits are set by each call, so changing one means passing the other again. A test that
  // lowers them should finish with a call of (0, 0), or later screens run under the same limits.
  static PyMethodDef* limits = function(
      "ca_screen_limits", {"cap", "initial"},
      [](std::uint32_t cap, std::uint32_t initial) {
        testing::set_conjunction_result_cap_for_testing(cap);
        testing::set_conjunction_initial_max_results_for_testing(initial);
      },
      "Results-buffer cap and starting capacity in records (0 restores each).");
  // Like the hook after it, this only arms the failure, so it has to be called before the screen
  // or kernel run that should meet it.
  static PyMethodDef* wrong = function(
      "ca_screen_break_next_binding", {}, [] { testing::break_next_conjunction_binding_for_testing(); },
      "The next dispatch binds a buffer the device refuses.");
  static PyMethodDef* corrupt = function(
      "ca_screen_corrupt_next_index", {}, [] { testing::corrupt_next_conjunction_index_for_testing(); },
      "The first record of the next read-back names a member past the population.");
  // Failures take two routes: a missing device or a wrong knot count is returned as an error of
  // the call, while a failed dispatch arrives as text inside the KernelRun.
  static PyMethodDef* all_pairs = function(
      "ca_kernel_all_pairs",
      {"knots", "bounds", "n", "k", "step_s", "threshold", "max_results", "first_tile_pair", "tile_pairs",
       "allow_partial"},
      [](std::vector<double> knots, std::vector<double> bounds, std::uint32_t n, std::uint32_t k, double step_s,
         double threshold, std::uint32_t max_results, std::uint32_t first, std::uint32_t count,
         bool allow_partial) -> std::expected<KernelRun, std::string> {
        auto context = gpu::device_for_path(false);
        if (!context) return std::unexpected(context.error().message);
        auto scattered = knot_major(knots, n, k);
        if (!scattered) return std::unexpected(scattered.error());
        const std::vector<float> bound_values = floats(bounds);
        const gpu::Buffer knot_buffer =
            gpu::create_input_buffer(**context, "ca_knots", std::as_bytes(std::span(*scattered)));
        const gpu::Buffer bound_buffer =
            gpu::create_input_buffer(**context, "ca_radius_bounds", std::as_bytes(std::span(bound_values)));
        // The braces fill the parameters by position, so this order must follow the struct's.
        // `first` and `count` pick the range of tile pairs that this single dispatch covers.
        return kernel_result(gpu::gpu_conjunction_screen_all_pairs(
            **context, knot_buffer, bound_buffer, {n, k, step_s, threshold, max_results, first, count, allow_partial}));
      },
      "One dispatch of the all-pairs kernel on satellite-major knots.");
  // The members' knots are reordered by knot_major, but those of the external set are only
  // narrowed, so they must arrive in the order in which the kernel reads them.
  static PyMethodDef* vs_one = function(
      "ca_kernel_vs_one",
      {"knots", "external", "bounds", "external_bounds", "n", "k", "step_s", "threshold", "max_results",
       "allow_partial"},
      [](std::vector<double> knots, std::vector<double> external, std::vector<double> bounds,
         std::vector<double> external_bounds, std::uint32_t n, std::uint32_t k, double step_s, double threshold,
         std::uint32_t max_results, bool allow_partial) -> std::expected<KernelRun, std::string> {
        auto context = gpu::device_for_path(false);
        if (!context) return std::unexpected(context.error().message);
        auto scattered = knot_major(knots, n, k);
        if (!scattered) return std::unexpected(scattered.error());
        // Tested before the two elements are read by index below.
        if (external_bounds.size() != 2) return std::unexpected("external bounds are (r_min, r_max)");
        const std::vector<float> external_values = floats(external), bound_values = floats(bounds);
        // The input holds views, not copies, of the knot and bound vectors, so those locals must
        // stay alive and unchanged until the dispatch has returned.
        const gpu::VsOneInput input{*scattered,
                                    external_values,
                                    bound_values,
                                    static_cast<float>(external_bounds[0]),
                                    static_cast<float>(external_bounds[1]),
                                    step_s,
                                    threshold,
                                    n,
                                    k};
        // Filled by position: members' knots, external knots, then radius bounds. They are
        // uploaded from the same views that go into the dispatch, so buffers and input describe
        // the same data.
        const gpu::VsOneBuffers buffers{
            gpu::create_input_buffer(**context, "ca_vs_one_knots", std::as_bytes(input.knots)),
            gpu::create_input_buffer(**context, "ca_vs_one_external_knots", std::as_bytes(input.external_knots)),
            gpu::create_input_buffer(**context, "ca_vs_one_radius_bounds", std::as_bytes(input.radius_bounds))};
        return kernel_result(
            gpu::gpu_conjunction_screen_vs_one_dispatch(**context, buffers, input, max_results, allow_partial));
      },
      "One dispatch of the one-against-members kernel on satellite-major knots.");
  // Lets a test choose sizes on either side of the switch. For instance, 100 members make 4950
  // pairs, and with 10 knots each they count as 49500 against this value.
  static PyMethodDef* threshold = function(
      "ca_screen_auto_threshold", {}, [] { return config::integrator_gpu_threshold(); },
      "Pairs x knots from which the all-pairs screen prefers the GPU under Auto.");
  // The chain stops at the first function that cannot be added and returns false. A newly defined
  // function has to be listed here as well, or the module will not have it.
  return add_function(m, all_pairs) && add_function(m, vs_one) && add_function(m, threshold) && add_function(m, run) &&
         add_function(m, pairs) && add_function(m, timings) && add_function(m, limits) && add_function(m, corrupt) &&
         add_function(m, wrong);
}

}  // namespace nv::py
