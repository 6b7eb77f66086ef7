#include "common/error.h"

#include <array>

namespace velkoro {

namespace {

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
  return index < kCodes.size() ? kCodes[index] : std::string_view("internal");
}

bool error_kind_retryable(ErrorKind kind) noexcept { return kind == ErrorKind::Busy; }

EngineError new_engine_error(ErrorKind kind, std::string_view message) {
  return EngineError(kind, std::string(message));
}

}  // namespace velkoro
