// The report members of `norvane.bodies.Constellation`: every member's TEME arc over a window,
// and the plot columns sampled from those arcs.
#include <map>

#include "bindings/bodies/classes.hpp"
#include "bindings/bodies/constellation_members.hpp"
#include "bindings/elements/classes.hpp"

// Computes two reports over a time window, one entry per member: the TEME arcs themselves, and
// plot columns sampled from those arcs. Both pass through `bounded_report`, which refuses an
// oversized request before any arc is made, and both take their arcs from
// `member_ephemerides_over_window`, whose entries hold a failure, a shared cached arc or a freshly
// propagated one. A failed member is logged, counted and left out of the result, and does not stop
// the others. The plot report samples its members in parallel, then gathers the outcomes in one
// thread.
NV_PY_DECLARE_CLASS(nv::Constellation)
#include "bindings/time/classes.hpp"
#include "bodies/constellation/member_ephemerides.hpp"
#include "elements/orbit_plot.hpp"
#include "log/log.hpp"
#include "parallel/pool.hpp"
#include "propagation/work_limits.hpp"

namespace nv::py {
namespace {

// Adds the two parts of the span: 1 day and 500,000,000 ns give 86400.5. The double serves the
// epoch count, the log lines and the sign test; sampling advances by the `TimeSpan` itself, so
// this rounding does not build up along the grid.
double step_seconds(TimeSpan step) {
  return static_cast<double>(step.days) * 86400.0 + static_cast<double>(step.nanoseconds) * 1e-9;
}

// One skipped member is enough to raise the line from Info to Warn. The individual reasons are
// logged at Debug level by the callers.
void summary(std::string_view what, std::size_t done, std::size_t count, std::size_t skipped) {
  if (skipped == 0)
    log::write(log::Level::Info, CONSTELLATION_LOG_TARGET, "{} complete: {}/{} satellites succeeded", what, done,
               count);
  else
    log::write(log::Level::Warn, CONSTELLATION_LOG_TARGET, "{} complete: {}/{} satellites succeeded, {} skipped", what,
               done, count, skipped);
}

// Runs a report over the window on the pool, refused with ValueError past the bounds of the
// request size, and naming its arcs when they cannot be allocated. Its bindings are
// interruptible calls, so Ctrl-C stops it.
template <class Report>
auto bounded_report(const Constellation& c, ModifiedJulianDate start, ModifiedJulianDate end, TimeSpan step,
                    Report&& report) -> std::expected<decltype(report()), PythonError> {
  // Must come before the count and the report: it is what keeps the grid, and so the arcs
  // allocated below, within bounds.
  if (auto refusal = c.window_refusal(start, end, step))
    return std::unexpected(PythonError{PyExc_ValueError, std::move(*refusal)});
  const auto span = end.difference(start);
  // This count only feeds the message below. If the two epochs give no difference, the span counts
  // as zero seconds.
  const std::uint64_t epochs = window_epoch_count(span ? span->in_seconds() : 0.0, step_seconds(step));
  // For 3 satellites over 1000 epochs the text reads "the report arcs of 3 satellites over 1000
  // epochs (3000 states)".
  return allocating(
      [&] {
        return fmt::format("the report arcs of {} satellites over {} epochs ({} states)", c.members.size(), epochs,
                           epochs * c.members.size());
      },
      report);
}

std::expected<std::map<std::string, SharedEphemeris>, PythonError> ephemerides(const Constellation& c,
                                                                               ModifiedJulianDate start,
                                                                               ModifiedJulianDate end, TimeSpan step) {
  return bounded_report(c, start, end, step, [&] {
    log::write(log::Level::Info, CONSTELLATION_LOG_TARGET,
               "Computing ephemeris for {} satellites from {} to {} at {:.1f}s step", c.members.size(), start, end,
               step_seconds(step));
    std::map<std::string, SharedEphemeris> out;
    std::size_t skipped = 0;
    // Entries are bound by non-const reference so that each arc can be moved out of the temporary
    // list, which lives until the loop ends.
    for (auto& [id, entry] : member_ephemerides_over_window(c, start, end, step)) {
      if (auto* failed = std::get_if<MemberEphemerisFailed>(&entry)) {
        ++skipped;
        log::write(log::Level::Debug, CONSTELLATION_LOG_TARGET, "Skipped satellite in ephemeris generation: {}",
                   failed->message);
      } else if (auto* cached = std::get_if<SharedEphemeris>(&entry)) {
        // The result's own copy is taken when it is first changed: every change to an
        // `Ephemeris` goes through SharedEphemeris::make_mut, which copies a shared record. An
        // eager copy here would copy every cached state of the population on each call.
        out.insert_or_assign(id, std::move(*cached));
      } else {
        // A freshly propagated arc belongs to this result alone, so it is moved into a new shared
        // handle without copying its states.
        out.insert_or_assign(id, SharedEphemeris(std::move(std::get<Ephemeris>(entry))));
      }
    }
    summary("Ephemeris", out.size(), c.members.size(), skipped);
    return out;
  });
}

// Samples the overlap of the window and the arc. With an arc from 10:00 to 12:00, a window from
// 11:00 to 13:00 and a step of 30 minutes, the rows are 11:00, 11:30 and 12:00.
std::expected<OrbitPlotData, std::string> plot_data(const Ephemeris& e, const ModifiedJulianDate& start,
                                                    const ModifiedJulianDate& end, TimeSpan step) {
  OrbitPlotData data;
  data.satellite_id = e.satellite_id;
  // The first and last epochs below need at least one stored state. An empty arc still gives an
  // entry, with its id and no rows.
  if (e.knots.empty()) return data;
  const ModifiedJulianDate first = e.knots.front_epoch();
  const ModifiedJulianDate last = e.knots.back_epoch();
  const ModifiedJulianDate stop = end < last ? end : last;
  // A step of zero or less would never carry `t` past `stop`, so the loop then ends after its
  // first pass.
  const bool advances = step_seconds(step) > 0.0;
  // `!(stop < t)` keeps the end point itself. When window and arc do not overlap, the first `t`
  // already lies past `stop` and no row is made.
  for (ModifiedJulianDate t = start < first ? first : start; !(stop < t); t = t.add_span(step)) {
    // Polled on every pass, so that a long arc with a fine step does not hold up a stop request.
    if (parallel::stop_requested()) return std::unexpected(PropagationError::interrupted().to_string());
    // An epoch without a state only loses its row, while a state that cannot be converted fails
    // the whole member.
    if (auto state = e.state_at_epoch(t)) {
      auto row = orbit_plot_state_from_cartesian(*state);
      if (!row) return std::unexpected(row.error().message());
      push_state_row_to_columns(data, *row);
    }
    if (!advances) break;
  }
  return data;
}

std::expected<std::map<std::string, OrbitPlotData>, PythonError> plot_dict(const Constellation& c,
                                                                           ModifiedJulianDate start,
                                                                           ModifiedJulianDate end, TimeSpan step) {
  // The limit on the window's length applies to plots alone, so it is checked here and not in
  // `bounded_report`.
  if (auto refusal = window_span_refusal(start, end))
    return std::unexpected(PythonError{PyExc_ValueError, std::move(*refusal)});
  return bounded_report(c, start, end, step, [&] {
    log::write(log::Level::Info, CONSTELLATION_LOG_TARGET,
               "Computing orbit plot data for {} satellites from {} to {} at {:.1f}s step", c.members.size(), start,
               end, step_seconds(step));
    auto list = member_ephemerides_over_window(c, start, end, step);
    // Each member has its own slot, and a worker writes only the slot of its index, so the
    // parallel loop needs no lock. The slots start as errors until a worker fills them.
    std::vector<std::expected<OrbitPlotData, std::string>> outcomes(list.size(), std::unexpected(std::string()));
    parallel::for_each(list.size(), [&](std::size_t i) {
      MemberEphemeris& entry = list[i].second;
      if (auto* failed = std::get_if<MemberEphemerisFailed>(&entry))
        outcomes[i] = std::unexpected(std::move(failed->message));
      else if (auto* cached = std::get_if<SharedEphemeris>(&entry))
        outcomes[i] = plot_data(cached->get(), start, end, step);
      else
        outcomes[i] = plot_data(std::get<Ephemeris>(entry), start, end, step);
    });
    std::map<std::string, OrbitPlotData> out;
    std::size_t skipped = 0;
    // Merging waits until the parallel loop is done, because inserting into a `std::map` from
    // several threads is not safe.
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!outcomes[i]) {
        ++skipped;
        log::write(log::Level::Debug, CONSTELLATION_LOG_TARGET, "Skipped satellite in plot-data generation: {}",
                   outcomes[i].error());
      } else {
        out.insert_or_assign(list[i].first, std::move(*outcomes[i]));
      }
    }
    summary("Orbit plot data", out.size(), c.members.size(), skipped);
    return out;
  });
}

}  // namespace

