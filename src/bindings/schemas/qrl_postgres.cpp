// `qrl_postgres_df_to_observations` and `qrl_postgres_elset_df_to_constellation`: the rows of the
// QRL PostgreSQL queries, handed over as data frames.
#include <utility>

#include "bindings/core/callable.hpp"
#include "bindings/core/convert.hpp"
#include "bindings/core/interruptible.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/estimation/classes.hpp"
#include "bindings/schemas/data_frame.hpp"
#include "bindings/schemas/functions.hpp"
#include "bindings/time/classes.hpp"
#include "ingestion/qrl_postgres.hpp"

// Makes the Python class of Constellation known here, for `into_python` below to wrap the result
// in.
NV_PY_DECLARE_CLASS(nv::Constellation)

namespace nv::py {
namespace {

// Copies the frame into an owned table while the interpreter lock is held, then converts rows from
// that table alone. Gives a new Python object, or null with a Python exception set.
PyObject* df_to_observations(PyObject* dataframe) {
  // The column list limits what is read, so other columns of the frame are left alone. The string
  // is the argument name a TypeError will carry.
  auto table = read_data_frame(dataframe, "dataframe", std::vector<std::string_view>(QRL_OBSERVATION_COLUMNS));
  if (!table) return nullptr;
  // The table is captured by reference and lives in this function, so it outlasts the row work.
  auto observations = interruptible([&] { return qrl_postgres_observations(*table); });
  // This outer layer is empty when the call was interrupted; the exception is already set and must
  // not be replaced.
  if (!observations) return nullptr;
  // The inner layer holds the conversion's own failure, still a C++ error, which becomes a
  // ValueError only here.
  if (!*observations) return raise(PyExc_ValueError, observations->error().message());
  // The first dereference opens the outer layer and the second the row result; both were checked
  // above.
  return to_python(std::move(**observations));
}

// Follows the same path as `df_to_observations`, with the window and options gathered into one
// request for the native builder.
PyObject* elset_df_to_constellation(PyObject* dataframe, ModifiedJulianDate start, ModifiedJulianDate end,
                                    TimeSpan step, bool purge_on_fail, std::optional<ReferenceFrame> frame) {
  auto table = read_data_frame(dataframe, "dataframe", std::vector<std::string_view>(QRL_ELSET_COLUMNS));
  if (!table) return nullptr;
  // A frame of None turns into TEME here, so the builder receives a definite frame. Start and end
  // have the same type, so swapping them would compile.
  const QrlElsetRequest request{start, end, step, purge_on_fail, frame.value_or(ReferenceFrame::TEME)};
  auto constellation = interruptible([&] { return qrl_postgres_constellation(*table, request); });
  if (!constellation) return nullptr;
  // With `purge_on_fail`, identifiers that fail to parse or build are dropped, yet a missing
  // column or an oversized window still ends here.
  if (!*constellation) return raise(PyExc_ValueError, constellation->error().message());
  // One bound object is wrapped here, whereas the observations go through `to_python` and become a
  // list.
  return into_python<Constellation>(std::move(**constellation));
}

}  // namespace

// The function is a template argument, so its C++ signature decides how the single argument is
// converted; a PyObject* lets any object reach `read_data_frame`, which does the interface check.
PyMethodDef* qrl_postgres_df_to_observations_def() {
  return function<&df_to_observations>("qrl_postgres_df_to_observations", {"dataframe"},
                                       R"(Observations from the rows of a QRL PostgreSQL observation table.

Each row becomes one TEME observation, in row order. Columns are found by exact name:
``id``, ``epoch``, ``sensor_id``, ``sensor_latitude``, ``sensor_longitude`` [rad] and
``sensor_altitude`` [km] are required; ``right_ascension``, ``declination`` [rad], ``range``
[km], ``visual_magnitude``, ``radar_cross_section``, ``provider_id`` (the expected satellite)
and ``qrl_id`` (the observed satellite) are optional. Datetime epochs are taken as UTC
whatever their zone; text epochs may end in "Z", "+00:00", "+0000" or "+00". A sensor has the
default angular noise when the row has an angle and the default range noise when it has a
range. Decimal columns read as their nearest double, UUID columns as their canonical text.
A sensor coordinate, angle or range that is not finite, a declination or sensor latitude
beyond -π/2 to π/2, a negative range or a sensor altitude outside -12 to 1500000 km fails its
row, naming the column and the row's id. A 32-bit float column holds a pole as the float
nearest to it, ±1.5707963705062866, and a decimal column of two or more places as π/2 rounded
to its places (±1.570796327 at nine), which are taken as stored.
Rows are converted in parallel with the interpreter lock released.

Args:
    dataframe (object): A data frame offering ``get_columns`` (each column exporting the Arrow
        C stream interface) or ``__arrow_c_stream__``.

Returns:
    list[Observation]: One observation per row.

Raises:
    TypeError: when ``dataframe`` offers neither interface.
    ValueError: when a required column is missing ("missing required QRL PostgreSQL column
        {}"), a column cannot be read ("failed to read column {}: {}") or a row fails ("failed
        to parse QRL PostgreSQL row {}: {}", "failed to build QRL PostgreSQL row {}: {}");
        nothing is returned.)");
}

PyMethodDef* qrl_postgres_elset_df_to_constellation_def() {
  // The six names pair with the parameters of `elset_df_to_constellation` by position, so reorder
  // both together. The last two can be left out: `purge_on_fail` is then false and the frame is
  // None.
  return function<&elset_df_to_constellation>(
      "qrl_postgres_elset_df_to_constellation",
      {"dataframe", "start", "end", "step", arg("purge_on_fail", false), arg("reference_frame", none)},
      R"(Constellation from the rows of a QRL PostgreSQL element-set table.

Rows are grouped by ``qrl_id``; each group's element sets (``elset_line_1``,
``elset_line_2``) become one satellite keyed and identified by that id, named by the optional
``name`` of the group's first row, with its ephemeris cached over [start, end] at the step in
the frame (sets within 1 ms of each other reduce to the later one). The constellation comes
back with that cache window declared. Satellites are built in parallel with the interpreter
lock released.

Args:
    dataframe (object): A data frame offering ``get_columns`` or ``__arrow_c_stream__``.
    start (ModifiedJulianDate): First epoch of the cached window.
    end (ModifiedJulianDate): Last epoch of the cached window.
    step (TimeSpan): Grid step.
    purge_on_fail (bool): Drop the identifiers whose element sets do not parse or whose
        satellite cannot be built, instead of failing.
    reference_frame (ReferenceFrame | None): Frame of the cached arcs; None means TEME.

Returns:
    Constellation: The satellites that were built.

Raises:
    TypeError: when an argument has the wrong type.
    ValueError: when a required column is missing, a cell is null ("{} must not be null"), an
        element set does not parse or a satellite cannot be built (unless ``purge_on_fail``),
        or the window holds more states than one request may cache.)");
}

}  // namespace nv::py
