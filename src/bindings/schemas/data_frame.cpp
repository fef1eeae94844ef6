#include "bindings/schemas/data_frame.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "bindings/core/convert.hpp"
#include "bindings/core/errors.hpp"

namespace nv::py {
namespace {

constexpr const char* STREAM_CAPSULE = "arrow_array_stream";
constexpr std::size_t MAX_NAME = 4096;

// A stream moved out of its capsule (the capsule keeps a released shell), released once.
struct OwnedStream {
  ArrowArrayStream stream{};
  ~OwnedStream() {
    if (stream.release != nullptr) stream.release(&stream);
  }
};
struct OwnedSchema {
  ArrowSchema schema{};
  ~OwnedSchema() {
    if (schema.release != nullptr) schema.release(&schema);
  }
};
struct OwnedArray {
  ArrowArray array{};
  ~OwnedArray() {
    if (array.release != nullptr) array.release(&array);
  }
};

bool fail(std::string_view text) {
  raise(PyExc_ValueError, text);
  return false;
}

std::string stream_error(ArrowArrayStream& s, int code) {
  const char* text = s.get_last_error != nullptr ? s.get_last_error(&s) : nullptr;
  if (text == nullptr) return fmt::format("the stream failed with code {}", code);
  const std::size_t length = strnlen(text, MAX_NAME);
  return std::string(text, length);
}

// TypeError "argument '{argument}': '{type}' object cannot be cast as 'DataFrame'" for the
// caller's frame: the one text for every object that is not a data frame.
bool not_a_data_frame(PyObject* dataframe, const char* argument) {
  raise(PyExc_TypeError,
        fmt::format("argument '{}': '{}' object cannot be cast as 'DataFrame'", argument, type_qualname(dataframe)));
  return false;
}

// Calls `object.__arrow_c_stream__()` and moves the stream out of the returned capsule. An object
// whose method returns anything but a stream capsule is not a data frame (`dataframe` is the
// caller's frame, `object` it or one of its columns).
bool open_stream(PyObject* object, PyObject* dataframe, const char* argument, OwnedStream& out) {
  Ref capsule(PyObject_CallMethod(object, "__arrow_c_stream__", nullptr));
  if (!capsule) return false;
  if (!PyCapsule_IsValid(capsule.get(), STREAM_CAPSULE)) return not_a_data_frame(dataframe, argument);
  auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule.get(), STREAM_CAPSULE));
  if (stream == nullptr) return false;
  if (stream->release == nullptr) return fail("the data frame's stream was already consumed");
  out.stream = *stream;
  stream->release = nullptr;
  if (out.stream.get_schema == nullptr || out.stream.get_next == nullptr)
    return fail("the data frame's stream is incomplete");
  return true;
}

bool get_schema(OwnedStream& s, OwnedSchema& out) {
  const int code = s.stream.get_schema(&s.stream, &out.schema);
  if (code != 0) return fail("failed to read the data frame's schema: " + stream_error(s.stream, code));
  if (out.schema.release == nullptr || out.schema.format == nullptr) return fail("the data frame's schema is empty");
  return true;
}

// The name of a column schema, or nothing when it is missing or unreasonably long.
std::optional<std::string> column_name(const ArrowSchema& schema) {
  if (schema.name == nullptr) return std::string();
  const std::size_t length = strnlen(schema.name, MAX_NAME + 1);
  if (length > MAX_NAME) return std::nullopt;
  return std::string(schema.name, length);
}

bool is_wanted(const std::vector<std::string_view>& wanted, std::string_view name) {
  return std::find(wanted.begin(), wanted.end(), name) != wanted.end();
}

struct Pending {
  FrameColumn column;
  FrameColumnType type;
  std::optional<std::string> refused;
};

// Rows copied between two runs of the pending signal handlers. The copy holds the interpreter
// lock, and a frame of millions of rows takes long enough (seconds on a busy machine) that
// Ctrl-C must be able to end it.
constexpr std::int64_t ROWS_PER_SIGNAL_CHECK = 1 << 16;

// Appends rows [first, first + rows) of `array` to `column` a slice at a time, running the
// pending signal handlers between slices. Returns false with the handler's exception set when one
// raises; a column the chunk cannot fill is reported through `refused`. A dictionary-encoded
// chunk is copied whole, since every slice would import its dictionary again.
bool append_chunk_checking_signals(FrameColumn& column, const ArrowSchema& schema, const FrameColumnType& type,
                                   const ArrowArray& array, std::int64_t first, std::int64_t rows,
                                   std::optional<std::string>& refused) {
  const std::int64_t slice = array.dictionary == nullptr ? ROWS_PER_SIGNAL_CHECK : std::max<std::int64_t>(rows, 1);
  std::int64_t done = 0;
  do {
    if (interrupt_raised()) return false;
    const std::int64_t count = std::min(slice, rows - done);
    auto appended = append_arrow_chunk(column, schema, type, array, first + done, count);
    if (!appended) {
      refused = appended.error().message();
      return true;
    }
    done += count;
  } while (done < rows);
  return true;
}

