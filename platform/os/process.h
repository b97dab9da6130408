#pragma once
// The running program and programs it starts.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace os {

// Called once from main so the POSIX back end knows argv.
void SetProgramArguments(int argc, char** argv);

// Full path of the running program file, as the system reports it.
std::u16string ExecutablePath();

// Windows: the raw command line (GetCommandLineW). nullopt where the system
// passes arguments as a vector instead.
std::optional<std::u16string> RawCommandLine();
// The program's arguments after argument 0, as the system passed them (POSIX).
std::vector<std::u16string> ProgramArguments();

// Starts a command line without waiting, hidden, ignoring every failure.
// Windows: WinExec(ANSI command line, SW_HIDE). POSIX: split at blanks (empty
// pieces dropped); the program is the shortest run of leading pieces that
// names a program file (as Windows reads an unquoted path with blanks), with
// "\" read as "/", else the first piece; a program without "/" is looked up
// in the running program's folder first, then on PATH; started without a
// shell. Nothing started inherits the single-instance lock. Returns why the
// program could not be started, empty when it was.
std::string StartCommandLine(std::u16string_view commandLine);

// Ends the process at once with the code: no destructors, no clean-up.
[[noreturn]] void EndProcessNow(int exitCode);

// Low 32 bits of the high-resolution counter (a monotonic clock on POSIX).
std::uint32_t HighResolutionCounterLow32();

void SleepMilliseconds(int milliseconds);

}  // namespace os
