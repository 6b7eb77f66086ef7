// Linked into every GoogleTest program of the tree: a hung test ends the program with a message
// naming it (see platform/testing/test_watchdog.h).
#include "platform/testing/test_watchdog.h"

namespace {
[[maybe_unused]] const bool watchdog_installed = velkoro::platform::testing::install_test_watchdog();
}  // namespace
