#include "platform/os/url_cache.h"

namespace os {

// No system-wide URL cache sits between this program and the server here.
void DeleteUrlCacheEntry(std::u16string_view) {}

}  // namespace os
