#include "bindings/assembly.hpp"
#include "bindings/core/module.hpp"
#include "bindings/data/functions.hpp"
#include "bindings/data/reference_tables.hpp"
#include "data/body_table_files.hpp"
#include "elements/named_data_files.hpp"

namespace nv::py {

// Functions (get_data_dir, set_data_dir, load_data_files, ensure_data_file, data_refresh_pending), then classes Finals1980Fields, Finals1980, Finals2000Fields, Finals2000, SpaceWeatherFields, SpaceWeather, NorVaneData.
bool fill_data_module(PyObject* m) {
  // The data layer sits below the ephemeris code that reads the Sun and Moon tables, so the
  // module hands it that reader for load_data_files.
  data::set_body_table_preload(&preload_body_tables);
  if (!add_data_functions(m)) return false;
  return add_class<eop::Finals1980Fields>(m) && add_class<Finals1980Accessor>(m) &&
         add_class<eop::Finals2000Fields>(m) && add_class<Finals2000Accessor>(m) &&
         add_class<eop::SpaceWeatherFields>(m) && add_class<SpaceWeatherAccessor>(m) &&
         add_class<NorVaneDataRegistry>(m);
}

}  // namespace nv::py
