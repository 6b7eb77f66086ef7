// Assertions shared by the SQL front end's tests: a Result that succeeded, or one that failed with
// an exact kind and message. Use as EXPECT_TRUE(fails_with(result, kind, message)) << input.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "common/error.h"

namespace velkoro::sql::testing {

template <class T>
::testing::AssertionResult succeeded(const Result<T>& result) {
  if (result.has_value()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "failed with " << error_kind_code(result.error().kind()) << ": "
                                       << result.error().diagnostic();
}

template <class T>
::testing::AssertionResult fails_with(const Result<T>& result, ErrorKind kind, std::string_view message) {
  if (result.has_value()) return ::testing::AssertionFailure() << "succeeded";
  if (result.error().kind() == kind && result.error().diagnostic() == message)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "failed with " << error_kind_code(result.error().kind()) << ": "
                                       << result.error().diagnostic() << "; expected "
                                       << error_kind_code(kind) << ": " << message;
}

}  // namespace velkoro::sql::testing
