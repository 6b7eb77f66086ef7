// The one error record of the engine: a kind, a diagnostic text and an optional owned source.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace velkoro {

// The 24 error kinds, numbered 0 to 23; the number is what the Python binding maps to an
// exception class. Only Busy is retryable.
enum class ErrorKind : std::uint8_t {
  InvalidArgument = 0,
  NumericOutOfRange = 1,
  InvalidTextEncoding = 2,
  InvalidQuery = 3,
  Unsupported = 4,
  FailedPrecondition = 5,
  TypeMismatch = 6,
  ConstraintViolation = 7,
  UniqueViolation = 8,
  NotNullViolation = 9,
  ForeignKeyViolation = 10,
  CheckViolation = 11,
  PermissionDenied = 12,
  ReadOnly = 13,
  Busy = 14,
  Cancelled = 15,
  DeadlineExceeded = 16,
  LimitExceeded = 17,
  ShuttingDown = 18,
  StorageFull = 19,
  OutOfMemory = 20,
  StorageUnavailable = 21,
  DataCorruption = 22,
  Internal = 23,
};

inline constexpr int kErrorKindCount = 24;

// The lower-case code word of a kind ("invalid_argument", ..., "internal").
std::string_view error_kind_code(ErrorKind kind) noexcept;

// True only for Busy.
bool error_kind_retryable(ErrorKind kind) noexcept;

// The underlying failure an EngineError keeps for diagnosis. It has a text of its own and never
// changes the kind of the error that holds it.
class ErrorSource {
 public:
  virtual ~ErrorSource() = default;
  // The failure's own text.
  virtual std::string text() const = 0;
};

// The error record. Move-only: the record owns its diagnostic and its source.
class EngineError {
 public:
  EngineError(ErrorKind kind, std::string diagnostic, std::unique_ptr<ErrorSource> source = nullptr)
      : kind_(kind), diagnostic_(std::move(diagnostic)), source_(std::move(source)) {}
  EngineError(EngineError&&) noexcept = default;
  EngineError& operator=(EngineError&&) noexcept = default;
  EngineError(const EngineError&) = delete;
  EngineError& operator=(const EngineError&) = delete;

  ErrorKind kind() const noexcept { return kind_; }
  // The message; the display text of the error is this alone, never the source's.
  const std::string& diagnostic() const noexcept { return diagnostic_; }
  // The underlying failure, or nullptr.
  const ErrorSource* source() const noexcept { return source_.get(); }
  // Gives up the source (the record keeps none afterwards).
  std::unique_ptr<ErrorSource> take_source() noexcept { return std::move(source_); }

  // Returns the source as a T when it is one, else nullptr.
  template <class T>
  const T* source_as() const noexcept {
    return dynamic_cast<const T*>(source_.get());
  }

 private:
  ErrorKind kind_;
  std::string diagnostic_;
  std::unique_ptr<ErrorSource> source_;
};

template <class T>
using Result = std::expected<T, EngineError>;

// Shorthand for returning a failure: `return fail(ErrorKind::Internal, "...")`.
inline std::unexpected<EngineError> fail(ErrorKind kind, std::string diagnostic) {
  return std::unexpected<EngineError>(std::in_place, kind, std::move(diagnostic));
}
inline std::unexpected<EngineError> fail(EngineError error) {
  return std::unexpected<EngineError>(std::move(error));
}

namespace detail {
// The value of a successful std::expected, moved out (nothing for std::expected<void, E>).
template <class R>
auto take_expected_value(R& result) -> typename std::remove_cvref_t<R>::value_type {
  if constexpr (!std::is_void_v<typename std::remove_cvref_t<R>::value_type>) return std::move(*result);
}
}  // namespace detail

// Error propagation: evaluates `expr`, a std::expected; on failure returns its error from the
// enclosing function (whose return type must accept std::unexpected of that error type),
// otherwise yields the value. `VK_TRY(write_fence(db));` or `auto rows = VK_TRY(read_rows(db));`.
// A macro because only a macro can return from its caller.
#define VK_TRY(...)                                                                 \
  ({                                                                                \
    auto&& vk_try_result_ = (__VA_ARGS__);                                          \
    if (!vk_try_result_) return std::unexpected(std::move(vk_try_result_.error())); \
    ::velkoro::detail::take_expected_value(vk_try_result_);                         \
  })

// An EngineError kept as the source of another (a context wrapper).
class EngineErrorSource final : public ErrorSource {
 public:
  explicit EngineErrorSource(EngineError inner) : inner_(std::move(inner)) {}
  std::string text() const override { return inner_.diagnostic(); }
  const EngineError& inner() const noexcept { return inner_; }

 private:
  EngineError inner_;
};

// An EngineError without a source.
EngineError new_engine_error(ErrorKind kind, std::string_view message);

// An EngineError whose source is `inner`; the kind is the caller's choice and the text is the
// outer message alone, so the wrapper only adds context.
EngineError storage_error(ErrorKind kind, std::string_view message, EngineError inner);

