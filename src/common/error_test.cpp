/*
 * Tests the engine's error module: the fixed number, code string and retryability of each
 * ErrorKind; the constructors that attach a typed source to an EngineError; the integer parsers
 * and their failure kinds; the mapping of errno values and IoCondition values to kinds; and
 * propagation through VK_TRY. Each constructor test builds one EngineError, then checks kind(),
 * diagnostic() and the source reached through source_as<T>() or source(). The propagation tests
 * count the statements that ran, to show that a failure returns before anything after it is
 * evaluated.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "common/format.h"

namespace velkoro {
namespace {

// Pins each kind's integer value and code string, so inserting or reordering an enumerator fails
// here.
TEST(ErrorKinds, CodesAndRetryability) {
  struct Case {
    ErrorKind kind;
    int number;
    const char* code;
  };
  const Case cases[] = {
      {ErrorKind::InvalidArgument, 0, "invalid_argument"},
      {ErrorKind::NumericOutOfRange, 1, "numeric_out_of_range"},
      {ErrorKind::InvalidTextEncoding, 2, "invalid_text_encoding"},
      {ErrorKind::InvalidQuery, 3, "invalid_query"},
      {ErrorKind::Unsupported, 4, "unsupported"},
      {ErrorKind::FailedPrecondition, 5, "failed_precondition"},
      {ErrorKind::TypeMismatch, 6, "type_mismatch"},
      {ErrorKind::ConstraintViolation, 7, "constraint_violation"},
      {ErrorKind::UniqueViolation, 8, "unique_violation"},
      {ErrorKind::NotNullViolation, 9, "not_null_violation"},
      {ErrorKind::ForeignKeyViolation, 10, "foreign_key_violation"},
      {ErrorKind::CheckViolation, 11, "check_violation"},
      {ErrorKind::PermissionDenied, 12, "permission_denied"},
      {ErrorKind::ReadOnly, 13, "read_only"},
      {ErrorKind::Busy, 14, "busy"},
      {ErrorKind::Cancelled, 15, "cancelled"},
      {ErrorKind::DeadlineExceeded, 16, "deadline_exceeded"},
      {ErrorKind::LimitExceeded, 17, "limit_exceeded"},
      {ErrorKind::ShuttingDown, 18, "shutting_down"},
      {ErrorKind::StorageFull, 19, "storage_full"},
      {ErrorKind::OutOfMemory, 20, "out_of_memory"},
      {ErrorKind::StorageUnavailable, 21, "storage_unavailable"},
      {ErrorKind::DataCorruption, 22, "data_corruption"},
      {ErrorKind::Internal, 23, "internal"},
  };
  // A kind added to the enum without a row here fails this check: kErrorKindCount must equal the
  // 24 rows.
  ASSERT_EQ(std::size(cases), static_cast<std::size_t>(kErrorKindCount));
  for (const Case& c : cases) {
    // Labels any failure inside the loop with the kind's code string.
    SCOPED_TRACE(c.code);
    EXPECT_EQ(static_cast<int>(c.kind), c.number);
    EXPECT_EQ(error_kind_code(c.kind), c.code);
    // Only Busy is retryable; every other kind, StorageUnavailable and DeadlineExceeded included,
    // must report false.
    EXPECT_EQ(error_kind_retryable(c.kind), c.kind == ErrorKind::Busy);
  }
}

TEST(ErrorConstructors, NewEngineErrorHasNoSourceAndAllowsEmptyText) {
  // An empty diagnostic is accepted and kept empty, not replaced by a default text.
  EngineError error = new_engine_error(ErrorKind::InvalidQuery, "");
  EXPECT_EQ(error.kind(), ErrorKind::InvalidQuery);
  EXPECT_EQ(error.diagnostic(), "");
  EXPECT_EQ(error.source(), nullptr);
}

// Wrapping keeps two kinds apart: the outer error takes the kind it is given, while the inner Busy
// error lives on inside an EngineErrorSource whose text() is the inner diagnostic.
TEST(ErrorConstructors, StorageErrorKeepsInnerErrorAsSourceWithItsOwnKind) {
  EngineError inner = new_engine_error(ErrorKind::Busy, "database is locked");
  EngineError outer =
      storage_error(ErrorKind::DataCorruption, "failed to read the shard count", std::move(inner));
  EXPECT_EQ(outer.kind(), ErrorKind::DataCorruption);
  EXPECT_EQ(outer.diagnostic(), "failed to read the shard count");
  const auto* wrapped = outer.source_as<EngineErrorSource>();
  ASSERT_NE(wrapped, nullptr);
  EXPECT_EQ(wrapped->inner().kind(), ErrorKind::Busy);
  EXPECT_EQ(wrapped->inner().diagnostic(), "database is locked");
  EXPECT_EQ(wrapped->text(), "database is locked");

  // An empty outer diagnostic does not drop the source.
  EngineError empty = storage_error(ErrorKind::Internal, "", new_engine_error(ErrorKind::Internal, "x"));
  EXPECT_EQ(empty.diagnostic(), "");
  EXPECT_NE(empty.source(), nullptr);
}

TEST(ErrorConstructors, ConversionErrorCarriesIntegerConversionFailure) {
  // conversion_error takes no failure argument, yet it still attaches an IntConversionFailure
  // source with a non-empty text.
  EngineError error = conversion_error(ErrorKind::DataCorruption,
                                       "table-provisioning shard count is outside the supported range");
  EXPECT_EQ(error.kind(), ErrorKind::DataCorruption);
  EXPECT_EQ(error.diagnostic(), "table-provisioning shard count is outside the supported range");
  ASSERT_NE(error.source_as<IntConversionFailure>(), nullptr);
  EXPECT_FALSE(error.source()->text().empty());
}

// TaskJoinFailure keeps its own text and an owned, optional cause; here the cause's text is the
// inner diagnostic "boom".
TEST(ErrorConstructors, ErrorWithSourceKeepsTaskJoinFailureAndItsCause) {
  auto cause = std::make_unique<EngineErrorSource>(new_engine_error(ErrorKind::Internal, "boom"));
  EngineError error = error_with_source(ErrorKind::Internal, "blocking engine task failed",
                                        TaskJoinFailure("task panicked", std::move(cause)));
  EXPECT_EQ(error.kind(), ErrorKind::Internal);
  EXPECT_EQ(error.diagnostic(), "blocking engine task failed");
  const auto* join = error.source_as<TaskJoinFailure>();
  ASSERT_NE(join, nullptr);
  EXPECT_EQ(join->text(), "task panicked");
  ASSERT_NE(join->cause(), nullptr);
  EXPECT_EQ(join->cause()->text(), "boom");

  // Without a cause argument, cause() is null.
  EngineError cancelled = error_with_source(ErrorKind::Internal, "scatter query task failed",
                                            TaskJoinFailure("task was cancelled"));
  EXPECT_EQ(cancelled.source_as<TaskJoinFailure>()->cause(), nullptr);
}

// parse_i64 accepts an optional sign followed by decimal digits, with no whitespace. A bare sign
// is InvalidDigit, and only "" is Empty. An invalid character wins over overflow:
// "99999999999999999999x" reports InvalidDigit, not TooLarge.
TEST(ParseInt, SignedAndUnsignedTexts) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
    IntParseFailureKind failure;
  };
  // Both bounds parse exactly, and one step past them fails: "9223372036854775808" is TooLarge and
  // "-9223372036854775809" is TooSmall.
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const Case cases[] = {
      {"0", 0, {}},
      {"42", 42, {}},
      {"+7", 7, {}},
      {"-7", -7, {}},
      {"9223372036854775807", kMax, {}},
      {"-9223372036854775808", kMin, {}},
      {"", std::nullopt, IntParseFailureKind::Empty},
      {"-", std::nullopt, IntParseFailureKind::InvalidDigit},
      {"+", std::nullopt, IntParseFailureKind::InvalidDigit},
      {"12a", std::nullopt, IntParseFailureKind::InvalidDigit},
      {" 1", std::nullopt, IntParseFailureKind::InvalidDigit},
      {"99999999999999999999x", std::nullopt, IntParseFailureKind::InvalidDigit},
      {"9223372036854775808", std::nullopt, IntParseFailureKind::TooLarge},
      {"-9223372036854775809", std::nullopt, IntParseFailureKind::TooSmall},
      {"-99999999999999999999999", std::nullopt, IntParseFailureKind::TooSmall},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_i64(c.text);
    // A row with a value expects success; the failure field of such a row is left
    // value-initialized and is not read.
    if (c.value) {
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(*parsed, *c.value);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().kind(), c.failure);
    }
  }
  // parse_u64 accepts up to 2^64-1 and treats a minus sign as an invalid digit, so "-1" is
  // InvalidDigit rather than TooSmall.
  EXPECT_EQ(parse_u64("18446744073709551615").value(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse_u64("18446744073709551616").error().kind(), IntParseFailureKind::TooLarge);
  EXPECT_EQ(parse_u64("-1").error().kind(), IntParseFailureKind::InvalidDigit);
  EXPECT_EQ(parse_u64("").error().kind(), IntParseFailureKind::Empty);
}

// parse_int_error keeps the parser's IntParseFailure as the source, with its failure kind and
// fixed message intact.
TEST(ErrorConstructors, ParseIntErrorKeepsFailureKind) {
  auto parsed = parse_i64("abc");
  ASSERT_FALSE(parsed.has_value());
  EngineError error = parse_int_error(ErrorKind::DataCorruption, "shard id is not a number", parsed.error());
  EXPECT_EQ(error.diagnostic(), "shard id is not a number");
  const auto* failure = error.source_as<IntParseFailure>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->kind(), IntParseFailureKind::InvalidDigit);
  EXPECT_EQ(failure->text(), "invalid digit found in string");
}

// FailedPrecondition covers EEXIST, ENOTDIR, EISDIR and EINVAL. Missing paths and transient
// conditions (ENOENT, EINTR, EAGAIN, ETIMEDOUT, EBUSY, EMFILE, EIO) all map to StorageUnavailable.
TEST(IoErrors, ErrnoClassification) {
  struct Case {
    int error_number;
    ErrorKind kind;
  };
  const Case cases[] = {
      {EPERM, ErrorKind::PermissionDenied},     {EACCES, ErrorKind::PermissionDenied},
      {EEXIST, ErrorKind::FailedPrecondition},  {ENOTDIR, ErrorKind::FailedPrecondition},
      {EISDIR, ErrorKind::FailedPrecondition},  {EINVAL, ErrorKind::FailedPrecondition},
      {EROFS, ErrorKind::ReadOnly},             {ENOSPC, ErrorKind::StorageFull},
      {EDQUOT, ErrorKind::StorageFull},         {EFBIG, ErrorKind::LimitExceeded},
      {ENOSYS, ErrorKind::Unsupported},         {ENOMEM, ErrorKind::OutOfMemory},
      {ENOENT, ErrorKind::StorageUnavailable},  {EINTR, ErrorKind::StorageUnavailable},
      {EAGAIN, ErrorKind::StorageUnavailable},  {ETIMEDOUT, ErrorKind::StorageUnavailable},
      {EBUSY, ErrorKind::StorageUnavailable},   {EMFILE, ErrorKind::StorageUnavailable},
      {EIO, ErrorKind::StorageUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error_number);
    EXPECT_EQ(io_error_kind_from_errno(c.error_number), c.kind);
    // io_error_from_errno must agree with io_error_kind_from_errno, keep the caller's text
    // unchanged, and put the errno in an IoFailure whose text contains "(os error N)".
    EngineError error = io_error_from_errno("failed to open /tmp/x", c.error_number);
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.diagnostic(), "failed to open /tmp/x");
    const auto* io = error.source_as<IoFailure>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->error_number(), c.error_number);
    EXPECT_NE(io->text().find(strformat("(os error {})", c.error_number)), std::string::npos);
  }
}

// Mirrors the errno table for conditions built without an errno; InvalidData joins
// FailedPrecondition, and Other maps to StorageUnavailable.
TEST(IoErrors, ExplicitConditionClassification) {
  struct Case {
    IoCondition condition;
    ErrorKind kind;
  };
  const Case cases[] = {
      {IoCondition::PermissionDenied, ErrorKind::PermissionDenied},
      {IoCondition::AlreadyExists, ErrorKind::FailedPrecondition},
      {IoCondition::NotADirectory, ErrorKind::FailedPrecondition},
      {IoCondition::IsADirectory, ErrorKind::FailedPrecondition},
      {IoCondition::InvalidInput, ErrorKind::FailedPrecondition},
      {IoCondition::InvalidData, ErrorKind::FailedPrecondition},
      {IoCondition::ReadOnlyFilesystem, ErrorKind::ReadOnly},
      {IoCondition::StorageFull, ErrorKind::StorageFull},
      {IoCondition::QuotaExceeded, ErrorKind::StorageFull},
      {IoCondition::FileTooLarge, ErrorKind::LimitExceeded},
      {IoCondition::Unsupported, ErrorKind::Unsupported},
      {IoCondition::OutOfMemory, ErrorKind::OutOfMemory},
      {IoCondition::NotFound, ErrorKind::StorageUnavailable},
      {IoCondition::Interrupted, ErrorKind::StorageUnavailable},
      {IoCondition::WouldBlock, ErrorKind::StorageUnavailable},
      {IoCondition::TimedOut, ErrorKind::StorageUnavailable},
      {IoCondition::Other, ErrorKind::StorageUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.condition));
    // io_error takes its kind from the IoFailure's condition. A failure made by from_condition has
    // error_number 0 and keeps its text verbatim.
    EngineError error = io_error("", IoFailure::from_condition(c.condition, "lock file is malformed"));
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.diagnostic(), "");
    const auto* io = error.source_as<IoFailure>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->error_number(), 0);
    EXPECT_EQ(io->text(), "lock file is malformed");
  }
}

// The diagnostic stays exactly the caller's text and never has the source's text appended.
TEST(ErrorRecord, DiagnosticIsNeverExtendedBySource) {
  EngineError error = io_error_from_errno("failed to create shards", ENOSPC);
  EXPECT_EQ(error.diagnostic(), "failed to create shards");
  // take_source moves the source out, leaving source() null and the kind unchanged.
  auto source = error.take_source();
  EXPECT_NE(source, nullptr);
  EXPECT_EQ(error.source(), nullptr);
  EXPECT_EQ(error.kind(), ErrorKind::StorageFull);
}

// VK_TRY: the value of a success (move-only values too), the void form, and the first failure
// returned unchanged with nothing after it evaluated.
Result<std::unique_ptr<int>> boxed(int value) {
  // Fails for negative input; on success it returns a move-only value to exercise VK_TRY with one.
  if (value < 0) return fail(ErrorKind::InvalidArgument, "negative");
  return std::make_unique<int>(value);
}
// evaluated is bumped after each VK_TRY, so its final value shows how far the function ran.
Result<int> sum_boxed(int a, int b, int& evaluated) {
  // The int is copied out of the temporary unique_ptr before that temporary is destroyed at the
  // end of the statement.
  int first = *VK_TRY(boxed(a));
  ++evaluated;
  // The move-only value is moved out of the Result into a local.
  std::unique_ptr<int> second = VK_TRY(boxed(b));
  ++evaluated;
  return first + *second;
}
Result<void> check_both(int a, int b, int& evaluated) {
  // Used on a Result<int> inside a Result<void> function, the value is discarded and only a
  // failure is returned.
  VK_TRY(sum_boxed(a, b, evaluated));
  return {};
}

TEST(ErrorPropagation, TryYieldsTheValueOrReturnsTheError) {
  int evaluated = 0;
  // Trace: boxed(2) and boxed(3) both succeed, so both increments run and the sum is 5.
  EXPECT_EQ(sum_boxed(2, 3, evaluated), 5);
  EXPECT_EQ(evaluated, 2);
  evaluated = 0;
  // boxed(-1) fails at the first VK_TRY, so evaluated stays 0 and the diagnostic "negative" comes
  // back unchanged.
  auto failed = sum_boxed(-1, 3, evaluated);
  ASSERT_FALSE(failed);
  EXPECT_EQ(evaluated, 0);
  EXPECT_EQ(failed.error().diagnostic(), "negative");
  EXPECT_TRUE(check_both(1, 1, evaluated));
  // The failure of boxed(-2) passes through two levels of VK_TRY with its InvalidArgument kind
  // intact.
  auto second = check_both(1, -2, evaluated);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), ErrorKind::InvalidArgument);
}

}  // namespace
}  // namespace velkoro
