#include "bindings/assembly.hpp"
#include "bindings/core/module.hpp"
#include "bindings/data/functions.hpp"

namespace nv::py {

// Functions (get_data_dir, set_data_dir, load_data_files, ensure_data_file, data_refresh_pending), then classes Finals1980Fields, Finals1980, Finals2000Fields, Finals2000, SpaceWeatherFields, SpaceWeather, NorVaneData.
bool fill_data_module(PyObject* m) {
  if (!add_data_functions(m)) return false;
  return true;
}

}  // namespace nv::py
