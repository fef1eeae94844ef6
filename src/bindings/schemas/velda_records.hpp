// Readers of the external observation service's dictionaries: the listed observation records of
// an envelope ("optical", "radar", "doa", "rf"), calibration lists, and the argument checks the
// schema functions share. Each reads its keys in the record's own order, so the first missing or
// ill-typed key is the one reported, and returns nothing of a list whose item fails.
#pragma once

#include <expected>
#include <vector>

#include "bindings/core/errors.hpp"
#include "bindings/core/python.hpp"
#include "ingestion/velda_elset.hpp"
#include "ingestion/velda_observations.hpp"

namespace nv::py {

template <class T>
using Read = std::expected<T, PythonErrorSet>;

// "argument '{name}': '{type}' object cannot be cast as 'PyDict'" (or 'PyList') unless `object`
// is a dict (list) or a subclass.
bool require_dict_argument(PyObject* object, const char* name);
bool require_list_argument(PyObject* object, const char* name);

// The "optical", "radar" and "doa" lists of an envelope, read in that order; a missing key or
// None is an empty list.
struct VeldaEnvelope {
  std::vector<VeldaOpticalListed> optical;
  std::vector<VeldaRadarListed> radar;
  std::vector<VeldaDoaListed> doa;
};
Read<VeldaEnvelope> read_velda_envelope(PyObject* envelope);
Read<std::vector<VeldaRfListed>> read_velda_rf_records(PyObject* envelope);
// The records of one list (the caller has checked that it is a list), read as above.
Read<std::vector<VeldaOpticalListed>> read_velda_optical_list(PyObject* list);
Read<std::vector<VeldaRadarListed>> read_velda_radar_list(PyObject* list);
Read<std::vector<VeldaDoaListed>> read_velda_doa_list(PyObject* list);

// One element-set dict in its key order; `with_users` also reads "user_id" and "user_group_id".
// False with the error set.
bool read_velda_elset(PyObject* dict, VeldaElset& out, bool with_users);
// The element sets of a list (the caller has checked that it is a list), users included.
Read<std::vector<VeldaElset>> read_velda_elsets(PyObject* list);

// The items of a calibration list (the caller has checked that it is a list).
Read<std::vector<SensorCalibration>> read_sensor_calibrations(PyObject* list);

// "'{type}' object cannot be cast as 'PyDict'", the message for a list item that is not a dict.
void raise_dict_cast_error(PyObject* object);

// Visits the items of a list in index order while the index is below both the starting and the
// current length, each held for the visit; each must be a dict. False with the error set.
template <class Visit>
bool for_each_dict_item(PyObject* list, Visit&& visit) {
  const Py_ssize_t start_length = PyList_Size(list);
  if (start_length < 0) return false;
  for (Py_ssize_t i = 0; i < start_length && i < PyList_Size(list); ++i) {
    Ref item = Ref::borrow(PyList_GetItem(list, i));
    if (!item) return false;
    if (!PyDict_Check(item.get())) {
      raise_dict_cast_error(item.get());
      return false;
    }
    if (!visit(item.get())) return false;
  }
  return true;
}

}  // namespace nv::py
