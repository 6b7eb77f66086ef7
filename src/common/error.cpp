/*
 * Maps error kinds to their code words, builds EngineError records that own an underlying failure
 * as their source, and parses decimal integers. parse_i64 and parse_u64 both hand the digits to
 * parse_magnitude, which accumulates them against a limit the caller picks and reports the
 * overflow kind the caller supplies. An I/O failure holds either an operating-system error number,
 * which is classified by io_error_kind_from_errno and rendered with strerror_r, or an explicit
 * condition with its own text. io_error derives the kind from the failure before moving the
 * failure into the record.
 */
#include "common/error.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include "common/format.h"

namespace velkoro {

namespace {

// Indexed by the numeric value of ErrorKind, so the order must follow the enum's numbering 0 to
// 23; the array size is pinned to kErrorKindCount.
constexpr std::array<std::string_view, kErrorKindCount> kCodes = {
    "invalid_argument",   "numeric_out_of_range", "invalid_text_encoding", "invalid_query",
    "unsupported",        "failed_precondition",  "type_mismatch",         "constraint_violation",
    "unique_violation",   "not_null_violation",   "foreign_key_violation", "check_violation",
    "permission_denied",  "read_only",            "busy",                  "cancelled",
    "deadline_exceeded",  "limit_exceeded",       "shutting_down",         "storage_full",
    "out_of_memory",      "storage_unavailable",  "data_corruption",       "internal",
};

}  // namespace

std::string_view error_kind_code(ErrorKind kind) noexcept {
  auto index = static_cast<std::size_t>(kind);
  // A value cast into ErrorKind outside 0 to 23 reads as "internal" instead of indexing past the
  // array.
  return index < kCodes.size() ? kCodes[index] : std::string_view("internal");
}

bool error_kind_retryable(ErrorKind kind) noexcept { return kind == ErrorKind::Busy; }

EngineError new_engine_error(ErrorKind kind, std::string_view message) {
  return EngineError(kind, std::string(message));
}

// The inner error keeps its own kind and source inside the wrapper; the outer kind is chosen
// freely and need not match it.
EngineError storage_error(ErrorKind kind, std::string_view message, EngineError inner) {
  return EngineError(kind, std::string(message), std::make_unique<EngineErrorSource>(std::move(inner)));
}

std::string IntConversionFailure::text() const {
  return "out of range integral type conversion attempted";
}

EngineError conversion_error(ErrorKind kind, std::string_view message) {
  return EngineError(kind, std::string(message), std::make_unique<IntConversionFailure>());
}

std::string IntParseFailure::text() const {
  // Each case returns, so the trailing return is reached only by a value cast into
  // IntParseFailureKind outside the four named kinds.
  switch (kind_) {
    case IntParseFailureKind::Empty:
      return "cannot parse integer from empty string";
    case IntParseFailureKind::InvalidDigit:
      return "invalid digit found in string";
    case IntParseFailureKind::TooLarge:
      return "number too large to fit in target type";
    case IntParseFailureKind::TooSmall:
      return "number too small to fit in target type";
  }
  return "invalid integer";
}

namespace {

// Accumulates the digits of `digits` into a magnitude, stopping at `limit`. Returns the failure
// kind for a non-digit, or `overflow` when the magnitude passes `limit`.
std::expected<std::uint64_t, IntParseFailure> parse_magnitude(std::string_view digits,
                                                              std::uint64_t limit,
                                                              IntParseFailureKind overflow) noexcept {
  // Reached when only a sign was given, because the parsers check for empty text before stripping
  // the sign: "-" and "+" both fail here as InvalidDigit, never as Empty.
  if (digits.empty()) return std::unexpected(IntParseFailure(IntParseFailureKind::InvalidDigit));
  std::uint64_t value = 0;
  bool overflowed = false;
  for (char c : digits) {
    // This check runs before the overflow skip below, so "99999999999999999999x" reports
    // InvalidDigit rather than TooLarge.
    if (c < '0' || c > '9') return std::unexpected(IntParseFailure(IntParseFailureKind::InvalidDigit));
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (overflowed) continue;  // a later non-digit still reports an invalid digit
    // Overflow test without overflowing: value * 10 + digit <= limit exactly when value <= (limit
    // - digit) / 10. With limit 9223372036854775807 and value 922337203685477580, digit 7 gives
    // (limit - 7) / 10 = 922337203685477580 and is accepted, reaching the limit exactly. Digit 8
    // gives 922337203685477579 and overflows. Every limit passed in is at least 9, so limit -
    // digit cannot wrap.
    if (value > (limit - digit) / 10) {
      overflowed = true;
      continue;
    }
    value = value * 10 + digit;
  }
  if (overflowed) return std::unexpected(IntParseFailure(overflow));
  return value;
}

}  // namespace

std::expected<std::int64_t, IntParseFailure> parse_i64(std::string_view text) noexcept {
  if (text.empty()) return std::unexpected(IntParseFailure(IntParseFailureKind::Empty));
  // Only one leading sign is stripped: "-+5" leaves "+5", whose '+' is then an invalid digit.
  bool negative = text.front() == '-';
  if (negative || text.front() == '+') text.remove_prefix(1);
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The negative limit is 2^63, one more than the positive one, so that the magnitude of
    // INT64_MIN can be accumulated.
    auto magnitude = parse_magnitude(text, kMax + 1, IntParseFailureKind::TooSmall);
    if (!magnitude) return std::unexpected(magnitude.error());
    // -(2^63) is representable although 2^63 is not.
    if (*magnitude == kMax + 1) return std::numeric_limits<std::int64_t>::min();
    // Here the magnitude is at most 2^63 - 1, so the cast and the negation both stay in range.
    return -static_cast<std::int64_t>(*magnitude);
  }
  auto magnitude = parse_magnitude(text, kMax, IntParseFailureKind::TooLarge);
  if (!magnitude) return std::unexpected(magnitude.error());
  return static_cast<std::int64_t>(*magnitude);
}

