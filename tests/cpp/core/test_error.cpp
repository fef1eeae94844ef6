// The general native error: the case survives every step a caller takes with it.
#include <gtest/gtest.h>

#include "core/error.hpp"

namespace {

using nv::Error;

TEST(Error, ContextKeepsTheCase) {
  const Error failure = Error::failure("did not converge");
  const Error refused = Error::invalid_argument("epoch outside the table");
  EXPECT_EQ(failure.prefixed("UTC conversion failed: "), Error::failure("UTC conversion failed: did not converge"));
  EXPECT_EQ(refused.prefixed("UTC conversion failed: "),
            Error::invalid_argument("UTC conversion failed: epoch outside the table"));
  EXPECT_EQ(refused.with_message("other").kind(), Error::Kind::InvalidArgument);
  EXPECT_TRUE(failure.with_message("other").is_failure());
  // The same text in the other case is another error.
  EXPECT_NE(Error::failure("x"), Error::invalid_argument("x"));
  EXPECT_EQ(failure.to_string(), "did not converge");
}

}  // namespace
