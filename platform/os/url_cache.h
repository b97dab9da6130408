#pragma once
#include <string_view>

namespace os {

// Removes one URL from the system's URL cache; the result is ignored.
// Nothing where the system has no such cache.
void DeleteUrlCacheEntry(std::u16string_view url);

}  // namespace os
