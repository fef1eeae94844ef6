// Columns of the null type: producers hand them over with no buffer or with the (absent) validity
// slot alone, and both read as all-null rows; more buffers than that are refused.
#include <cstdint>

#include <gtest/gtest.h>

#include "ingestion/frame_table.hpp"

namespace nv {
namespace {

void no_release(ArrowArray*) {}
void no_release(ArrowSchema*) {}

ArrowSchema null_schema() {
  ArrowSchema schema{};
  schema.format = "n";
  schema.name = "qrl_id";
  schema.release = &no_release;
  return schema;
}

ArrowArray null_chunk(std::int64_t rows, std::int64_t n_buffers, const void** buffers) {
  ArrowArray array{};
  array.length = rows;
  array.null_count = rows;
  array.n_buffers = n_buffers;
  array.buffers = buffers;
  array.release = &no_release;
  return array;
}

TEST(FrameTable, NullColumnsWithNoneOrOneBufferReadAsNulls) {
  const ArrowSchema schema = null_schema();
  auto type = frame_column_type(schema);
  ASSERT_TRUE(type.has_value());
  const void* slots[2] = {nullptr, nullptr};
  for (std::int64_t n_buffers : {0, 1}) {
    FrameColumn column;
    const ArrowArray chunk = null_chunk(3, n_buffers, n_buffers == 0 ? nullptr : slots);
    auto appended = append_arrow_chunk(column, schema, *type, chunk, 0, 3);
    ASSERT_TRUE(appended.has_value()) << n_buffers << ": " << appended.error().message();
    ASSERT_EQ(column.length, 3u);
    for (std::size_t row = 0; row < 3; ++row) EXPECT_TRUE(column.is_null(row)) << n_buffers;
  }
  FrameColumn column;
  auto refused = append_arrow_chunk(column, schema, *type, null_chunk(3, 2, slots), 0, 3);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "expected 0 or 1 buffers, got 2");
}

}  // namespace
}  // namespace nv
