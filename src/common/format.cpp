/*
 * Out-of-line formatting helpers: the double overload that strformat uses, and the hex rendering
 * of application identifiers, both written by snprintf into stack buffers.
 */
#include "common/format.h"

#include <cstdio>

namespace velkoro {

namespace format_detail {

void append_value(std::string& out, double value) {
  char buffer[32];
  // 17 significant digits let a double round-trip, e.g. 0.1 prints as 0.10000000000000001.
  int n = std::snprintf(buffer, sizeof buffer, "%.17g", value);
  out.append(buffer, static_cast<std::size_t>(n));
}

}  // namespace format_detail

std::string hex_application_id(std::uint64_t value) {
  char buffer[24];
  // Pads to eight hex digits, e.g. 255 gives 0x000000ff; larger values use more digits.
  int n = std::snprintf(buffer, sizeof buffer, "0x%08llx", static_cast<unsigned long long>(value));
  return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace velkoro
