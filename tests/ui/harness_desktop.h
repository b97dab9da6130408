#pragma once

namespace ui_test {

// Puts the harness's main thread on the interactive desktop where a window
// can show. Under Wine a program started by a console program (the tests)
// otherwise inherits a desktop without a display driver. Nothing to do on X.
void JoinInteractiveDesktop();

}  // namespace ui_test
