/*
 * Turns a Python dictionary into an Observation for four record kinds through one shared template.
 * The builder each entry point passes fixes the Record type, which in turn selects the
 * visit_velda_fields overload that fills it.
 */
#include "bindings/estimation/velda_records.hpp"

#include <utility>

#include "bindings/core/convert.hpp"
#include "bindings/core/errors.hpp"
#include "bindings/estimation/classes.hpp"
#include "estimation/observation/observation.hpp"

namespace nv::py {
namespace {

// The record converted without the interpreter lock; a conversion failure is raised as it is.
template <class Record>
PyObject* convert_record(Record record, std::expected<Observation, Error> (*build)(Record)) {
  // The lambda touches native data only, which is what allows it to run without the lock. Raising
  // the error and building the Python object need the interpreter, so both wait until the lock is
  // held again.
  auto observation = without_gil([&] { return build(std::move(record)); });
  if (!observation) return raise_error(observation.error());
  return into_python<Observation>(std::move(*observation));
}

bool is_dict(PyObject* payload) {
  if (PyDict_Check(payload)) return true;
  raise(PyExc_TypeError, "argument 'payload': expected a dict");
  return false;
}

// Every key of the record in its order, then the conversion.
template <class Record>
PyObject* observation_from(PyObject* payload, std::expected<Observation, Error> (*build)(Record)) {
  Record r;
  // The dict check must come first, since dict_field is then reached only with a real dictionary.
  const bool read = is_dict(payload) && visit_velda_fields(r, [payload](const char* key, auto& field) {
                      return dict_field(payload, key, field);
                    });
  if (!read) return nullptr;
  return convert_record(std::move(r), build);
}

}  // namespace

PyObject* observation_from_velda_optical(PyObject* payload) {
  return observation_from(payload, &Observation::from_velda_optical);
}

PyObject* observation_from_velda_radar(PyObject* payload) {
  return observation_from(payload, &Observation::from_velda_radar);
}

PyObject* observation_from_velda_doa(PyObject* payload) {
  return observation_from(payload, &Observation::from_velda_doa);
}

PyObject* observation_from_velda_rf(PyObject* payload) {
  return observation_from(payload, &Observation::from_velda_rf);
}

}  // namespace nv::py
