// A test seam of the open sequence: makes a chosen step of every following open fail, after the
// step's own work, as if the step itself had failed with an error of the chosen kind. The open
// then takes the same failure path as for a real failure of that step, which is what the tests
// of "nothing stays held after a failed open" need. The switch, set_open_fault, lives in a
// test-only library (open_fault.cpp) that only the test programs link; what ships holds just the
// empty hook, so no open of the shipped module can fail on purpose.
#pragma once

#include <atomic>
#include <optional>

#include "common/error.h"

namespace velkoro::embedded {

// The steps of the open sequence, numbered as the sequence runs them.
inline constexpr int kFirstOpenStep = 1;
inline constexpr int kLastOpenStep = 27;

// Every following open fails at `step` (kFirstOpenStep to kLastOpenStep) with `kind` and the
// message "injected failure at open step {step}"; 0 turns the seam off. Test programs only.
void set_open_fault(int step, ErrorKind kind = ErrorKind::StorageUnavailable) noexcept;

// The seam's hook: the injected failure of a step, if any. Null until set_open_fault installs it.
using OpenFaultHook = std::optional<EngineError> (*)(int step);
inline std::atomic<OpenFaultHook> g_open_fault_hook{nullptr};

// The injected failure for `step`, if a test set the seam to it.
inline std::optional<EngineError> open_fault_at(int step) {
  const OpenFaultHook hook = g_open_fault_hook.load(std::memory_order_acquire);
  if (hook == nullptr) return std::nullopt;
  return hook(step);
}

}  // namespace velkoro::embedded
