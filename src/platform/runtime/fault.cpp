/*
 * Raises InternalFault with its own string copy of the given text.
 */
#include "platform/runtime/fault.h"

namespace velkoro::platform {

void internal_fault(std::string_view text) { throw InternalFault(std::string(text)); }

}  // namespace velkoro::platform
