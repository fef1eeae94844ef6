// A table of dated rows indexed densely by day: the space-weather, solar-index and DTC tables.
#pragma once

#include <cstdint>
#include <vector>

namespace nv::eop {

template <class Row>
struct DailyTable {
  std::vector<Row> rows;  // ascending by day (equal days in file order)
  std::int64_t first_mjd = 0;
  std::int64_t last_mjd = 0;
  std::vector<std::int32_t> day_index;  // per day first..last: row position or -1 (last row of a day wins)
};

}  // namespace nv::eop
