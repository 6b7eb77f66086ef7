// A test seam of the open sequence: makes a chosen step of every following open fail, after the
// step's own work, as if the step itself had failed with an error of the chosen kind. The open
// then takes the same failure path as for a real failure of that step, which is what the tests
// of "nothing stays held after a failed open" need. Not for production use; no step fails
// unless a test asks for it.
#pragma once

#include <cstdint>

#include "common/error.h"

namespace velkoro::embedded {

// The steps of the open sequence, numbered as the sequence runs them.
inline constexpr int kFirstOpenStep = 1;
inline constexpr int kLastOpenStep = 27;

// Every following open fails at `step` (kFirstOpenStep to kLastOpenStep) with `kind` and the
// message "injected failure at open step {step}"; 0 turns the seam off.
void set_open_fault(int step, ErrorKind kind = ErrorKind::StorageUnavailable) noexcept;

// The injected failure for `step`, if the seam is set to it.
bool open_fault_at(int step, ErrorKind& kind) noexcept;

}  // namespace velkoro::embedded
