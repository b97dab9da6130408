/*
 * Chooses the back end from UPDATER_UI: "console" forces the console presenter; any other value
 * tries the native back end first, then falls back to the console.
 */
#include <cstdlib>
#include <string_view>

#include "platform/ui/backends.h"
#include "platform/ui/toolkit.h"

namespace ui {

std::unique_ptr<Application> CreateApplication() {
  const char* env = std::getenv("UPDATER_UI");
  const std::string_view requested = env != nullptr ? env : "";
  if (requested != "console") {
    if (auto native = detail::CreateNativeApplication(requested)) return native;
  }
  return detail::CreateConsoleApplication();
}

}  // namespace ui
