#pragma once
// How CreateApplication reaches the back ends; not for use outside platform/ui.
#include <memory>
#include <string_view>

#include "platform/ui/toolkit.h"

namespace ui::detail {

std::unique_ptr<Application> CreateConsoleApplication();

// The native back end of this system when `requested` names it or is empty
// (win32 on Windows, fltk elsewhere); nullptr when it is not built here or no
// display can be opened.
std::unique_ptr<Application> CreateNativeApplication(std::string_view requested);

}  // namespace ui::detail
