#pragma once
// One updater per logon session (per user on POSIX).
namespace os {

// The fixed name of the single-instance mutex.
inline constexpr char16_t kInstanceMutexName[] = u"ZEV_AV_OZO_DE3";

// Takes the named instance object and keeps it until the process ends.
// False only when another updater already holds it (Windows: error 183);
// any other failure lets the program run as the only instance.
bool AcquireSingleInstance();

}  // namespace os
