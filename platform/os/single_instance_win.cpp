#include <windows.h>

#include <cstdint>
#include <string>

#include "platform/os/single_instance.h"

namespace os {

// Never read and never closed: the mutex must stay ours until the process
// ends, when the system closes the handle.
HANDLE InstanceMutex = nullptr;

namespace {

std::u16string HandleText(HANDLE handle) {
  const std::string digits = std::to_string(reinterpret_cast<std::uintptr_t>(handle));
  return std::u16string(digits.begin(), digits.end());
}

HANDLE HandleOf(std::u16string_view text) {
  if (text.empty() || text.size() > 19) return nullptr;
  std::uintptr_t value = 0;
  for (const char16_t c : text) {
    if (c < u'0' || c > u'9') return nullptr;
    value = value * 10 + static_cast<std::uintptr_t>(c - u'0');
  }
  return reinterpret_cast<HANDLE>(value);
}

std::wstring Wide(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

// Whether two handles name one kernel object (CompareObjectHandles, looked
// up at run time: it is not in every system this runs on; without it the
// name's existence alone vouches).
bool SameObject(HANDLE a, HANDLE b) {
  using Compare = BOOL(WINAPI*)(HANDLE, HANDLE);
  const HMODULE kernelBase = GetModuleHandleW(L"kernelbase.dll");
  const auto compare =
      kernelBase ? reinterpret_cast<Compare>(reinterpret_cast<void*>(GetProcAddress(kernelBase, "CompareObjectHandles")))
                 : nullptr;
  return compare == nullptr || compare(a, b) != FALSE;
}

std::string Failure(const char* what, DWORD error) { return std::string(what) + ": error " + std::to_string(error); }

}  // namespace

// Whether this process holds the mutex: a refused one also gets a handle.
namespace {
bool InstanceHeld = false;
}  // namespace

bool AcquireSingleInstance() {
  InstanceMutex = CreateMutexW(nullptr, TRUE, reinterpret_cast<const wchar_t*>(kInstanceMutexName));
  const bool refused = GetLastError() == ERROR_ALREADY_EXISTS;
  InstanceHeld = InstanceMutex != nullptr && !refused;
  return !refused;
}

std::string StartSuccessor(std::u16string_view program, const std::vector<std::u16string>& leading,
                           const std::vector<std::u16string>& trailing) {
  if (!InstanceHeld) return "this process holds no single-instance mutex to hand over";
  const HANDLE self = GetCurrentProcess();
  // Inheritable copies of the mutex and of this process (for waiting on its end).
  HANDLE mutex = nullptr;
  HANDLE end = nullptr;
  if (!DuplicateHandle(self, InstanceMutex, self, &mutex, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return Failure("DuplicateHandle", GetLastError());
  }
  if (!DuplicateHandle(self, self, self, &end, SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, TRUE, 0)) {
    const DWORD error = GetLastError();
    CloseHandle(mutex);
    return Failure("DuplicateHandle", error);
  }
  std::u16string line(1, u'"');
  line.append(program);
  line += u'"';
  const auto add = [&line](std::u16string_view argument) {
    line += u' ';
    line.append(argument);
  };
  for (const auto& each : leading) add(each);
  add(HandleText(mutex));
  add(HandleText(end));
  for (const auto& each : trailing) add(each);
  std::wstring commandLine = Wide(line);
  const std::wstring path = Wide(program);

  // Only these two handles pass to the program, whatever else of ours is
  // inheritable (sockets are by default).
  HANDLE handed[2] = {mutex, end};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string storage(size, '\0');
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (size == 0 || !InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
    const DWORD error = GetLastError();
    CloseHandle(mutex);
    CloseHandle(end);
    return Failure("InitializeProcThreadAttributeList", error);
  }
  if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handed, sizeof handed, nullptr,
                                 nullptr)) {
    // Without the list every inheritable handle of ours would pass.
    const DWORD error = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    CloseHandle(mutex);
    CloseHandle(end);
    return Failure("UpdateProcThreadAttribute", error);
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION started{};
  const BOOL ok = CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                 CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT,
                                 nullptr, nullptr, &startup.StartupInfo, &started);
  const DWORD error = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  CloseHandle(mutex);
  CloseHandle(end);
  if (!ok) return Failure("CreateProcessW", error);
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  return std::string();
}

bool TakeOverSingleInstance(std::u16string_view lockHandle) {
  const HANDLE handle = HandleOf(lockHandle);
  DWORD flags = 0;
  if (handle == nullptr || !GetHandleInformation(handle, &flags)) return false;
  // It must be the instance mutex itself, not any handle that happens to
  // have that number. While the handed handle lives the name exists.
  const HANDLE named = OpenMutexW(SYNCHRONIZE, FALSE, reinterpret_cast<const wchar_t*>(kInstanceMutexName));
  if (named == nullptr) return false;
  const bool same = SameObject(handle, named);
  CloseHandle(named);
  if (!same) return false;
  // Handed over once: nothing this program starts gets it.
  SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
  InstanceMutex = handle;
  InstanceHeld = true;
  return true;
}

bool WaitForStarterToEnd(std::u16string_view endHandle, int milliseconds) {
  const HANDLE handle = HandleOf(endHandle);
  DWORD flags = 0;
  if (handle == nullptr || !GetHandleInformation(handle, &flags)) return false;
  // A process, and another than this one.
  const DWORD process = GetProcessId(handle);
  if (process == 0 || process == GetCurrentProcessId()) return false;
  const bool ended = WaitForSingleObject(handle, static_cast<DWORD>(milliseconds)) == WAIT_OBJECT_0;
  if (ended) CloseHandle(handle);
  return ended;
}

}  // namespace os
