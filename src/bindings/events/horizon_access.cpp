// `norvane.events.HorizonAccess` and `HorizonAccessReport`, and the `get_horizon_access_report`
// methods of `GeodeticPosition`, `Satellite` and `Constellation`.
#include "bindings/events/horizon_access.hpp"

#include "bindings/bodies/classes.hpp"
#include "bindings/core/args.hpp"
#include "bindings/core/class.hpp"
#include "bindings/core/python.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/elements/geometry.hpp"
#include "bindings/time/classes.hpp"
#include "events/horizon/horizon_access.hpp"

// Binds horizon-access windows to Python, together with the searches that find them for a single
// site, for one satellite over many sites and for a constellation over many sites. The three
// searches share a method name and the same range arguments, and their lambdas pass the request on
// to the matching entry point. Windows come back in a report that also keeps the request and
// offers per-window columns read from the ingress and egress snapshots. The scopes differ in how
// they order windows and treat failures, so code that consumes a report has to know which method
// made it.
NV_PY_DECLARE_CLASS(nv::Constellation)
NV_PY_DECLARE_CLASS(nv::HorizonAccessReport)

NV_PY_CLASS(nv::HorizonAccess, "HorizonAccess", "events") {
  // Python can build a window directly, unlike the coverage and proximity results. The two names
  // come last in the argument list because they are optional, and a name left out is stored as an
  // empty optional and read back as None.
  return Class<HorizonAccess>(R"(One interval during which a satellite is above a site's elevation threshold.

Args:
    target_id (str): The satellite's id.
    observer_id (str): The site's id.
    start (HorizonState): Ingress snapshot at the window's first epoch.
    end (HorizonState): Egress snapshot at the window's last epoch.
    target_name (str | None): The satellite's name.
    observer_name (str | None): The site's name.)")
      .init({"target_id", "observer_id", "start", "end", arg("target_name", none), arg("observer_name", none)},
            [](std::string target_id, std::string observer_id, const HorizonState& start, const HorizonState& end,
               std::optional<std::string> target_name, std::optional<std::string> observer_name) {
              // The fields are filled by position, with each name right after its id, which is not
              // the Python order. Both ids are strings, so exchanging them would compile and
              // silently turn target into observer. The strings are owned by the call and moved;
              // the two snapshots are copied.
              return HorizonAccess{std::move(target_id),
                                   std::move(target_name),
                                   std::move(observer_id),
                                   std::move(observer_name),
                                   start,
                                   end};
            })
      .readonly_field<&HorizonAccess::target_id>("target_id", "str: The satellite's id.")
      .readonly_field<&HorizonAccess::target_name>("target_name", "str | None: The satellite's name.")
      .readonly_field<&HorizonAccess::observer_id>("observer_id", "str: The site's id.")
      .readonly_field<&HorizonAccess::observer_name>("observer_name", "str | None: The site's name.")
      .readonly_field<&HorizonAccess::start>("start", "HorizonState: A copy of the ingress snapshot.")
      .readonly_field<&HorizonAccess::end>("end", "HorizonState: A copy of the egress snapshot.");
}

namespace nv::py {
namespace {

// Builds one column by applying value to each access, for data that lies behind a method call and
// so cannot be named by a member pointer. The lambdas passed in must return by value, as a vector
// cannot hold references.
template <class F>
auto column(const HorizonAccessReport& report, F&& value) {
  // The call to front sits inside decltype and is never executed, so an empty report is fine here:
  // it only supplies the element type, and the result is an empty vector.
  std::vector<decltype(value(report.accesses.front()))> out;
  out.reserve(report.accesses.size());
  for (const auto& access : report.accesses) out.push_back(value(access));
  return out;
}

}  // namespace
}  // namespace nv::py

// Two kinds of columns are bound: the ids come straight from a member of each access, while epochs
// and angles go through the column helper above. Both follow the order of accesses, so the entries
// at one index describe the same window.
NV_PY_CLASS(nv::HorizonAccessReport, "HorizonAccessReport", "events") {
  return Class<HorizonAccessReport>(R"(The horizon-access windows of a search, with the request that found them.

A report made with the constructor holds no access; only the ``get_horizon_access_report``
methods fill one.

Args:
    start (ModifiedJulianDate): Start of the search range.
    end (ModifiedJulianDate): End of the search range.
    min_elevation (float): Elevation threshold [rad].
    min_duration (TimeSpan): Shortest admitted window.)")
      .init({"start", "end", "min_elevation", "min_duration"},
            [](ModifiedJulianDate start, ModifiedJulianDate end, double min_elevation, TimeSpan min_duration) {
              // The list of accesses is the first field here, so the empty braces lead.
              // min_elevation and min_duration are stored in the fields that Python reads back as
              // elevation_threshold and duration_threshold.
              return HorizonAccessReport{{}, start, end, min_elevation, min_duration};
            })
      .len([](const HorizonAccessReport& r) { return r.accesses.size(); })
      .readonly_field<&HorizonAccessReport::accesses>("accesses", "list[HorizonAccess]: Copies of the windows.")
      .readonly_field<&HorizonAccessReport::start>("start", "ModifiedJulianDate: Start of the search range.")
      .readonly_field<&HorizonAccessReport::end>("end", "ModifiedJulianDate: End of the search range.")
      .readonly_field<&HorizonAccessReport::elevation_threshold>("elevation_threshold",
                                                                 "float: A window needs elevation >= this value [rad].")
      .readonly_field<&HorizonAccessReport::duration_threshold>("duration_threshold",
                                                                "TimeSpan: A window needs a duration >= this.")
      .column<&HorizonAccessReport::accesses, &HorizonAccess::target_id>("target_ids",
                                                                         "list[str]: The target id of each access.")
      .column<&HorizonAccessReport::accesses, &HorizonAccess::observer_id>("observer_ids",
                                                                           "list[str]: The observer id of each access.")
      .getter(
          "start_epochs",
          [](const HorizonAccessReport& r) {
            // Subtracting an entry of this column from the one at the same index in end_epochs
            // gives the length of that window.
            return column(r, [](const HorizonAccess& a) { return a.start.epoch(); });
          },
          "list[ModifiedJulianDate]: The ingress epoch of each access.")
      .getter(
          "end_epochs",
          [](const HorizonAccessReport& r) { return column(r, [](const HorizonAccess& a) { return a.end.epoch(); }); },
          "list[ModifiedJulianDate]: The egress epoch of each access.")
      .getter(
          "start_azimuths",
          [](const HorizonAccessReport& r) {
            return column(r, [](const HorizonAccess& a) { return a.start.elements().azimuth; });
          },
          "list[float]: The ingress azimuth of each access [rad].")
      .getter(
          "start_elevations",
          [](const HorizonAccessReport& r) {
            return column(r, [](const HorizonAccess& a) { return a.start.elements().elevation; });
          },
          "list[float]: The ingress elevation of each access [rad].")
      .getter(
          "end_azimuths",
          [](const HorizonAccessReport& r) {
            return column(r, [](const HorizonAccess& a) { return a.end.elements().azimuth; });
          },
          "list[float]: The egress azimuth of each access [rad].")
      .getter(
          "end_elevations",
          [](const HorizonAccessReport& r) {
            // This need not lie near the threshold: a window still open when the search range ends
            // is closed there, with the satellite possibly high in the sky.
            return column(r, [](const HorizonAccess& a) { return a.end.elements().elevation; });
          },
          "list[float]: The egress elevation of each access [rad].");
}

namespace nv::py {

namespace {

// Both special cases follow from the comparisons. No elevation is greater than or equal to a NaN,
// so no window opens, and any duration is at least as long as a negative span, so none is dropped.
constexpr const char* RANGE_ARGS = R"(
    start (ModifiedJulianDate): Start of the search range.
    end (ModifiedJulianDate): End of the search range.
    min_elevation (float): Elevation threshold [rad]; a NaN admits nothing.
    min_duration (TimeSpan): Shortest admitted window; a negative span admits every window.)";

}  // namespace

Class<GeodeticPosition>& add_geodetic_horizon_access_members(Class<GeodeticPosition>& c) {
  // By the scheme described here, a range of 150 s is sampled at 0, 60, 120 and 150 s. Twenty
  // halvings shrink a 60 s bracket to 60 / 1,048,576 s, about 57 microseconds, which bounds the
  // timing of a crossing.
  static const std::string doc = std::string(R"(The windows during which a satellite is above this site.

The elevation is sampled every 60 s from start to end (end itself the last sample) and each
crossing of the threshold is timed by twenty halvings of its bracket; where the elevation rate
turns between two samples on one side, its extremum is searched, so passes and dips shorter
than a minute are found too. A window open at the end closes there. A satellite that decays
within the range keeps its passes before the decay, which is logged as a warning. Only the
elevation is tested. Runs without the interpreter lock.

Args:
    satellite (Satellite): The target; it is not changed.)") +
                                 RANGE_ARGS + R"(

Returns:
    HorizonAccessReport: The windows in time order.

Raises:
    ValueError: when end precedes start, or a propagation or frame conversion fails.
    KeyboardInterrupt: on Ctrl-C.)";
  // The satellite is taken by value, so the search works on an object that belongs to this call,
  // while the site is the bound object itself.
  return c.method(
      "get_horizon_access_report", {"satellite", "start", "end", "min_elevation", "min_duration"},
      [](const GeodeticPosition& site, Satellite satellite, ModifiedJulianDate start, ModifiedJulianDate end,
         double min_elevation, TimeSpan min_duration) {
        return site_horizon_access_report(site, satellite, start, end, min_elevation, min_duration);
      },
      doc.c_str(), interruptible_call);
}

