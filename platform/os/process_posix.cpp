/*
 * POSIX back end for the process helpers. It reads the program path from /proc/self/exe, and takes
 * arguments as remembered from main or, failing that, from /proc/self/cmdline. It starts a
 * Windows-style command line through posix_spawn, and also provides immediate exit, a monotonic
 * counter and a sleep. Arguments are stored as UTF-8 under a mutex and converted to UTF-16 on each
 * read. StartCommandLine turns one flat string into an argv by finding where the program path
 * ends, spawns it without a shell, and reaps it on a detached thread.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/os/files.h"
#include "platform/os/process.h"
#include "platform/os/unicode.h"

extern char** environ;

namespace os {
namespace {

// Guards programArguments and argumentsSet, which SetProgramArguments writes and ProgramArguments
// reads.
std::mutex argumentsMutex;
std::vector<std::string> programArguments;  // after argument 0
bool argumentsSet = false;

// readlink neither terminates nor reports truncation, so a result that fills the whole buffer may
// be cut. The buffer doubles (256, 512, …) until the length fits below its size. Returns empty
// when readlink fails.
std::string ExecutablePathUtf8() {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return {};
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// Arguments of a program that never called SetProgramArguments.
std::vector<std::string> ArgumentsFromProc() {
  std::vector<std::string> arguments;
  const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return arguments;
  std::string all;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) all.append(buffer, got);
  ::close(fd);
  std::size_t start = 0;
  // cmdline ends each argument with a NUL. "a\0b\0" gives "a" and "b", with no empty last piece,
  // because start then passes the end.
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    arguments.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  // Drops argument 0 so the result matches what SetProgramArguments keeps.
  if (!arguments.empty()) arguments.erase(arguments.begin());
  return arguments;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

void SetProgramArguments(int argc, char** argv) {
  std::lock_guard<std::mutex> lock(argumentsMutex);
  programArguments.clear();
  for (int i = 1; i < argc; ++i) programArguments.emplace_back(argv[i]);
  argumentsSet = true;
}

std::u16string ExecutablePath() { return Utf8ToUtf16(ExecutablePathUtf8()); }

std::optional<std::u16string> RawCommandLine() { return std::nullopt; }

std::vector<std::u16string> ProgramArguments() {
  std::vector<std::string> arguments;
  {
    std::lock_guard<std::mutex> lock(argumentsMutex);
    arguments = argumentsSet ? programArguments : ArgumentsFromProc();
  }
  std::vector<std::u16string> result;
  result.reserve(arguments.size());
  for (const auto& argument : arguments) result.push_back(Utf8ToUtf16(argument));
  return result;
}

std::string StartCommandLine(std::u16string_view commandLine) {
  const std::string line = Utf16ToUtf8(commandLine);
  struct Piece {
    std::size_t start, end;
  };
  std::vector<Piece> found;
  // Splits at single blanks. "a  b" yields pieces a and b, since the empty piece between the two
  // blanks is dropped.
  for (std::size_t start = 0; start < line.size();) {
    std::size_t end = line.find(' ', start);
    if (end == std::string::npos) end = line.size();
    if (end > start) found.push_back({start, end});
    start = end + 1;
  }
  if (found.empty()) return "empty command line";

  // The program is named like a Windows program path: "\" stands for "/".
  // An unquoted path with blanks is taken as Windows takes it: the shortest
  // run of leading pieces, blanks and all, that names a program file wins.
  auto programOf = [&](std::size_t count) {
    const std::size_t length = found[count - 1].end - found[0].start;
    return NativePath(Utf8ToUtf16(line.substr(found[0].start, length)));
  };
  std::size_t programPieces = 1;
  // Example: "/opt/my app/run x" tries "/opt/my", then "/opt/my app/run". If the second is an
  // executable file, the program takes two pieces and "x" stays an argument. A candidate without
  // "/" is never tested, so programPieces stays 1.
  for (std::size_t count = 1; count <= found.size(); ++count) {
    const std::string candidate = programOf(count);
    if (candidate.find('/') != std::string::npos && IsExecutableFile(candidate)) {
      programPieces = count;
      break;
    }
  }
  std::string program = programOf(programPieces);
  std::vector<std::string> pieces = {program};
  for (std::size_t i = programPieces; i < found.size(); ++i) {
    pieces.push_back(line.substr(found[i].start, found[i].end - found[i].start));
  }

  // Like Windows, which looks in the running program's folder before PATH.
  bool searchPath = false;
  if (program.find('/') == std::string::npos) {
    const std::string self = ExecutablePathUtf8();
    const auto slash = self.find_last_of('/');
    // The folder part keeps its trailing slash. A running "/usr/lib/up/updater" and program "tool"
    // give "/usr/lib/up/tool".
    const std::string beside = slash == std::string::npos ? "" : self.substr(0, slash + 1) + program;
    if (!beside.empty() && IsExecutableFile(beside)) {
      program = beside;
    } else {
      searchPath = true;
    }
  }

  std::vector<char*> argv;
  // These pointers stay valid because pieces is not resized afterwards.
  for (auto& piece : pieces) argv.push_back(piece.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return "cannot prepare the start";
  // Only stdin is replaced. Descriptors 1 and 2 stay shared with this process, while everything
  // from 3 upward is closed.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Like WinExec, which passes on no handles of ours.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return "cannot prepare the start";
  }
  // The started program begins with no blocked and no ignored signals,
  // whatever this process has set up for itself (SIGPIPE, say).
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t all;
  sigfillset(&all);
  // SIGKILL and SIGSTOP cannot be caught or ignored, so they are left out of the set reset to
  // default.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t child = -1;
  // PATH is searched only when the name had no slash and no executable file of that name lies
  // beside the running program.
  const int result =
      searchPath ? ::posix_spawnp(&child, program.c_str(), &actions, &attributes, argv.data(), environ)
                 : ::posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno.
  if (result != 0) return program + ": " + std::strerror(result);
  // Nobody waits for the program; this only keeps it from lingering as a
  // zombie should this process outlive it.
  std::thread([child] {
    int status;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return std::string();
}

void EndProcessNow(int exitCode) { ::_exit(exitCode); }

std::uint32_t HighResolutionCounterLow32() {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const auto nanoseconds = static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull +
                           static_cast<std::uint64_t>(now.tv_nsec);
  // Keeps the low 32 bits of the nanosecond count, so the value wraps about every 4.3 seconds.
  return static_cast<std::uint32_t>(nanoseconds);
}

void SleepMilliseconds(int milliseconds) {
  if (milliseconds <= 0) return;
  // For example, 2500 gives 2 s and 500000000 ns. nanosleep writes the unslept rest back, so an
  // interrupted sleep resumes for only what remains.
  timespec remaining{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
  while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

}  // namespace os
