// Taking a caller's data frame over through the Arrow C stream interface: its columns one by one
// (`get_columns`, each column's `__arrow_c_stream__`) or the whole table as one stream of record
// batches (`__arrow_c_stream__`). The capsules are opened and the streams drained here, with the
// interpreter lock held; every chunk is checked and copied into owned columns and released once,
// so the native work afterwards never touches the producer's memory or Python objects.
#pragma once

#include <string_view>
#include <vector>

#include "bindings/core/python.hpp"
#include "bindings/schemas/velda_records.hpp"
#include "ingestion/frame_table.hpp"

namespace nv::py {

// The columns named in `wanted`; others are left unread. TypeError naming `argument` for an
// object that offers neither interface; ValueError for a stream that fails.
Read<FrameTable> read_data_frame(PyObject* dataframe, const char* argument,
                                 const std::vector<std::string_view>& wanted);

}  // namespace nv::py
