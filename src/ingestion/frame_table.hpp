// Columns of a caller's data frame, copied out of the Arrow C data interface into owned, checked
// arrays, and the cell readers the data-frame ingestions share.
//
// The foreign memory is read once, while a column is imported: every count, offset, view and
// dictionary index is checked against the lengths the producer declared before it is followed,
// and text must be UTF-8. After the import nothing refers to the producer's buffers, so the rows
// can be read on any thread after the producer's arrays were released.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace nv {

// The structures of the Arrow C data interface, laid out exactly as that stable ABI fixes them.
struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  std::int64_t flags;
  std::int64_t n_children;
  ArrowSchema** children;
  ArrowSchema* dictionary;
  void (*release)(ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
  std::int64_t length;
  std::int64_t null_count;
  std::int64_t offset;
  std::int64_t n_buffers;
  std::int64_t n_children;
  const void** buffers;
  ArrowArray** children;
  ArrowArray* dictionary;
  void (*release)(ArrowArray*);
  void* private_data;
};

struct ArrowArrayStream {
  int (*get_schema)(ArrowArrayStream*, ArrowSchema* out);
  int (*get_next)(ArrowArrayStream*, ArrowArray* out);
  const char* (*get_last_error)(ArrowArrayStream*);
  void (*release)(ArrowArrayStream*);
  void* private_data;
};

enum class CellKind : std::uint8_t { Null, Bool, Int, UInt, Float, Decimal, Text, Date, Datetime, Duration, Time };
enum class FrameTimeUnit : std::uint8_t { Second, Milli, Micro, Nano };

// One column, all chunks joined. Booleans, signed integers and temporal counts in `ints`,
// unsigned integers in `uints`, floats and decimal values in `floats`, texts (and the exact
// decimal texts) as `bytes` cut at `offsets` (one more entry than rows).
struct FrameColumn {
  std::string name;
  CellKind kind = CellKind::Null;
  FrameTimeUnit unit = FrameTimeUnit::Nano;
  bool float32 = false;   // a Float column whose values were 32-bit floats before widening
  int decimal_scale = 0;  // a Decimal column's number of decimal places
  std::size_t length = 0;
  std::vector<std::uint8_t> valid;  // one per row; empty when every row is valid
  std::vector<std::int64_t> ints;
  std::vector<std::uint64_t> uints;
  std::vector<double> floats;
  std::string bytes;
  std::vector<std::uint64_t> offsets{0};

  bool is_null(std::size_t row) const { return kind == CellKind::Null || (!valid.empty() && valid[row] == 0); }
  std::string_view text(std::size_t row) const {
    return std::string_view(bytes).substr(offsets[row], offsets[row + 1] - offsets[row]);
  }
};

// What a column of the caller's schema becomes: its kind, or why it cannot be read.
struct FrameColumnType {
  CellKind kind = CellKind::Null;
  FrameTimeUnit unit = FrameTimeUnit::Nano;
  int decimal_scale = 0;
  bool uuid = false;
  bool float32 = false;  // a Float column of 32-bit values
};
std::expected<FrameColumnType, Error> frame_column_type(const ArrowSchema& schema);

// Appends the rows of one chunk (whose schema gave `type`) to `column`, after checking the
// chunk against its schema. `parent_offset` is the row offset a parent struct adds. On failure
// the column is left as it was before the chunk.
std::expected<void, Error> append_arrow_chunk(FrameColumn& column, const ArrowSchema& schema,
                                              const FrameColumnType& type, const ArrowArray& array,
                                              std::int64_t parent_offset, std::int64_t rows);

// Largest number of rows and of text bytes one column may import; beyond them the producer's
// declared lengths are refused before anything is allocated.
inline constexpr std::int64_t MAX_FRAME_ROWS = std::int64_t{1} << 31;
inline constexpr std::uint64_t MAX_FRAME_TEXT_BYTES = std::uint64_t{1} << 34;

// The columns a data-frame ingestion read, by name, and the table's height.
struct FrameTable {
  std::vector<FrameColumn> columns;
  std::vector<std::string> refused;  // "name\nreason" of columns that could not be imported
  std::size_t height = 0;

  // A column by exact name; nullptr when absent. Fails when the name was refused or repeated.
  std::expected<const FrameColumn*, Error> find(std::string_view name) const;
};

// ---- cell readers ----------------------------------------------------------------------------

// "failed to read column {}: ..." when `row` is beyond the column.
std::expected<void, Error> check_cell(const FrameColumn& column, std::size_t row);
// The display text of a non-null cell: text as it is, integers in decimal, floats shortest.
std::string cell_display_text(const FrameColumn& column, std::size_t row);
// The numeric reading of a non-null cell, or nothing when it is not numeric.
std::optional<double> cell_number(const FrameColumn& column, std::size_t row);
// Text that reads as a number: sign and digits, else the floating-point syntax; no blanks.
std::optional<double> number_from_text(std::string_view text);

std::expected<std::string, Error> required_text(const FrameColumn& column, std::size_t row);
std::expected<std::optional<std::string>, Error> optional_text(const FrameColumn* column, std::size_t row);
std::expected<double, Error> required_number(const FrameColumn& column, std::size_t row);
std::expected<std::optional<double>, Error> optional_number(const FrameColumn* column, std::size_t row);

// The largest magnitude a number cell of `column` may hold for a quantity bounded by ±`limit`.
// A 32-bit float column stores a value at the bound as the float nearest to it, and a decimal
// column as the bound rounded to its decimal places; either may lie just beyond (π/2 reads
// 1.5707963705062866 from a PostgreSQL REAL, 1.570796327 from a NUMERIC(38, 9)), and stands for
// the bound, so it is taken as stored. A decimal column whose step is coarser than a hundredth
// of the bound holds no value that close to it (π/2 at one place is 1.6, 0.03 rad past the
// pole): it is held to `limit` itself, as a 64-bit float or a text column is.
double column_limit(const FrameColumn* column, double limit);

// The column `name` of the table: "missing required QRL PostgreSQL column {}" when a required
// one is absent; nullptr for an absent optional one.
std::expected<const FrameColumn*, Error> column_lookup(const FrameTable& table, std::string_view name, bool required);

}  // namespace nv