// Keeps the sites in the order given and stops with an error if a scan fails, so a report that
// comes back covers every site. An empty site list yields None and not an empty report, which
// callers must check before taking its length.
Class<Satellite>& add_satellite_horizon_access_members(Class<Satellite>& c) {
  static const std::string doc = std::string(R"(The windows during which this satellite is above each of the sites.

Each site is scanned as ``GeodeticPosition.get_horizon_access_report`` does, the sites in
parallel on one shared sample grid. Runs without the interpreter lock.

Args:
    observers (list[GeodeticPosition]): The sites, at most 100,000.)") +
                                 RANGE_ARGS + R"(

Returns:
    HorizonAccessReport | None: None for no sites; otherwise the windows grouped by site in the
        given order, each site's in time order.

Raises:
    ValueError: when end precedes start, or a scan fails (the first failing site in order).
    KeyboardInterrupt: on Ctrl-C.)";
  // The observer limit is attached to the argument, so it is stated in one place for the binding
  // and shared with the constellation method through the same constant.
  return c.method(
      "get_horizon_access_report",
      {bounded("observers", MAX_HORIZON_OBSERVERS), "start", "end", "min_elevation", "min_duration"},
      [](const Satellite& satellite, std::vector<GeodeticPosition> observers, ModifiedJulianDate start,
         ModifiedJulianDate end, double min_elevation, TimeSpan min_duration) {
        return satellite_horizon_access_report(satellite, observers, start, end, min_elevation, min_duration);
      },
      doc.c_str(), interruptible_call);
}

