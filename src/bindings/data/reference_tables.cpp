// The reference-table classes of `norvane.data`: the NorVaneData registry, its three stateless
// accessors and the records their `at` methods return.
#include "bindings/core/class.hpp"
#include "bindings/time/classes.hpp"
#include "core/format.hpp"
#include "eop/finals.hpp"
#include "eop/space_weather.hpp"

namespace nv::py {
namespace {

// Stateless handles: every lookup goes to the process-wide table.
struct Finals1980Accessor {};
// Kept as a type of its own, though as empty as Finals1980Accessor, because each NV_PY_CLASS block
// below binds one Python class to one C++ type.
struct Finals2000Accessor {};
struct SpaceWeatherAccessor {};
// The registry class itself holds nothing; its class attributes are the accessors.
struct NorVaneDataRegistry {};

using eop::Finals1980Fields;
using eop::Finals2000Fields;
using eop::SpaceWeatherFields;

// The epoch as a floating UTC MJD, the argument of the daily tables' lookups.
std::expected<double, ReferenceDataError> utc_mjd(const ModifiedJulianDate& epoch) {
  // The epoch may be in any time system, so it is converted before its day number is read. Reading
  // a TAI epoch directly would move the lookup by the whole TAI-UTC offset, which is tens of
  // seconds.
  auto utc = epoch.to_system(TimeSystem::UTC);
  // The conversion error is moved out unchanged, so the caller can pass it on as the reason the
  // lookup failed.
  if (!utc) return std::unexpected(std::move(utc.error()));
  // Near MJD 60000 neighbouring doubles lie 2^-37 day apart, about 0.63 microseconds, which is the
  // time resolution the space-weather lookup gets.
  return utc->as_mjd();
}

// The epoch's UTC day and nanoseconds, the argument of the finals lookups (a floating MJD would
// take the last few hundred nanoseconds of a day for the next midnight).
std::expected<eop::UtcDay, ReferenceDataError> utc_day(const ModifiedJulianDate& epoch) {
  // The same conversion as in utc_mjd, but the result is kept in two parts instead of being folded
  // into one double.
  auto utc = epoch.to_system(TimeSystem::UTC);
  if (!utc) return std::unexpected(std::move(utc.error()));
  // Day and nanoseconds stay separate, so 100 ns before midnight is still 86399999999900 ns of its
  // own day. Folding the two into one MJD here would undo that and could select the following
  // day's rows.
  return eop::UtcDay{utc->days(), utc->nanoseconds()};
}

// UT1 - UTC in seconds from the stored nanoseconds. Dividing (rather than multiplying by 1e-9,
// which is not exact in binary) gives back the file's seconds exactly, as the row was read with
// seconds x 1e9.
template <class Fields>
double ut1_utc_seconds(const Fields& f) {
  // The literal 1e9 is a double, so this is a floating division even for an integer count:
  // 123456700 ns gives 0.1234567 s, not 0.
  return f.ut1_utc_ns / 1e9;
}

// Builds the repr of both Earth-orientation records from the fields they have in common; the
// nutation corrections or pole offsets are left to their properties. Seven decimals of a second
// resolve 0.1 microseconds. Six decimals of a radian are steps of about 0.2 arcsec, so the printed
// polar motion is coarser than the property's value.
template <class Fields>
std::string eop_repr(const char* name, const Fields& f) {
  // Wrapping the name in std::string makes the first + a string concatenation; a char pointer and
  // a literal cannot be added.
  return std::string(name) + "(ut1_utc=" + format_fixed(ut1_utc_seconds(f), 7) +
         " s, polar_x=" + format_fixed(f.polar_x, 6) + " rad, polar_y=" + format_fixed(f.polar_y, 6) + " rad)";
}

// A class docstring of an Earth-orientation record: the summary, then the attributes of the
// properties below followed by the record's own.
std::string eop_fields_doc(const char* summary, const char* own_attributes) {
  std::string doc(summary);
  // The literal opens with two line breaks, which put a blank line between the summary and the
  // attribute list. Keep these entries in step with common_eop_properties, which registers the
  // properties they describe.
  doc += R"(

Attributes:
    ut1_utc (float): UT1−UTC offset [s].
    ut1_utc_error (float): Formal uncertainty of `ut1_utc` [s].
    polar_x (float): Polar motion x [rad].
    polar_x_error (float): Formal uncertainty of `polar_x` [arcsec].
    polar_y (float): Polar motion y [rad].
    polar_y_error (float): Formal uncertainty of `polar_y` [arcsec].
)";
  // The shared list ends in a line break, so the record's own attributes start on a fresh line.
  // They must bring their own four-space indent, as both callers' literals do.
  doc += own_attributes;
  return doc;
}

// The properties both Earth-orientation records share, in their order.
template <class Fields>
Class<Fields>& common_eop_properties(Class<Fields>& c) {
  // Returns the reference it was given, so a caller can go on chaining its own getters. UT1-UTC
  // needs a function because it is stored in nanoseconds; the other properties read their members
  // directly. The polar errors are in arcseconds while the angles are in radians: an error of
  // 0.0001 arcsec is about 4.8e-10 rad. The word template is required because the type of c
  // depends on Fields.
  return c
      .getter(
          "ut1_utc", [](const Fields& f) { return ut1_utc_seconds(f); },
          "UT1−UTC offset [s].\n\nReturns:\n    float: UT1 minus UTC [s].")
      .template getter<&Fields::ut1_utc_error>(
          "ut1_utc_error", "Formal uncertainty of `ut1_utc` [s].\n\nReturns:\n    float: One-sigma uncertainty [s].")
      .template getter<&Fields::polar_x>(
          "polar_x", "Polar motion x of the pole [rad].\n\nReturns:\n    float: x-coordinate of the CIP [rad].")
      .template getter<&Fields::polar_x_error_arcsec>(
          "polar_x_error",
          "Formal uncertainty of `polar_x` [arcsec].\n\nReturns:\n    float: One-sigma uncertainty [arcsec].")
      .template getter<&Fields::polar_y>(
          "polar_y", "Polar motion y of the pole [rad].\n\nReturns:\n    float: y-coordinate of the CIP [rad].")
      .template getter<&Fields::polar_y_error_arcsec>(
          "polar_y_error",
          "Formal uncertainty of `polar_y` [arcsec].\n\nReturns:\n    float: One-sigma uncertainty [arcsec].");
}

// The docstring text both finals accessors share. The {} under Returns marks where finals_at_doc
// puts the record's class name, so it has to stay in the text and come before any other pair of
// braces.
constexpr const char* FINALS_AT_DOC = R"(Earth-orientation parameters at an epoch [UT1−UTC in s, angles in rad].

The epoch is converted to UTC, then the daily table is interpolated with a 4-point barycentric
(cubic Lagrange) stencil over the rows of days d-1, d, d+1 and d+2 around the epoch's day d;
at a whole UTC day the stored row is returned exactly, formal errors included. The table file
is read from the data directory on first use.

Args:
    epoch (ModifiedJulianDate): The instant, in any time system.

Returns:
    {}: The interpolated record.

Raises:
    ValueError: When the epoch cannot be converted to UTC, the table file is missing or
    malformed, or the epoch lies outside the table (the stencil needs a day on each side).)";

