/*
 * Writes whole lines to standard error with raw write(), and switches SIGINT, SIGTERM and SIGHUP
 * between an immediate exit and their default action. SIGPIPE is set to be ignored on install and
 * stays ignored after removal.
 */
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/ui/console/console_io.h"

namespace ui::detail {

void WriteErrorLine(std::string_view utf8) {
  std::string line(utf8);
  line.push_back('\n');
  const char* data = line.data();
  std::size_t left = line.size();
  // Short writes resume where they stopped and EINTR retries; any other error or a zero-byte write
  // drops the rest of the line.
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

namespace {

const int kQuitSignals[] = {SIGINT, SIGTERM, SIGHUP};

// _exit skips atexit handlers and stdio flushing, and it may be called from a signal handler.
extern "C" void QuitAtOnce(int) { ::_exit(0); }

void SetAction(int signalNumber, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  ::sigaction(signalNumber, &action, nullptr);
}

}  // namespace

void InstallQuitOnTermination() {
  for (int signalNumber : kQuitSignals) SetAction(signalNumber, QuitAtOnce);
  // A reader that went away must not end the update half-way.
  SetAction(SIGPIPE, SIG_IGN);
}

void RemoveQuitOnTermination() {
  for (int signalNumber : kQuitSignals) SetAction(signalNumber, SIG_DFL);
}

}  // namespace ui::detail
