#pragma once
// One updater per logon session (per user on POSIX).
#include <string>
#include <string_view>
#include <vector>

namespace os {

// The fixed name of the single-instance mutex.
inline constexpr char16_t kInstanceMutexName[] = u"ZEV_AV_OZO_DE3";

// Takes the named instance object and keeps it until the process ends.
// False only when another updater already holds it (Windows: error 183);
// any other failure lets the program run as the only instance.
bool AcquireSingleInstance();

// A successor: a program this updater starts at its end to finish what it
// cannot do while it runs (replace its own program file). The successor
// gets the single-instance lock itself, so no other updater can start
// between the two, and a handle that tells it when this process has ended.
//
// Starts `program` (a full path) without a shell, hidden, with no console
// streams, and with the arguments `leading`, then the lock's and the end
// handle's numbers as decimal text, then `trailing`. Nothing else of this
// process is inherited. Returns why it could not start, empty once started.
std::string StartSuccessor(std::u16string_view program, const std::vector<std::u16string>& leading,
                           const std::vector<std::u16string>& trailing);

// In a successor: keeps the handed lock until the process ends. False when
// `lockHandle` names no lock handed to this process.
bool TakeOverSingleInstance(std::u16string_view lockHandle);

// In a successor: waits at most `milliseconds` for the program that
// started it to end. True once it has ended.
bool WaitForStarterToEnd(std::u16string_view endHandle, int milliseconds);

}  // namespace os