// Makes one accessor's copy of the shared docstring; for "Finals2000Fields" the Returns entry
// reads "Finals2000Fields: The interpolated record."
std::string finals_at_doc(const char* record) {
  std::string doc = FINALS_AT_DOC;
  // Replaces the first {} only, two characters long. Without a placeholder find would give npos
  // and replace would throw std::out_of_range while the class is being set up.
  doc.replace(doc.find("{}"), 2, record);
  return doc;
}

// An Earth-orientation accessor: `at` interpolates its finals table (read on first use) at the
// epoch's UTC MJD, formal errors included.
template <class Accessor, class Fields, auto Load, auto Interpolate>
Class<Accessor> finals_accessor(const char* fields_name, const char* doc, const char* repr) {
  // Static, so the pointer passed below as at_doc.c_str() stays valid after this function returns.
  // Each instantiation has its own string, so the two accessors do not share a text. It is built
  // on the first call, and a different fields_name in a later call of the same instantiation would
  // have no effect.
  static const std::string at_doc = finals_at_doc(fields_name);
  // The repr lambda captures the pointer and not the characters, so the repr argument must outlive
  // the class; both callers pass string literals. The accessor argument goes unused in both
  // lambdas, as it has no state to read.
  return Class<Accessor>(doc)
      .method(
          "at", {"epoch"},
          [](const Accessor&, const ModifiedJulianDate& epoch) -> std::expected<Fields, ReferenceDataError> {
            // Conversion comes before Load, so an epoch that has no UTC form is reported without
            // asking for the table.
            auto day = utc_day(epoch);
            if (!day) return std::unexpected(std::move(day.error()));
            // Load and Interpolate are template arguments, fixed at compile time, so the lambda
            // needs no capture to reach them. A failed load returns its error here, before
            // anything is dereferenced.
            auto table = Load();
            if (!table) return std::unexpected(std::move(table.error()));
            // The first star opens the expected and the second follows the handle inside it to the
            // table. Both are valid only after the check above.
            return Interpolate(**table, *day, true);
          },
          at_doc.c_str())
      .repr([repr](const Accessor&) { return std::string(repr); });
}

}  // namespace
}  // namespace nv::py