// One column per stream: each chunk is the column's own array.
bool read_column_stream(PyObject* series, PyObject* dataframe, const char* argument,
                        const std::vector<std::string_view>& wanted, FrameTable& table) {
  OwnedStream s;
  if (!open_stream(series, dataframe, argument, s)) return false;
  OwnedSchema schema;
  if (!get_schema(s, schema)) return false;
  auto name = column_name(schema.schema);
  if (!name || !is_wanted(wanted, *name)) return true;
  auto type = frame_column_type(schema.schema);
  if (!type) {
    table.refused.push_back(*name + "\n" + type.error().message());
    return true;
  }
  FrameColumn column;
  column.name = *name;
  column.kind = type->kind;
  column.unit = type->unit;
  column.float32 = type->float32;
  column.decimal_scale = type->decimal_scale;
  for (;;) {
    OwnedArray chunk;
    const int code = s.stream.get_next(&s.stream, &chunk.array);
    if (code != 0) return fail(fmt::format("failed to read column {}: {}", *name, stream_error(s.stream, code)));
    if (chunk.array.release == nullptr) break;
    std::optional<std::string> refused;
    if (!append_chunk_checking_signals(column, schema.schema, *type, chunk.array, 0, chunk.array.length, refused))
      return false;
    if (refused) {
      table.refused.push_back(*name + "\n" + *refused);
      return true;
    }
  }
  table.height = std::max(table.height, column.length);
  table.columns.push_back(std::move(column));
  return true;
}

bool read_columns(PyObject* dataframe, const char* argument, const std::vector<std::string_view>& wanted,
                  FrameTable& table) {
  Ref columns(PyObject_CallMethod(dataframe, "get_columns", nullptr));
  if (!columns) return false;
  Ref iterator(PyObject_GetIter(columns.get()));
  if (!iterator) return false;
  while (Ref series{PyIter_Next(iterator.get())}) {
    if (!read_column_stream(series.get(), dataframe, argument, wanted, table)) return false;
  }
  return !PyErr_Occurred();
}

// One stream of record batches: a struct whose children are the columns.
bool read_table_stream(PyObject* dataframe, const char* argument, const std::vector<std::string_view>& wanted,
                       FrameTable& table) {
  OwnedStream s;
  if (!open_stream(dataframe, dataframe, argument, s)) return false;
  OwnedSchema schema;
  if (!get_schema(s, schema)) return false;
  const ArrowSchema& top = schema.schema;
  if (std::string_view(top.format) != "+s") return fail("the data frame's stream does not carry record batches");
  if (top.n_children < 0 || top.n_children > 100'000 || (top.n_children > 0 && top.children == nullptr))
    return fail("the data frame's schema has an impossible column list");
  std::vector<std::optional<Pending>> pending(static_cast<std::size_t>(top.n_children));
  for (std::int64_t k = 0; k < top.n_children; ++k) {
    const ArrowSchema* child = top.children[k];
    if (child == nullptr) return fail("the data frame's schema has an empty column");
    auto name = column_name(*child);
    if (!name || !is_wanted(wanted, *name)) continue;
    Pending& p = pending[static_cast<std::size_t>(k)].emplace();
    p.column.name = *name;
    if (auto type = frame_column_type(*child)) {
      p.type = *type;
      p.column.kind = type->kind;
      p.column.unit = type->unit;
      p.column.float32 = type->float32;
      p.column.decimal_scale = type->decimal_scale;
    } else {
      p.refused = type.error().message();
    }
  }
  for (;;) {
    OwnedArray batch;
    const int code = s.stream.get_next(&s.stream, &batch.array);
    if (code != 0) return fail("failed to read the data frame: " + stream_error(s.stream, code));
    const ArrowArray& b = batch.array;
    if (b.release == nullptr) break;
    if (b.n_children != top.n_children || (b.n_children > 0 && b.children == nullptr))
      return fail(fmt::format("a record batch has {} columns where the schema has {}", b.n_children, top.n_children));
    if (b.length < 0 || b.offset < 0 || b.length > MAX_FRAME_ROWS || b.offset > MAX_FRAME_ROWS ||
        table.height + static_cast<std::size_t>(b.length) > static_cast<std::size_t>(MAX_FRAME_ROWS))
      return fail("a record batch has an impossible length");
    for (std::size_t k = 0; k < pending.size(); ++k) {
      if (!pending[k] || pending[k]->refused) continue;
      Pending& p = *pending[k];
      const ArrowArray* child = b.children[k];
      if (child == nullptr) {
        p.refused = "a record batch has no data for the column";
        continue;
      }
      if (!append_chunk_checking_signals(p.column, *top.children[k], p.type, *child, b.offset, b.length, p.refused))
        return false;
    }
    table.height += static_cast<std::size_t>(b.length);
  }
  for (auto& p : pending) {
    if (!p) continue;
    if (p->refused)
      table.refused.push_back(p->column.name + "\n" + *p->refused);
    else
      table.columns.push_back(std::move(p->column));
  }
  return true;
}

}  // namespace

Read<FrameTable> read_data_frame(PyObject* dataframe, const char* argument,
                                 const std::vector<std::string_view>& wanted) {
  FrameTable table;
  bool read = false;
  const int columns = PyObject_HasAttrString(dataframe, "get_columns");
  if (columns) {
    read = read_columns(dataframe, argument, wanted, table);
  } else if (PyObject_HasAttrString(dataframe, "__arrow_c_stream__")) {
    read = read_table_stream(dataframe, argument, wanted, table);
  } else {
    not_a_data_frame(dataframe, argument);
  }
  if (!read) return std::unexpected(PythonErrorSet{});
  return table;
}

}  // namespace nv::py