// A value did not fit the target integer width.
class IntConversionFailure final : public ErrorSource {
 public:
  std::string text() const override;
};

// An EngineError whose source is an integer-conversion failure.
EngineError conversion_error(ErrorKind kind, std::string_view message);

// Why a decimal text is not an integer of the requested width.
enum class IntParseFailureKind : std::uint8_t {
  Empty,         // no digits at all
  InvalidDigit,  // a character that is not a decimal digit (a lone sign included)
  TooLarge,      // above the maximum of the target type
  TooSmall,      // below the minimum of the target type
};

// The failure of parsing a decimal integer.
class IntParseFailure final : public ErrorSource {
 public:
  explicit IntParseFailure(IntParseFailureKind kind) noexcept : kind_(kind) {}
  IntParseFailureKind kind() const noexcept { return kind_; }
  std::string text() const override;

 private:
  IntParseFailureKind kind_;
};

// Parses a decimal integer: an optional sign ('-' only for signed types) and at least one digit,
// nothing else (no blanks, no base prefix).
std::expected<std::int64_t, IntParseFailure> parse_i64(std::string_view text) noexcept;
std::expected<std::uint64_t, IntParseFailure> parse_u64(std::string_view text) noexcept;

// An EngineError whose source is the parse failure.
EngineError parse_int_error(ErrorKind kind, std::string_view message, IntParseFailure failure);

// The failure of a joined blocking job or task: it ended abnormally (an exception escaped it)
// or was cancelled before it ran. Keeps a text and, optionally, the failure underneath.
class TaskJoinFailure final : public ErrorSource {
 public:
  explicit TaskJoinFailure(std::string text, std::unique_ptr<ErrorSource> cause = nullptr)
      : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string text() const override { return text_; }
  // The failure underneath, or nullptr.
  const ErrorSource* cause() const noexcept { return cause_.get(); }
  // True when the job never ran because the system gave no thread for it (a process or container
  // limit on threads), rather than failing while it ran.
  bool no_thread() const noexcept { return no_thread_; }
  void set_no_thread() noexcept { no_thread_ = true; }

 private:
  std::string text_;
  std::unique_ptr<ErrorSource> cause_;
  bool no_thread_ = false;
};

// An EngineError whose source is the join failure ("blocking engine task failed", ...).
EngineError error_with_source(ErrorKind kind, std::string_view message, TaskJoinFailure failure);

// The category of an I/O failure that carries no operating-system error number: raised by the
// system's own code or by a library with an explicit condition.
enum class IoCondition : std::uint8_t {
  PermissionDenied,
  AlreadyExists,
  NotADirectory,
  IsADirectory,
  InvalidInput,
  InvalidData,  // malformed content found by a reader
  ReadOnlyFilesystem,
  StorageFull,
  QuotaExceeded,
  FileTooLarge,
  Unsupported,
  OutOfMemory,
  NotFound,
  Interrupted,
  WouldBlock,
  TimedOut,
  Other,
};

// An operating-system I/O failure: an error number, or an explicit condition with its own text.
class IoFailure final : public ErrorSource {
 public:
  // A failure reported by the operating system with `error_number` (errno).
  static IoFailure from_errno(int error_number) noexcept;
  // A failure with an explicit condition and no error number; `detail` is its text.
  static IoFailure from_condition(IoCondition condition, std::string detail);

  // The operating-system error number, or 0 for an explicit condition.
  int error_number() const noexcept { return error_number_; }
  // The explicit condition; meaningful only when error_number() is 0.
  IoCondition condition() const noexcept { return condition_; }
  // "{strerror text} (os error {n})" for an error number, else the detail.
  std::string text() const override;

 private:
  IoFailure(int error_number, IoCondition condition, std::string detail)
      : error_number_(error_number), condition_(condition), detail_(std::move(detail)) {}

  int error_number_;
  IoCondition condition_;
  std::string detail_;
};

// The kind an I/O failure is reported with: permission denied → PermissionDenied; already
// exists, not a directory, is a directory, invalid input or data → FailedPrecondition; read-only
// file system → ReadOnly; no space or quota exceeded → StorageFull; file too large →
// LimitExceeded; unsupported (ENOSYS) → Unsupported; out of memory → OutOfMemory; anything else
// (a missing file among them) → StorageUnavailable.
ErrorKind io_error_kind(const IoFailure& failure) noexcept;
ErrorKind io_error_kind_from_errno(int error_number) noexcept;

// An EngineError whose kind follows the I/O failure and whose source is that failure.
EngineError io_error(std::string message, IoFailure failure);
// io_error for an operating-system error number, the usual form after a failed system call:
// `return fail(io_error_from_errno(strformat("failed to open {}", path), errno));`
EngineError io_error_from_errno(std::string message, int error_number);

}  // namespace velkoro
