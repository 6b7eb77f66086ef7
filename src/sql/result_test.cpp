/*
 * Checks the message of ResultSetShapeError and that shape_error keeps it as a typed source whose
 * three counts can be read back.
 */
#include "sql/result.h"

#include <gtest/gtest.h>

namespace velkoro::sql {
namespace {

TEST(ShapeError, TextAndSource) {
  ResultSetShapeError shape(4, 2, 3);
  EXPECT_EQ(shape.text(), "row 4 has 2 values but the result set has 3 columns");
  // Kind and message come from the caller; only the source is taken from `shape`.
  EngineError error = shape_error(ErrorKind::Internal,
                                  "scatter merge produced rows that do not match their column metadata",
                                  shape);
  EXPECT_EQ(error.kind(), ErrorKind::Internal);
  const auto* source = error.source_as<ResultSetShapeError>();
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->row_index(), 4u);
  EXPECT_EQ(source->actual(), 2u);
  EXPECT_EQ(source->expected(), 3u);
}

}  // namespace
}  // namespace velkoro::sql
