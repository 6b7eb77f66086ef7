// Unrecoverable internal faults: broken invariants that no input can reach.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace velkoro::platform {

// Thrown for an unrecoverable internal fault. It is caught where work is joined: a blocking job
// or task that ends with it yields a join failure, and the binding reports it on the calling
// thread as a native fault. Nothing else catches it.
class InternalFault : public std::logic_error {
 public:
  explicit InternalFault(const std::string& text) : std::logic_error(text) {}
};

// Raises an InternalFault with `text` (a fixed sentence naming the broken invariant).
[[noreturn]] void internal_fault(std::string_view text);

}  // namespace velkoro::platform
