#include <windows.h>
#include <wininet.h>

#include <string>

// wininet.h maps the name to its W or A function; ours is a different one.
#undef DeleteUrlCacheEntry

#include "platform/os/url_cache.h"

namespace os {

void DeleteUrlCacheEntry(std::u16string_view url) {
  const std::u16string terminated(url);
  DeleteUrlCacheEntryW(reinterpret_cast<const wchar_t*>(terminated.c_str()));
}

}  // namespace os
