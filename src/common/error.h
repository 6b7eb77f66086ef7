// The one error record of the engine: a kind, a diagnostic text and an optional owned source.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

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

}  // namespace velkoro