// Returns the class it was given, so further additions can be chained.
Class<Constellation>& add_constellation_report_members(Class<Constellation>& c) {
  return c
      .method<&ephemerides>("get_ephemeris", {"start", "end", "step"},
                            R"(Every member's TEME ephemeris over a window, keyed by satellite id.

A population cache that covers the window in TEME is returned as is (each arc may span more
than the window); otherwise every member is propagated afresh in TEME, and the members' caches
are left unchanged. A member that cannot be propagated is left out.

Args:
    start (ModifiedJulianDate): First epoch of the window.
    end (ModifiedJulianDate): Last epoch of the window.
    step (TimeSpan): Grid spacing.

Returns:
    dict[str, Ephemeris]: One own copy per member that succeeded.

Raises:
    ValueError: when the grid has more than 50,000,000 epochs, or more than 100,000,000 states
        over all members, before anything is propagated or allocated.
    KeyboardInterrupt: on Ctrl-C.)",
                            interruptible_call)
      .method<&plot_dict>("get_plot_data", {"start", "end", "step"},
                          R"(Every member's plot columns over a window, keyed by satellite id.

Samples run from the later of ``start`` and the arc's first epoch to the earlier of ``end`` and
its last epoch at ``step`` (one sample for a step that is not positive). A member that cannot
be propagated or converted is left out.

Args:
    start (ModifiedJulianDate): First epoch of the window.
    end (ModifiedJulianDate): Last epoch of the window, at most 366 days after start.
    step (TimeSpan): Sample spacing.

Returns:
    dict[str, OrbitPlotData]: One entry per member that succeeded.

Raises:
    ValueError: when the grid has more than 50,000,000 epochs, or more than 100,000,000 samples
        over all members, before anything is propagated or allocated.
    KeyboardInterrupt: on Ctrl-C.)",
                          interruptible_call);
}

}  // namespace nv::py