// Registers the record returned by Finals1980.at; no init is given here. Corrections are in
// radians but their formal errors in milliarcseconds, so comparing the two needs the factor 1 mas
// = 4.848e-9 rad.
NV_PY_CLASS(nv::eop::Finals1980Fields, "Finals1980Fields", "data") {
  // The class builder is a named variable because common_eop_properties takes a non-const
  // reference, which a temporary could not bind to.
  Class<Finals1980Fields> c(eop_fields_doc("IERS Earth-orientation parameters of the IAU 1980 solution at one instant.",
                                           R"(    delta_psi (float): Nutation correction in longitude [rad].
    delta_psi_error (float): Formal uncertainty of `delta_psi` [mas].
    delta_epsilon (float): Nutation correction in obliquity [rad].
    delta_epsilon_error (float): Formal uncertainty of `delta_epsilon` [mas].)")
                                .c_str());
  // The shared properties go in first and the nutation ones after them, the order in which the
  // docstring lists them.
  return common_eop_properties(c)
      .getter<&Finals1980Fields::delta_psi>(
          "delta_psi", "Nutation correction in longitude Δψ [rad].\n\nReturns:\n    float: dPsi [rad].")
      .getter<&Finals1980Fields::delta_psi_error_mas>(
          "delta_psi_error",
          "Formal uncertainty of `delta_psi` [mas].\n\nReturns:\n    float: One-sigma uncertainty [mas].")
      .getter<&Finals1980Fields::delta_epsilon>(
          "delta_epsilon", "Nutation correction in obliquity Δε [rad].\n\nReturns:\n    float: dEps [rad].")
      .getter<&Finals1980Fields::delta_epsilon_error_mas>(
          "delta_epsilon_error",
          "Formal uncertainty of `delta_epsilon` [mas].\n\nReturns:\n    float: One-sigma uncertainty [mas].")
      .repr([](const Finals1980Fields& f) { return eop_repr("Finals1980Fields", f); });
}

// Registers the record returned by Finals2000.at. It differs from the 1980 record in carrying the
// celestial pole offsets dX and dY where that one has corrections in longitude and obliquity; here
// too the values are in radians and their errors in milliarcseconds.
NV_PY_CLASS(nv::eop::Finals2000Fields, "Finals2000Fields", "data") {
  Class<Finals2000Fields> c(
      eop_fields_doc("IERS Earth-orientation parameters of the IAU 2000A solution at one instant.",
                     R"(    dx (float): Celestial pole offset dX [rad].
    dx_error (float): Formal uncertainty of `dx` [mas].
    dy (float): Celestial pole offset dY [rad].
    dy_error (float): Formal uncertainty of `dy` [mas].)")
          .c_str());
  // Adds the pole offsets to the builder that already holds the shared properties, so a change to
  // a shared property reaches both records at once.
  return common_eop_properties(c)
      .getter<&Finals2000Fields::dx>("dx", "Celestial pole offset dX [rad].\n\nReturns:\n    float: dX [rad].")
      .getter<&Finals2000Fields::dx_error_mas>(
          "dx_error", "Formal uncertainty of `dx` [mas].\n\nReturns:\n    float: One-sigma uncertainty [mas].")
      .getter<&Finals2000Fields::dy>("dy", "Celestial pole offset dY [rad].\n\nReturns:\n    float: dY [rad].")
      .getter<&Finals2000Fields::dy_error_mas>(
          "dy_error", "Formal uncertainty of `dy` [mas].\n\nReturns:\n    float: One-sigma uncertainty [mas].")
      .repr([](const Finals2000Fields& f) { return eop_repr("Finals2000Fields", f); });
}

