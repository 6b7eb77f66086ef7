// The system's own SQL namespace on every shard: "velkoro" and every name that begins with
// "velkoro_", ASCII letters in any case. The fingerprint, the statement authorizers and the
// migration namespace guard share this one test.
#pragma once

#include <string_view>

#include "common/ascii.h"

namespace velkoro::storage {

// True when `name` is "velkoro" (7 bytes), or longer with "velkoro" as its first 7 bytes and an
// underscore as the eighth, comparing ASCII letters without regard to case and other bytes
// exactly. "velkorox" and names that merely contain the word later are not reserved. Allocates
// nothing (authorizer callbacks call it for every action).
constexpr bool is_reserved_name(std::string_view name) noexcept {
  constexpr std::string_view kPrefix = "velkoro";
  if (name.size() < kPrefix.size()) return false;
  if (!equal_ignoring_ascii_case(name.substr(0, kPrefix.size()), kPrefix)) return false;
  return name.size() == kPrefix.size() || name[kPrefix.size()] == '_';
}

}  // namespace velkoro::storage
