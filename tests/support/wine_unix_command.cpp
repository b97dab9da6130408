// Under Wine: starts the unix shell with one command line and ends at once.
// The planted-file helpers of the tests go through this program rather than
// start unix processes themselves: a test program that did so lost its own
// sockets (connections to its scripted server were refused).
#include <windows.h>

#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  std::wstring commandLine = L"Z:\\bin\\sh -c \"";
  commandLine += argv[1];
  commandLine += L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // Wine gives no handle of a unix process to wait for: the command tells
  // its end itself.
  return CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)
             ? 0
             : 1;
}
