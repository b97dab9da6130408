/*
 * Does nothing, since X windows need no desktop change.
 */
#include "tests/ui/harness_desktop.h"

namespace ui_test {

void JoinInteractiveDesktop() {}

}  // namespace ui_test
