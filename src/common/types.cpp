/*
 * Maps ColumnType and EngineState values to the lower-case names the engine shows.
 */
#include "common/types.h"

#include <array>

namespace velkoro {

std::string_view column_type_name(ColumnType type) noexcept {
  static constexpr std::array<std::string_view, 9> kNames = {
      "unknown", "null", "boolean", "int64", "uint64", "float64", "decimal", "text", "binary"};
  // The lookup relies on the enumerator values 0 to 8 matching the array order; any value outside
  // that range falls back to "unknown".
  auto index = static_cast<std::size_t>(type);
  return index < kNames.size() ? kNames[index] : std::string_view("unknown");
}

std::string_view engine_state_name(EngineState state) noexcept {
  switch (state) {
    case EngineState::Running: return "running";
    case EngineState::Draining: return "draining";
    case EngineState::Stopped: return "stopped";
  }
  // Reached only for a value outside the three enumerators, which is reported as "stopped".
  return "stopped";
}

}  // namespace velkoro
