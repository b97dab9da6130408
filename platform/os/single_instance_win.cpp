#include <windows.h>

#include "platform/os/single_instance.h"

namespace os {

// Never read and never closed: the mutex must stay ours until the process
// ends, when the system closes the handle.
HANDLE InstanceMutex = nullptr;

bool AcquireSingleInstance() {
  InstanceMutex = CreateMutexW(nullptr, TRUE, reinterpret_cast<const wchar_t*>(kInstanceMutexName));
  return GetLastError() != ERROR_ALREADY_EXISTS;
}

}  // namespace os
