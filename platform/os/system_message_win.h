#pragma once
// Windows only: the system's own words for an error or status code, for the
// back ends that put a system reason into their failures.
#include <string>

namespace os {

// FormatMessage's text for `code` in UTF-8, without the line break and
// spaces it ends with; empty when the system has none.
std::string SystemMessage(unsigned long code);

}  // namespace os