NV_PY_CLASS(nv::eop::SpaceWeatherFields, "SpaceWeatherFields", "data") {
  using F = SpaceWeatherFields;
  // By the bin rules given for ap_for_utc_hour, 13.5 falls in 12-15 UT and selects ap5, while -1
  // wraps to 23 and selects ap8. The docstring, the eight getters and that method must agree on
  // which bin each number means.
  return Class<F>(R"(Daily geomagnetic and solar-activity indices at one instant.

Attributes:
    ap_avg (float): Daily mean Ap geomagnetic index [dimensionless; 0..400].
    ap1 (float): 3-hourly Ap, 00-03 UT [dimensionless].
    ap2 (float): 3-hourly Ap, 03-06 UT [dimensionless].
    ap3 (float): 3-hourly Ap, 06-09 UT [dimensionless].
    ap4 (float): 3-hourly Ap, 09-12 UT [dimensionless].
    ap5 (float): 3-hourly Ap, 12-15 UT [dimensionless].
    ap6 (float): 3-hourly Ap, 15-18 UT [dimensionless].
    ap7 (float): 3-hourly Ap, 18-21 UT [dimensionless].
    ap8 (float): 3-hourly Ap, 21-24 UT [dimensionless].
    f107 (float): Adjusted observed F10.7 solar radio flux [SFU; >= 0].
    f107a (float): 81-day centred average of `f107` [SFU; >= 0].
    kp_sum (float): Sum of the day's eight 3-hourly Kp values [file scale].)")
      .getter<&F::ap_avg>(
          "ap_avg",
          "Daily mean Ap geomagnetic index [dimensionless; 0..400].\n\nReturns:\n    float: Mean Ap of the day "
          "(the mean of the 3-hourly values when the file lacks it, 4 when it has none).")
      .getter<&F::ap1>("ap1",
                       "3-hourly Ap index for 00-03 UT [dimensionless; 0..400].\n\nReturns:\n    float: Ap of the bin.")
      .getter<&F::ap2>("ap2",
                       "3-hourly Ap index for 03-06 UT [dimensionless; 0..400].\n\nReturns:\n    float: Ap of the bin.")
      .getter<&F::ap3>("ap3",
                       "3-hourly Ap index for 06-09 UT [dimensionless; 0..400].\n\nReturns:\n    float: Ap of the bin.")
      .getter<&F::ap4>("ap4",
                       "3-hourly Ap index for 09-12 UT [dimensionless; 0..400].\n\nReturns:\n    float: Ap of the bin.")
      .getter<&F::ap5>("ap5",
                       "3-hourly Ap index for 12-15 UT [dimensionless; 0..400].\n\nReturns:\n    float: Ap of the bin.")
      .getter<&F::ap6>("ap6",
                       "3-hourly Ap index for 15-18 UT [dimensionless; 0..400].\n\nReturns:\n    float: Ap of the bin.")
      .getter<&F::ap7>("ap7",
                       "3-hourly Ap index for 18-21 UT [dimensionless; 0..400].\n\nReturns:\n    float: Ap of the bin.")
      .getter<&F::ap8>("ap8",
                       "3-hourly Ap index for 21-24 UT [dimensionless; 0..400].\n\nReturns:\n    float: Ap of the bin.")
      .getter<&F::f107>("f107",
                        "Adjusted observed F10.7 solar radio flux at 10.7 cm [SFU; ≥ 0].\n\nReturns:\n    float: F10.7 "
                        "(150 when the file lacks it).")
      .getter<&F::f107a>("f107a",
                         "81-day centred average of the adjusted F10.7 [SFU; ≥ 0].\n\nReturns:\n    float: The average "
                         "(falls back to `f107`).")
      .getter<&F::kp_sum>(
          "kp_sum",
          "Sum of the day's eight 3-hourly Kp values [file scale].\n\nReturns:\n    float: The sum (missing "
          "values count as zero).")
      .method<&F::ap_for_utc_hour>("ap_for_utc_hour", {"utc_hour"},
                                   R"(The 3-hourly Ap of the bin containing a UTC hour [dimensionless].

The hour is wrapped into [0, 24) (so -1 is 23 and 25 is 1); bins are 00-03 UT (`ap1`) to
21-24 UT (`ap8`); a not-a-number hour gives `ap1`.

Args:
    utc_hour (float): Hour of the UTC day [h].

Returns:
    float: Ap of that 3-hour bin [dimensionless].)")
      .repr([](const F& f) {
        // Prints three summary values with one decimal, so a flux of 148.26 shows as 148.3 SFU.
        // The eight bins and f107a do not appear, and records that differ only there print alike.
        return "SpaceWeatherFields(f107=" + format_fixed(f.f107, 1) + " SFU, ap_avg=" + format_fixed(f.ap_avg, 1) +
               ", kp_sum=" + format_fixed(f.kp_sum, 1) + ")";
      });
}

// The loader's table is handed straight to the interpolator, so these two arguments must belong to
// the same solution, and the name in "Finals1980Fields" must match the record type given as the
// second argument.
NV_PY_CLASS(nv::py::Finals1980Accessor, "Finals1980", "data") {
  return finals_accessor<Finals1980Accessor, Finals1980Fields, &eop::load_finals_1980, &eop::finals_1980_interpolate>(
      "Finals1980Fields", "Read access to the IERS IAU 1980 Earth-orientation table (finals.1980).",
      "Finals1980(<IERS IAU 1980 EOP table>)");
}

// Same behaviour as Finals1980 through the same template; only the table, the record type and the
// texts change.
NV_PY_CLASS(nv::py::Finals2000Accessor, "Finals2000", "data") {
  return finals_accessor<Finals2000Accessor, Finals2000Fields, &eop::load_finals_2000, &eop::finals_2000_interpolate>(
      "Finals2000Fields", "Read access to the IERS IAU 2000A Earth-orientation table (finals.2000).",
      "Finals2000(<IERS IAU 2000A EOP table>)");
}

// Written out instead of using finals_accessor because this lookup takes one floating MJD and has
// no separate load step in the binding.
NV_PY_CLASS(nv::py::SpaceWeatherAccessor, "SpaceWeather", "data") {
  return Class<SpaceWeatherAccessor>("Read access to the Celestrak space-weather table (space-weather.csv).")
      .method(
          "at", {"epoch"},
          [](const SpaceWeatherAccessor&,
             const ModifiedJulianDate& epoch) -> std::expected<SpaceWeatherFields, ReferenceDataError> {
            auto mjd = utc_mjd(epoch);
            if (!mjd) return std::unexpected(std::move(mjd.error()));
            // Result and error are both returned as they come. For rows one day apart, an epoch at
            // 12:00 UTC lies halfway between them: values of 140 and 150 would give 145.
            return eop::space_weather_at(*mjd);
          },
          R"(Space-weather indices at an epoch [Ap dimensionless, F10.7 in SFU].

The epoch is converted to UTC; the row of its day (or the nearest earlier row up to 7 days
back) is interpolated linearly toward the next row when that row is at most 7 days after it.
The table file is read from the data directory on first use.

Args:
    epoch (ModifiedJulianDate): The instant, in any time system.

Returns:
    SpaceWeatherFields: The interpolated indices.

Raises:
    ValueError: When the epoch cannot be converted to UTC, the table file is missing or has no
    readable row, or the epoch lies outside the table or across a gap wider than 7 days.)")
      .repr([](const SpaceWeatherAccessor&) { return std::string("SpaceWeather(<Celestrak space-weather table>)"); });
}

NV_PY_CLASS(nv::py::NorVaneDataRegistry, "NorVaneData", "data") {
  // The accessors are class attributes, so NorVaneData.finals1980.at(epoch) works without creating
  // an instance. Each lambda only makes an empty handle; no table is loaded here, and the finals
  // files are first asked for inside at. As handles carry no state, any two of the same type are
  // interchangeable.
  return Class<NorVaneDataRegistry>(R"(Entry point to the process-wide reference tables.

Attributes:
    finals1980 (Finals1980): The IERS IAU 1980 Earth-orientation table.
    finals2000 (Finals2000): The IERS IAU 2000A Earth-orientation table.
    space_weather (SpaceWeather): The Celestrak space-weather table.)")
      .class_attribute("finals1980", [] { return Finals1980Accessor{}; })
      .class_attribute("finals2000", [] { return Finals2000Accessor{}; })
      .class_attribute("space_weather", [] { return SpaceWeatherAccessor{}; })
      .repr([](const NorVaneDataRegistry&) { return std::string("NorVaneData"); });
}
