#include <cerrno>
#include <cstring>

#include "platform/os/error.h"

namespace os {

void ThrowLastError(const std::string& context) {
  const int code = errno;
  char buffer[256];
  // GNU strerror_r may return a static text instead of filling the buffer.
  const char* reason = strerror_r(code, buffer, sizeof buffer);
  throw Error(context + ": " + reason, code == EBUSY || code == ETXTBSY);
}

}  // namespace os
