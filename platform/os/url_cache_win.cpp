#include <windows.h>
#include <wininet.h>

#include <string>

#include "platform/os/url_cache.h"

namespace os {

void DeleteUrlCacheEntry(std::u16string_view url) {
  const std::u16string terminated(url);
  DeleteUrlCacheEntryW(reinterpret_cast<const wchar_t*>(terminated.c_str()));
}

}  // namespace os