// Differs from the satellite method in two ways. A failing member is logged and left out, so a
// satellite missing from the report may have failed and not merely stayed below the threshold. The
// windows are also sorted by id: sites passed as B, A come back as A, B within each target.
Class<Constellation>& add_constellation_horizon_access_members(Class<Constellation>& c) {
  static const std::string doc = std::string(R"(The windows during which each member is above each of the sites.

Members are scanned in parallel, each over every site as ``Satellite.get_horizon_access_report``
does. A member whose scan fails is left out and logged. Runs without the interpreter lock.

Args:
    observers (list[GeodeticPosition]): The sites, at most 100,000.)") +
                                 RANGE_ARGS + R"(

Returns:
    HorizonAccessReport: The windows sorted by target id, observer id and ingress epoch.

Raises:
    ValueError: when end precedes start or the sites' sample states cannot be built.
    KeyboardInterrupt: on Ctrl-C.)";
  // No None case is documented here, in contrast to the satellite method: the result is a report
  // in any event.
  return c.method(
      "get_horizon_access_report",
      {bounded("observers", MAX_HORIZON_OBSERVERS), "start", "end", "min_elevation", "min_duration"},
      [](const Constellation& constellation, std::vector<GeodeticPosition> observers, ModifiedJulianDate start,
         ModifiedJulianDate end, double min_elevation, TimeSpan min_duration) {
        return constellation_horizon_access_report(constellation, observers, start, end, min_elevation, min_duration);
      },
      doc.c_str(), interruptible_call);
}

}  // namespace nv::py
