#include "embedded/open_fault.h"

#include "common/format.h"

namespace velkoro::embedded {

namespace {

std::atomic<int> g_fault_step{0};
std::atomic<ErrorKind> g_fault_kind{ErrorKind::StorageUnavailable};

std::optional<EngineError> injected_open_fault(int step) {
  if (g_fault_step.load(std::memory_order_acquire) != step) return std::nullopt;
  return new_engine_error(g_fault_kind.load(std::memory_order_relaxed),
                          strformat("injected failure at open step {}", step));
}

}  // namespace

void set_open_fault(int step, ErrorKind kind) noexcept {
  g_fault_kind.store(kind, std::memory_order_relaxed);
  g_fault_step.store(step, std::memory_order_release);
  g_open_fault_hook.store(step == 0 ? nullptr : &injected_open_fault, std::memory_order_release);
}

}  // namespace velkoro::embedded
