/*
 * Starts a program with posix_spawn, with its standard output and error on pipes that a reader
 * thread drains into strings under a mutex. Its environment is rebuilt from ours without proxy
 * variables and with a private XDG_RUNTIME_DIR. Wait polls the child without blocking until it
 * ends or the deadline passes (then SIGKILL), stops the reader through a third pipe and builds the
 * result once. The destructor kills a child still running, reaps it and closes every descriptor.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process_runner.h"
#include "tests/support/temp_dir.h"

// Read to copy the inherited environment; POSIX leaves its declaration to the program.
extern char** environ;

namespace testing_support {
namespace {

bool IsProxyVariable(const std::string& name) {
  for (const char* proxy : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                            "ALL_PROXY", "NO_PROXY"}) {
    if (name == proxy) return true;
  }
  return false;
}

// The updater's single-instance lock lies in XDG_RUNTIME_DIR. Programs a
// test starts get a folder of this test process for it (owner-only, gone at
// exit), so that test runs side by side, or a test run beside a demo, never
// make each other's updaters refuse to start; the updaters of one test
// still meet there, as the single-instance tests need.
const std::string& PrivateRuntimeFolder() {
  // Made on first use, one per test process, and removed when the process exits; its permissions
  // are replaced with owner-only once.
  static const TempDir folder;
  static const std::string path = [] {
    std::filesystem::permissions(folder.path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    return folder.path().string();
  }();
  return path;
}

}  // namespace

struct RunningProcess::Impl {
  pid_t pid = -1;
  std::chrono::steady_clock::time_point deadline;
  int outputFd = -1;
  int errorFd = -1;
  int stopPipe[2] = {-1, -1};
  std::thread reader;
  std::mutex mutex;
  std::string output;
  std::string error;
  bool reaped = false;
  int status = 0;
  bool finished = false;
  ProcessResult result;

  void Read() {
    bool outputOpen = true;
    bool errorOpen = true;
    while (outputOpen || errorOpen) {
      // poll ignores a negative descriptor, so a pipe already at its end drops out; the stop pipe
      // is always watched.
      pollfd fds[3] = {{outputOpen ? outputFd : -1, POLLIN, 0},
                       {errorOpen ? errorFd : -1, POLLIN, 0},
                       {stopPipe[0], POLLIN, 0}};
      // Waits without limit; any error but EINTR ends reading with what was gathered.
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // At the end of a pipe revents holds POLLHUP, the read returns 0 and Drain marks that stream
      // closed.
      if (fds[0].revents != 0) outputOpen = Drain(outputFd, output);
      if (fds[1].revents != 0) errorOpen = Drain(errorFd, error);
      if (fds[2].revents != 0) {
        // The program has ended; what it wrote is in the pipes already. A
        // program it started may keep the pipes open, so stop waiting for
        // their end and take what is there.
        ::fcntl(outputFd, F_SETFL, O_NONBLOCK);
        ::fcntl(errorFd, F_SETFL, O_NONBLOCK);
        // With O_NONBLOCK, an empty pipe still held open elsewhere gives EAGAIN, which Drain
        // reports as true; errno, cleared before the read, tells that apart from a read that got
        // data.
        while (outputOpen && Drain(outputFd, output)) {
          if (errno == EAGAIN) break;
        }
        while (errorOpen && Drain(errorFd, error)) {
          if (errno == EAGAIN) break;
        }
        break;
      }
    }
  }

  // Reads once; false at the end of the pipe.
  bool Drain(int fd, std::string& into) {
    char buffer[65536];
    errno = 0;
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      std::lock_guard<std::mutex> lock(mutex);
      into.append(buffer, static_cast<std::size_t>(got));
      return true;
    }
    // EINTR and EAGAIN keep the pipe open; 0 (its end) or any other error closes it.
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    return false;
  }

  bool Reap(bool block) {
    // A child can be reaped only once; reaped and status keep the answer for every later call.
    if (reaped) return true;
    for (;;) {
      // With WNOHANG a running child gives 0, which returns false.
      const pid_t done = ::waitpid(pid, &status, block ? 0 : WNOHANG);
      if (done == pid) {
        reaped = true;
        return true;
      }
      if (done < 0 && errno == EINTR) continue;
      return false;
    }
  }

  void StopReader() {
    if (!reader.joinable()) return;
    // The byte wakes the reader's poll, which drains what is buffered and returns, so join does
    // not wait for pipes a descendant still holds.
    const char stop = 1;
    (void)!::write(stopPipe[1], &stop, 1);
    reader.join();
  }

  void CloseAll() {
    // -1 marks a closed descriptor, so a later call closes nothing twice.
    for (int* fd : {&outputFd, &errorFd, &stopPipe[0], &stopPipe[1]}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }
};

RunningProcess::RunningProcess(const std::filesystem::path& program, const ProcessOptions& options)
    : impl_(new Impl) {
  Impl& impl = *impl_;
  impl.deadline = std::chrono::steady_clock::now() + options.timeLimit;
  int outputPipe[2];
  int errorPipe[2];
  // O_CLOEXEC keeps the parent's ends out of the child; the dup2 actions give the child its own
  // stdout and stderr without the flag.
  if (::pipe2(outputPipe, O_CLOEXEC) != 0 || ::pipe2(errorPipe, O_CLOEXEC) != 0 ||
      ::pipe2(impl.stopPipe, O_CLOEXEC) != 0) {
    // The constructor throws, so the destructor never runs and impl_ is freed here.
    delete impl_;
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  impl.outputFd = outputPipe[0];
  impl.errorFd = errorPipe[0];

  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // An entry without '=' gives npos, and the whole text becomes the name.
    const std::string name = text.substr(0, text.find('='));
    // The programs a test starts talk to the test's own servers on
    // loopback: a proxy of the machine's environment is not theirs.
    if (IsProxyVariable(name)) continue;
    // Names the options set are skipped here and appended below with the given values, so those
    // replace the inherited ones.
    if (options.environment.count(name) == 0) environment.push_back(text);
  }
  for (const auto& [name, value] : options.environment) environment.push_back(name + "=" + value);
  // Only when the test sets none itself; an inherited one is dropped first, so the child gets
  // exactly one.
  if (options.environment.count("XDG_RUNTIME_DIR") == 0) {
    std::erase_if(environment, [](const std::string& entry) { return entry.starts_with("XDG_RUNTIME_DIR="); });
    environment.push_back("XDG_RUNTIME_DIR=" + PrivateRuntimeFolder());
  }
  std::vector<char*> envp;
  // These point into the strings, which must live until posix_spawn has copied them.
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::string programText = program.string();
  std::vector<std::string> arguments = {programText};
  arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outputPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errorPipe[1], STDERR_FILENO);
  const std::string folder = options.workingDirectory.string();
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  const int result =
      ::posix_spawn(&impl.pid, programText.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The actions are freed and the parent's write ends closed whether or not the spawn worked; with
  // them closed, the reader sees the end of a pipe once the child and its descendants close
  // theirs.
  posix_spawn_file_actions_destroy(&actions);
  ::close(outputPipe[1]);
  ::close(errorPipe[1]);
  if (result != 0) {
    impl.CloseAll();
    delete impl_;
    // posix_spawn returns its error number instead of setting errno.
    throw std::runtime_error("cannot start " + programText + ": " + std::strerror(result));
  }
  // Started last; it holds impl by reference, which stays valid until the destructor joins it.
  impl.reader = std::thread([&impl] { impl.Read(); });
}

RunningProcess::~RunningProcess() {
  // Still running: SIGKILL, then a blocking reap so that no zombie is left.
  if (!impl_->Reap(false)) {
    ::kill(impl_->pid, SIGKILL);
    impl_->Reap(true);
  }
  impl_->StopReader();
  impl_->CloseAll();
  delete impl_;
}

void RunningProcess::Terminate() {
  // Nothing once reaped, so no signal goes to a pid the system may have given to another process.
  if (!impl_->Reap(false)) ::kill(impl_->pid, SIGTERM);
}

ProcessResult RunningProcess::Wait() {
  Impl& impl = *impl_;
  // A second Wait returns the stored result.
  if (impl.finished) return impl.result;
  bool timedOut = false;
  // Polled every 5 ms instead of a blocking waitpid, so the deadline can be checked.
  while (!impl.Reap(false)) {
    if (std::chrono::steady_clock::now() >= impl.deadline) {
      ::kill(impl.pid, SIGKILL);
      impl.Reap(true);
      timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The reader is stopped before the mutex is taken, since its Drain takes the same mutex.
  impl.StopReader();
  std::lock_guard<std::mutex> lock(impl.mutex);
  impl.result.timedOut = timedOut;
  if (timedOut) {
    impl.result.exitCode = -1;
  } else if (WIFEXITED(impl.status)) {
    impl.result.exitCode = WEXITSTATUS(impl.status);
  } else if (WIFSIGNALED(impl.status)) {
    // For example, SIGTERM from Terminate gives 128 + 15 = 143.
    impl.result.exitCode = 128 + WTERMSIG(impl.status);
  }
  impl.result.standardOutput = impl.output;
  impl.result.standardError = impl.error;
  impl.finished = true;
  return impl.result;
}

std::string RunningProcess::StandardErrorSoFar() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Copied under the mutex while the reader thread may still be appending.
  return impl_->error;
}

// Once reaped, it stays false.
bool RunningProcess::Running() { return !impl_->Reap(false); }

}  // namespace testing_support