std::expected<std::uint64_t, IntParseFailure> parse_u64(std::string_view text) noexcept {
  if (text.empty()) return std::unexpected(IntParseFailure(IntParseFailureKind::Empty));
  // No '-' is stripped for unsigned parsing: "-1" reaches parse_magnitude and fails as
  // InvalidDigit, not TooSmall.
  if (text.front() == '+') text.remove_prefix(1);
  return parse_magnitude(text, std::numeric_limits<std::uint64_t>::max(),
                         IntParseFailureKind::TooLarge);
}

EngineError parse_int_error(ErrorKind kind, std::string_view message, IntParseFailure failure) {
  return EngineError(kind, std::string(message), std::make_unique<IntParseFailure>(failure));
}

EngineError error_with_source(ErrorKind kind, std::string_view message, TaskJoinFailure failure) {
  return EngineError(kind, std::string(message),
                     std::make_unique<TaskJoinFailure>(std::move(failure)));
}

// The condition is stored but ignored whenever the number is nonzero; from_errno(0) yields a
// failure that reads as condition Other with empty text.
IoFailure IoFailure::from_errno(int error_number) noexcept {
  return IoFailure(error_number, IoCondition::Other, std::string());
}

IoFailure IoFailure::from_condition(IoCondition condition, std::string detail) {
  return IoFailure(0, condition, std::move(detail));
}

namespace {

// strerror_r comes in two shapes; both overloads pick the text out of whichever this C library has.
[[maybe_unused]] const char* strerror_text(int result, const char* buffer) {
  // XSI form: a zero result means the buffer was filled; any other result, an error code, gives
  // the fixed fallback text.
  return result == 0 ? buffer : "Unknown error";
}
// GNU form: the returned pointer is the text, whether or not it points into the buffer.
[[maybe_unused]] const char* strerror_text(const char* result, const char*) { return result; }

}  // namespace

std::string IoFailure::text() const {
  // A zero error number marks an explicit condition, whose detail is the whole text.
  if (error_number_ == 0) return detail_;
  // Zero-initialised so the buffer is terminated even if strerror_r writes nothing.
  char buffer[256] = {};
  const char* description = strerror_text(strerror_r(error_number_, buffer, sizeof buffer), buffer);
  return strformat("{} (os error {})", description, error_number_);
}

ErrorKind io_error_kind_from_errno(int error_number) noexcept {
  // EINVAL is reported as FailedPrecondition alongside the file-type errors; everything not
  // listed, a missing file included, falls to StorageUnavailable.
  switch (error_number) {
    case EPERM:
    case EACCES:
      return ErrorKind::PermissionDenied;
    case EEXIST:
    case ENOTDIR:
    case EISDIR:
    case EINVAL:
      return ErrorKind::FailedPrecondition;
    case EROFS:
      return ErrorKind::ReadOnly;
    case ENOSPC:
    case EDQUOT:
      return ErrorKind::StorageFull;
    case EFBIG:
      return ErrorKind::LimitExceeded;
    case ENOSYS:
      return ErrorKind::Unsupported;
    case ENOMEM:
      return ErrorKind::OutOfMemory;
    default:
      return ErrorKind::StorageUnavailable;
  }
}

ErrorKind io_error_kind(const IoFailure& failure) noexcept {
  // A nonzero error number wins over the condition, which is only consulted for condition-built
  // failures.
  if (failure.error_number() != 0) return io_error_kind_from_errno(failure.error_number());
  switch (failure.condition()) {
    case IoCondition::PermissionDenied:
      return ErrorKind::PermissionDenied;
    case IoCondition::AlreadyExists:
    case IoCondition::NotADirectory:
    case IoCondition::IsADirectory:
    case IoCondition::InvalidInput:
    case IoCondition::InvalidData:
      return ErrorKind::FailedPrecondition;
    case IoCondition::ReadOnlyFilesystem:
      return ErrorKind::ReadOnly;
    case IoCondition::StorageFull:
    case IoCondition::QuotaExceeded:
      return ErrorKind::StorageFull;
    case IoCondition::FileTooLarge:
      return ErrorKind::LimitExceeded;
    case IoCondition::Unsupported:
      return ErrorKind::Unsupported;
    case IoCondition::OutOfMemory:
      return ErrorKind::OutOfMemory;
    case IoCondition::NotFound:
    case IoCondition::Interrupted:
    case IoCondition::WouldBlock:
    case IoCondition::TimedOut:
    case IoCondition::Other:
      return ErrorKind::StorageUnavailable;
  }
  // Reached only by a value cast into IoCondition outside the named ones.
  return ErrorKind::StorageUnavailable;
}

EngineError io_error(std::string message, IoFailure failure) {
  // The kind is read before the failure is moved into the record's source.
  ErrorKind kind = io_error_kind(failure);
  return EngineError(kind, std::move(message), std::make_unique<IoFailure>(std::move(failure)));
}

EngineError io_error_from_errno(std::string message, int error_number) {
  return io_error(std::move(message), IoFailure::from_errno(error_number));
}

}  // namespace velkoro
