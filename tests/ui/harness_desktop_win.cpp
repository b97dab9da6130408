#include <windows.h>

#include "tests/ui/harness_desktop.h"

namespace ui_test {

void JoinInteractiveDesktop() {
  // Must happen before the thread owns any window.
  if (HDESK desktop = OpenDesktopW(L"Default", 0, FALSE, GENERIC_ALL)) SetThreadDesktop(desktop);
}

}  // namespace ui_test
