// The sensor audits of `norvane.schemas`: `audit_velda_doa`, `audit_velda_radar`,
// `audit_velda_optical` (one observation family each) and `audit_velda_sensors` (a whole fleet),
// with the reading of the callers' expected limits and the audit dictionaries they return.
#include <fmt/format.h>

#include <utility>

#include "bindings/core/args.hpp"
#include "bindings/core/callable.hpp"
#include "bindings/core/convert.hpp"
#include "bindings/core/interruptible.hpp"
#include "bindings/schemas/functions.hpp"
#include "bindings/schemas/velda_records.hpp"
#include "bindings/time/classes.hpp"
#include "ingestion/audit_statistics.hpp"
#include "ingestion/qrl_postgres.hpp"
#include "ingestion/velda_audit.hpp"
#include "log/log.hpp"

namespace nv::py {
namespace {

// `"text"` with quotes, backslashes and control characters escaped, as the limit errors quote keys.
std::string quoted_key(std::string_view text) {
  // The quotes are added outside the loop, so an empty key still shows up in an error message, as
  // `""`.
  std::string out = "\"";
  for (const char c : text) {
    // Without the extra backslash a quote inside the key would look like its end: `a"b` becomes
    // `"a\"b"`.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// Meant for use while another error's message is being built, so it must not fail itself: a failed
// or empty lookup gives a placeholder. It clears whatever Python error is pending, so a caller
// must not have one it still wants to keep.
std::string type_name_or_unknown(PyObject* object) {
  std::string name = type_qualname(object);
  if (PyErr_Occurred()) PyErr_Clear();
  return name.empty() ? "<unknown>" : name;
}

// Case counts, and a key that is nothing but the suffix matches too.
bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

// Reads one limits entry; a previous audit's block passes through, as every key but the
// `<field>_bias` / `<field>_noise` numbers (and None values) is ignored.
bool read_limits_entry(PyObject* item, Py_ssize_t position, ExpectedLimits& limits) {
  // A false return tells the caller that the Python error is already set, so the caller only
  // passes the failure on. `position` is the zero-based list index shown in the messages.
  if (!PyDict_Check(item)) {
    raise(PyExc_TypeError,
          fmt::format("expected_limits[{}] must be a dict with a `sensor_id` and optional `<field>_bias` / "
                      "`<field>_noise` keys",
                      position));
    return false;
  }
  PyObject* sensor_id_object = PyDict_GetItemString(item, "sensor_id");  // borrowed
  // Null means the key is absent. A `sensor_id` that is present but None gets past this test and
  // fails the string test below, so it gives a TypeError and not a KeyError.
  if (sensor_id_object == nullptr) {
    raise(PyExc_KeyError, fmt::format("expected_limits[{}] is missing required `sensor_id` field", position));
    return false;
  }
  std::string sensor_id;
  // The id is copied into a C++ string before the other values are read, since the borrowed
  // pointer might not survive Python code run by those reads. An error left by a failed load is
  // cleared so that the TypeError naming the entry takes its place.
  if (!PyUnicode_Check(sensor_id_object) || !load_string(sensor_id_object, sensor_id)) {
    if (PyErr_Occurred()) PyErr_Clear();
    raise(PyExc_TypeError, fmt::format("expected_limits[{}][\"sensor_id\"] must be a string", position));
    return false;
  }
  // A snapshot of the items: reading a value may run Python code that changes the dict.
  Ref items(PyDict_Items(item));
  // The snapshot also owns its key and value tuples, which keeps the borrowed pointers in the loop
  // valid. Null means the call failed and Python has set the error.
  if (!items) return false;
  // Filled apart from `limits` and stored only at the end, so an entry that fails halfway leaves
  // no partial limits behind.
  std::unordered_map<std::string, double> entry;
  const Py_ssize_t count = PyList_Size(items.get());
  for (Py_ssize_t k = 0; k < count; ++k) {
    PyObject* pair = PyList_GetItem(items.get(), k);  // borrowed
    PyObject* key_object = PyTuple_GetItem(pair, 0);
    PyObject* value = PyTuple_GetItem(pair, 1);
    std::string key;
    // Loading comes before the suffix test, so a key that cannot be loaded fails the whole entry,
    // whatever its value is.
    if (!load_string(key_object, key)) return false;
    // Must come before the conversion: in a previous audit's block, `range_bias: 0.2` is kept,
    // while `range_status: "nominal"` is skipped and never reaches the number check, where it
    // would raise. None under a limit key means no limit.
    if (!(ends_with(key, "_bias") || ends_with(key, "_noise")) || value == Py_None) continue;
    // Accepts ints and objects with `__float__` as well as floats, which is how Python code can
    // run here.
    const double number = PyFloat_AsDouble(value);
    // -1.0 is both the failure marker and a legal limit, so the pending error decides: a real -1.0
    // has none and is stored.
    if (number == -1.0 && PyErr_Occurred()) {
      // The conversion's own error goes first, because the message below calls into Python again
      // to name the type.
      PyErr_Clear();
      raise(PyExc_TypeError, fmt::format("expected_limits[{}][{}] must be a real number, got {}", position,
                                         quoted_key(key), type_name_or_unknown(value)));
      return false;
    }
    entry.insert_or_assign(std::move(key), number);
  }
  // Replaces a sensor's earlier entry whole and merges nothing: if the first entry gives
  // `range_bias` and a later one only `time_noise`, just `time_noise` remains. An entry without
  // usable limits still puts its sensor id in the map.
  limits.insert_or_assign(std::move(sensor_id), std::move(entry));
  return true;
}

// None or a list (checked by the caller). The last entry of a sensor wins.
Read<ExpectedLimits> read_expected_limits(PyObject* expected_limits) {
  ExpectedLimits limits;
  // Null is an argument left out; like None it gives an empty map, so no sensor has limits.
  if (expected_limits == nullptr || expected_limits == Py_None) return limits;
  // Reading a value can run Python code that drops the caller's last reference, so the list is
  // held for the whole loop.
  Ref held = Ref::borrow(expected_limits);
  // The size is asked for again on each pass, because that same Python code may shorten or extend
  // the list.
  for (Py_ssize_t i = 0; i < PyList_Size(expected_limits); ++i) {
    // Takes a reference of its own, so the entry survives being removed from the list while it is
    // read.
    Ref item = Ref::borrow(PyList_GetItem(expected_limits, i));
    if (!item) return std::unexpected(PythonErrorSet{});
    if (!read_limits_entry(item.get(), i, limits)) return std::unexpected(PythonErrorSet{});
  }
  return limits;
}

// Takes over the new reference in `value` and gives it up on return, since PyDict_SetItemString
// adds its own. A null value, from a failed conversion, gives false, so callers can nest
// `to_python` calls without testing each one. Passing a borrowed reference would release it once
// too often.
bool set_item(PyObject* dict, const std::string& key, PyObject* value) {
  Ref owned(value);
  return owned && PyDict_SetItemString(dict, key.c_str(), owned.get()) == 0;
}

// Consumes the block and returns a new dict, or null with the Python error set. Keys go in one by
// one, so a reader in Python meets them in this order: identity, counts, epochs, fields, status.
PyObject* block_to_dict(AuditStatBlock&& block) {
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  // The `&&` chain stops at the first failure, so no further conversion runs with an error
  // pending. `first_epoch` may be absent and then becomes None, through Py_NewRef because
  // `set_item` gives up one reference.
  bool ok =
      set_item(d, "id", to_python(std::move(block.id))) &&
      set_item(d, "sensor_id", to_python(std::move(block.sensor_id))) &&
      set_item(d, "sensor_type", to_python(std::move(block.sensor_type))) &&
      set_item(d, "audit_type", to_python(std::string(block.trend ? "trend" : "baseline"))) &&
      set_item(d, "uncorrelated_observation_count", to_python(block.uncorrelated_observation_count)) &&
      set_item(d, "correlated_observation_count", to_python(block.correlated_observation_count)) &&
      set_item(d, "observed_satellite_count", to_python(block.observed_satellite_count)) &&
      set_item(d, "first_epoch", block.first_epoch ? to_python(block.first_epoch->to_iso()) : Py_NewRef(Py_None)) &&
      set_item(d, "last_epoch", to_python(block.last_epoch.to_iso()));
  for (const AuditFieldBlock& field : block.fields) {
    if (!ok) break;
    const std::string name(field.name);
    // `degraded` has three states. Empty means the field is not judged and gets no status key;
    // otherwise the contained flag picks the word. A `range` field holding true gives
    // `range_bias`, `range_noise` and `range_status: "degraded"`, while an unjudged `ingest_delay`
    // gives just the first two keys.
    ok = set_item(d, fmt::format("{}_bias", name), to_python(field.bias)) &&
         set_item(d, fmt::format("{}_noise", name), to_python(field.noise)) &&
         (!field.degraded || set_item(d, fmt::format("{}_status", name),
                                      to_python(std::string(*field.degraded ? "degraded" : "nominal"))));
  }
  // Uses the block's own flag; it is not worked out here from the field states.
  ok = ok && set_item(d, "status", to_python(std::string(block.degraded ? "degraded" : "nominal")));
  // On success the reference passes to the caller; on failure `dict` frees the half-filled
  // dictionary.
  return ok ? dict.release() : nullptr;
}

// Puts both groups in one list, the first group in front. The family audits pass one group and
// leave the second empty.
PyObject* blocks_to_list(std::vector<AuditStatBlock>&& first, std::vector<AuditStatBlock>&& second = {}) {
  // PyList_New leaves its slots null, so each must be filled before the list is handed out. `i`
  // runs on across both groups: with 2 and 3 blocks the list has 5 slots, and the second group
  // fills 2 to 4.
  Ref list(PyList_New(static_cast<Py_ssize_t>(first.size() + second.size())));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (auto* blocks : {&first, &second}) {
    for (AuditStatBlock& block : *blocks) {
      PyObject* dict = block_to_dict(std::move(block));
      if (dict == nullptr) return nullptr;
      PyList_SetItem(list.get(), i++, dict);  // steals
    }
  }
  return list.release();
}

// `out` may be used only after a true return. On failure the argument's name is passed on, so that
// the error can be tied to the argument.
bool load_span(PyObject* object, const char* name, TimeSpan& out) {
  if (FromPy<TimeSpan>::load(object, out)) return true;
  wrap_argument_error(name);
  return false;
}

// The argument checks every audit makes, in argument order.
bool check_arguments(PyObject* velda_elsets, PyObject* observations, const char* observations_name,
                     bool observations_list, PyObject* latest_span, PyObject* full_span, PyObject* expected_limits,
                     TimeSpan& latest, TimeSpan& full) {
  // These checks run before any record is read, so a wrong argument type costs no conversion work.
  // The two spans are not compared with each other here; both go on to `build_audit_blocks`.
  if (!require_list_argument(velda_elsets, "velda_elsets")) return false;
  // The family audits take a list of records, the fleet audit a dict of lists; `observations_list`
  // picks the matching check.
  if (observations_list ? !require_list_argument(observations, observations_name)
                        : !require_dict_argument(observations, observations_name))
    return false;
  // The second span is not loaded if the first failed, which leaves the first error in place.
  if (!load_span(latest_span, "latest_span", latest) || !load_span(full_span, "full_span", full)) return false;
  // `read_expected_limits` calls the list functions without a type check of its own, so it depends
  // on this one having passed.
  if (expected_limits != nullptr && expected_limits != Py_None &&
      !require_list_argument(expected_limits, "expected_limits"))
    return false;
  return true;
}

// Clears the two user fields in place and passes the same storage on, so the samples are built
// without them. The vector given to it must not be read afterwards.
std::vector<VeldaElset> without_users(std::vector<VeldaElset>&& elsets) {
  for (VeldaElset& e : elsets) {
    e.user_id.reset();
    e.user_group_id.reset();
  }
  return std::move(elsets);
}

// What sets one family audit apart from another. `function_name` serves both as the Python name
// and in the log lines, `word` only in the log, `sensor_type` goes into the blocks, and `reducer`
// turns a sensor's samples into its fields.
struct Family {
  const char* function_name;
  const char* word;
  const char* sensor_type;
  AuditReducer reducer;
};

// Runs in three stages: Python arguments are turned into C++ values, samples are computed inside
// `interruptible`, and blocks are built and converted back. `Listed` follows from the reader
// passed in, so a family needs only its reader and its `Family` row. A null return means that the
// Python error is set.
template <class Listed>
PyObject* audit_family(const Family& family, Read<std::vector<Listed>> (*read_records)(PyObject*),
                       PyObject* velda_elsets, PyObject* velda_observations, PyObject* latest_span, PyObject* full_span,
                       PyObject* expected_limits) {
  TimeSpan latest;
  TimeSpan full;
  if (!check_arguments(velda_elsets, velda_observations, "velda_observations", true, latest_span, full_span,
                       expected_limits, latest, full))
    return nullptr;
  // Everything Python owns is read here, before the native stage, which works on C++ values alone.
  // With several bad arguments, the first in the order element sets, records, limits decides the
  // error.
  auto elsets = read_velda_elsets(velda_elsets);
  if (!elsets) return nullptr;
  auto records = read_records(velda_observations);
  if (!records) return nullptr;
  auto limits = read_expected_limits(expected_limits);
  if (!limits) return nullptr;
  // Logged ahead of the sampling, because the moves there leave both vectors without their
  // contents.
  NV_INFO(AUDIT_LOG_TARGET, "auditing {} {} observations against {} elsets", records->size(), family.word,
          elsets->size());

  // The moves happen when the lambda runs, so it can run only once, and neither `elsets` nor
  // `records` may be used after it.
  auto samples = interruptible(
      [&] { return velda_audit_samples(without_users(std::move(*elsets)), listed_payloads(std::move(*records))); });
  // An outer failure already has its Python error, so null is enough; an inner one carries only a
  // message and still has to be raised.
  if (!samples) return nullptr;
  if (!*samples) {
    const std::string& message = samples->error().message();
    // Just the log line gets the escaped text; the exception carries the message as it is.
    NV_ERROR(AUDIT_LOG_TARGET, "{} failed: {}", family.function_name, escaped_for_log(message));
    return raise(PyExc_ValueError, message);
  }
  NV_INFO(AUDIT_LOG_TARGET, "{}: collected {} samples", family.function_name, (*samples)->size());
  // The empty braces are the list of sensor ids: a family audit has no `sensors` argument to take
  // them from, unlike the fleet audit.
  auto blocks = build_audit_blocks(**samples, {}, family.sensor_type, latest, full, *limits, family.reducer);
  if (!blocks) return raise(PyExc_ValueError, blocks.error().message());
  return blocks_to_list(std::move(*blocks));
}

// Direction-of-arrival and radar share the sensor type `antenna`, so their blocks differ by the
// fields of their reducers and not by `sensor_type`.
constexpr Family DOA{"audit_velda_doa", "doa", "antenna", &reduce_doa_samples};
constexpr Family RADAR{"audit_velda_radar", "radar", "antenna", &reduce_radar_samples};
constexpr Family OPTICAL{"audit_velda_optical", "optical", "telescope", &reduce_optical_samples};

// A separate function per family, because the binding takes the function as a template argument
// and so needs one address for each. The parameters must keep the order of the names in
// `family_def`.
PyObject* audit_velda_doa(PyObject* velda_elsets, PyObject* velda_observations, PyObject* latest_span,
                          PyObject* full_span, PyObject* expected_limits) {
  return audit_family(DOA, &read_velda_doa_list, velda_elsets, velda_observations, latest_span, full_span,
                      expected_limits);
}

// Its reducer serves this audit alone. The fleet audit uses `reduce_antenna_samples` for antennas,
// so a change to the radar fields has to be made there as well.
PyObject* audit_velda_radar(PyObject* velda_elsets, PyObject* velda_observations, PyObject* latest_span,
                            PyObject* full_span, PyObject* expected_limits) {
  return audit_family(RADAR, &read_velda_radar_list, velda_elsets, velda_observations, latest_span, full_span,
                      expected_limits);
}

// `reduce_optical_samples` is shared with the telescope half of the fleet audit, so a change to it
// shows in both results.
PyObject* audit_velda_optical(PyObject* velda_elsets, PyObject* velda_observations, PyObject* latest_span,
                              PyObject* full_span, PyObject* expected_limits) {
  return audit_family(OPTICAL, &read_velda_optical_list, velda_elsets, velda_observations, latest_span, full_span,
                      expected_limits);
}

// The ids of `sensors[key]`: missing or None gives none; else a list of dicts with a string "id".
Read<std::vector<std::string>> read_sensor_ids(PyObject* sensors, const char* key) {
  std::vector<std::string> ids;
  PyObject* value = PyDict_GetItemString(sensors, key);  // borrowed
  // A caller with only telescopes can leave out `antennas`, and the other way round; the result is
  // an empty list, not an error.
  if (value == nullptr || value == Py_None) return ids;
  if (!PyList_Check(value)) {
    raise_cast_error(value, "PyList");
    return std::unexpected(PythonErrorSet{});
  }
  // Keeps the list alive during the walk, even if the `sensors` dict lets go of it.
  Ref held = Ref::borrow(value);
  // A false from the lambda marks the read as failed, and the ids gathered so far are dropped. Ids
  // are stored in list order, and duplicates are kept.
  const bool read = for_each_dict_item(value, [&](PyObject* d) {
    std::string id;
    if (!dict_required_string(d, "id", id)) return false;
    ids.push_back(std::move(id));
    return true;
  });
  if (!read) return std::unexpected(PythonErrorSet{});
  return ids;
}

// Follows the stages of `audit_family`, but one sampling pass serves two groups. The samples come
// back split into telescope and antenna, and each group goes through `build_audit_blocks` with its
// own ids and reducer.
PyObject* audit_velda_sensors(PyObject* velda_elsets, PyObject* sensors, PyObject* observations, PyObject* latest_span,
                              PyObject* full_span, PyObject* expected_limits) {
  TimeSpan latest;
  TimeSpan full;
  // `velda_elsets` is tested here, ahead of `sensors`, and again in `check_arguments`, which knows
  // nothing of `sensors`. This keeps the errors in argument order.
  if (!require_list_argument(velda_elsets, "velda_elsets") || !require_dict_argument(sensors, "sensors") ||
      !check_arguments(velda_elsets, observations, "observations", false, latest_span, full_span, expected_limits,
                       latest, full))
    return nullptr;
  VeldaFleetAuditInput input;
  auto elsets = read_velda_elsets(velda_elsets);
  if (!elsets) return nullptr;
  auto telescopes = read_sensor_ids(sensors, "telescopes");
  if (!telescopes) return nullptr;
  auto antennas = read_sensor_ids(sensors, "antennas");
  if (!antennas) return nullptr;
  // Limits are read before the observations here, so a bad limit entry is reported ahead of a bad
  // record; `audit_family` reads them the other way round.
  auto limits = read_expected_limits(expected_limits);
  if (!limits) return nullptr;
  auto records = read_velda_envelope(observations);
  if (!records) return nullptr;
  NV_INFO(AUDIT_LOG_TARGET,
          "auditing sensors: {} telescopes / {} antennas; {} optical / {} radar / {} doa observations against {} "
          "elsets",
          telescopes->size(), antennas->size(), records->optical.size(), records->radar.size(), records->doa.size(),
          elsets->size());
  // From here on `input` owns all the data, and the vectors it was filled from must not be used
  // again.
  input.elsets = without_users(std::move(*elsets));
  input.optical = listed_payloads(std::move(records->optical));
  input.radar = listed_payloads(std::move(records->radar));
  input.doa = listed_payloads(std::move(records->doa));

  // `input` is moved into the collector, so this lambda too can run only once.
  auto samples = interruptible([&] { return collect_sensor_audit_samples(std::move(input)); });
  if (!samples) return nullptr;
  if (!*samples) {
    const std::string& message = samples->error().message();
    NV_ERROR(AUDIT_LOG_TARGET, "audit_velda_sensors failed: {}", escaped_for_log(message));
    return raise(PyExc_ValueError, message);
  }
  NV_INFO(AUDIT_LOG_TARGET, "audit_velda_sensors: collected {} telescope samples, {} antenna samples",
          (*samples)->telescope.size(), (*samples)->antenna.size());
  // Both calls share one limits map, which is keyed by sensor id alone: a telescope and an antenna
  // with the same id would be given the same limits.
  auto telescope_blocks = build_audit_blocks((*samples)->telescope, *telescopes, "telescope", latest, full, *limits,
                                             &reduce_optical_samples);
  // An error in either group gives up the whole result; no list with just one group is returned.
  if (!telescope_blocks) return raise(PyExc_ValueError, telescope_blocks.error().message());
  // Radar and direction-of-arrival samples are already pooled in `antenna`, which is why this
  // reducer differs from those of the two single-family audits.
  auto antenna_blocks =
      build_audit_blocks((*samples)->antenna, *antennas, "antenna", latest, full, *limits, &reduce_antenna_samples);
  if (!antenna_blocks) return raise(PyExc_ValueError, antenna_blocks.error().message());
  return blocks_to_list(std::move(*telescope_blocks), std::move(*antenna_blocks));
}

// Shared by the family audits, so it must hold for all of them; what is special to one belongs in
// its `head`. A worked case of the degraded rule below: with an expected bias of 0.1 and an
// expected noise of 0.05, a bias of -0.25 is degraded, since 0.25 > 0.1 + 2 x 0.05 = 0.2, but a
// noise of 0.08 is not, since 0.08 < 0.1.
constexpr const char* FAMILY_DOC_TAIL = R"(
Each record's ingest delay (creation epoch minus epoch) is computed, the record becomes an
observation, and every observation naming a satellite is scored against that satellite's
element set (the first element set of a satellite id wins; all satellites are cached over the
window of all observations at a 60 s step). The samples are grouped per sensor. A sensor listed
in ``expected_limits`` is audited on its samples within ``latest_span`` of its own latest
epoch ("trend") and judged against its limits; any other sensor is audited on all its samples
once they span at least ``full_span`` ("baseline") and is always nominal. A record holding a
value no detection can have (a number that is not finite, a negative range, noise or frequency,
a latitude or declination beyond 90 degrees, a site altitude outside -12 to 1500000 km) is left
out of the audit, logged at DEBUG with its reason and counted in a WARNING with the first reason.

Args:
    velda_elsets (list[dict]): Element-set dicts.
    velda_observations (list[dict]): Observation records of this family.
    latest_span (TimeSpan): Window of listed sensors; must not exceed ``full_span``.
    full_span (TimeSpan): Least history of an unlisted sensor.
    expected_limits (list[dict] | None): Entries with ``sensor_id`` and float
        ``<field>_bias`` / ``<field>_noise`` limits; other keys and None values are ignored,
        so a previous audit's result can be passed back. The last entry of a sensor wins.

Returns:
    list[dict]: One audit block per qualifying sensor, by sensor id: ``id`` (a fresh UUID),
    ``sensor_id``, ``sensor_type``, ``audit_type``, the uncorrelated, correlated and observed
    satellite counts, ``first_epoch``, ``last_epoch``, then per field ``<field>_bias`` (the
    median), ``<field>_noise`` (the scaled median absolute deviation) and ``<field>_status``
    (not for ``ingest_delay``), and ``status``. A field is degraded when
    |bias| > |expected bias| + 2 x expected noise or noise > 2 x expected noise.

Raises:
    TypeError: when an argument, record, limit entry or value has the wrong type.
    KeyError: when a record, element set or limit entry lacks a required key.
    ValueError: when a record cannot be converted, the satellites' cache over the observation
        window would be too large, or ``latest_span`` exceeds ``full_span``.)";

// A family audit's definition: its function under the family's name, documented by `head` and
// the text every family shares.
template <auto Audit>
PyMethodDef* family_def(const Family& family, const char* head) {
  // The shared text starts with a line break of its own, so the added one leaves a blank line
  // between the head and the first paragraph.
  const std::string doc = std::string(head) + "\n" + FAMILY_DOC_TAIL;
  // `expected_limits` defaults to None, which `read_expected_limits` turns into an empty map; the
  // other arguments have no default.
  return function<Audit>(
      family.function_name,
      {"velda_elsets", "velda_observations", "latest_span", "full_span", arg("expected_limits", none)}, doc.c_str());
}

}  // namespace

PyMethodDef* audit_velda_doa_def() {
  // The function and its row are given separately: the row supplies the Python name, the template
  // argument the code that runs. The two must belong to the same family, and the compiler does not
  // check that they do.
  return family_def<&audit_velda_doa>(
      DOA,
      "Audits direction-of-arrival antennas by their TDOA residuals.\n\nMeasured fields: ``tdoa`` [s] and "
      "``ingest_delay`` [s]; the sensor is the record's ``primary_antenna_id``.");
}

PyMethodDef* audit_velda_radar_def() {
  // The fields and units named in this head describe what `reduce_radar_samples` produces, so the
  // two have to change together.
  return family_def<&audit_velda_radar>(
      RADAR,
      "Audits radar antennas by their range, range-rate and angle residuals.\n\nMeasured fields: ``range`` [km], "
      "``range_rate`` [km/s], ``angular`` [deg], ``angular_rate`` [deg/s] and ``ingest_delay`` [s]; the sensor is "
      "the record's ``antenna_id``.");
}

PyMethodDef* audit_velda_optical_def() {
  return family_def<&audit_velda_optical>(
      OPTICAL,
      "Audits telescopes by their along-track time and angle residuals.\n\nMeasured fields: ``time`` [s], "
      "``angular`` [deg], ``angular_rate`` [deg/s] and ``ingest_delay`` [s]; the sensor is the record's "
      "``telescope_id``.");
}

PyMethodDef* audit_velda_sensors_def() {
  // Cannot go through `family_def`, whose argument list has no `sensors` and calls the records
  // `velda_observations`. The names below must stay in the parameter order of
  // `audit_velda_sensors`.
  return function<&audit_velda_sensors>(
      "audit_velda_sensors",
      {"velda_elsets", "sensors", "observations", "latest_span", "full_span", arg("expected_limits", none)},
      R"(Audits a fleet of telescopes and antennas in one pass.

Optical, radar and direction-of-arrival records are scored against one satellite cache built
over the window of all of them. Telescopes are audited by their optical records; radar and
direction-of-arrival records of one antenna id are pooled into one antenna block. Listed
sensors without usable samples get no block; unlisted sensors with samples are audited too.
Records holding values no detection can have are left out and counted in the log, as for
``audit_velda_radar``.

Args:
    velda_elsets (list[dict]): Element-set dicts.
    sensors (dict): Optional ``telescopes`` and ``antennas`` lists of dicts with a string ``id``.
    observations (dict): Optional ``optical``, ``radar`` and ``doa`` record lists.
    latest_span (TimeSpan): Window of listed sensors; must not exceed ``full_span``.
    full_span (TimeSpan): Least history of an unlisted sensor.
    expected_limits (list[dict] | None): Entries with ``sensor_id`` and float
        ``<field>_bias`` / ``<field>_noise`` limits, as for ``audit_velda_radar``.

Returns:
    list[dict]: The telescope blocks (fields ``time``, ``angular``, ``angular_rate``,
    ``ingest_delay``), then the antenna blocks (fields ``range``, ``range_rate``, ``angular``,
    ``angular_rate``, ``tdoa``, ``ingest_delay``), each group by sensor id.

Raises:
    TypeError: when an argument, sensor entry, record, limit entry or value has the wrong type.
    KeyError: when a sensor entry, record, element set or limit entry lacks a required key.
    ValueError: when a record cannot be converted, the satellites' cache over the observation
        window would be too large, or ``latest_span`` exceeds ``full_span`` (found after the
        samples are collected).)");
}

}  // namespace nv::py
