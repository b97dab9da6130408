#pragma once
// The waits of the socket back ends (socket_posix.cpp, socket_win.cpp): the
// time arithmetic is the same on every system, only the one system call that
// waits (poll, select) differs, so each back end passes that call in.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "platform/http/http_client.h"

namespace http::socket_wait {

using Clock = std::chrono::steady_clock;

// What one system wait reported.
enum class Outcome { Ready, TimedOut, Interrupted };

// Waits until the socket is ready; false when `timeoutMs` (0: no limit) has
// passed first. `waitOnce(leftMs)` makes one system wait of at most `leftMs`
// (-1: no limit) and raises on a failure. An interrupted wait is made again
// for the time left, and so is one that ended without a limit of ours.
template <typename WaitOnce>
bool WaitWithin(int timeoutMs, WaitOnce waitOnce) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int leftMs = -1;
    if (timeoutMs > 0) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      leftMs = static_cast<int>(std::max<decltype(left)>(left, 0));
    }
    switch (waitOnce(leftMs)) {
      case Outcome::Ready:
        return true;
      case Outcome::TimedOut:
        if (timeoutMs > 0) return false;
        break;
      case Outcome::Interrupted:
        break;
    }
  }
}

// The limits on one connection's waits: the read time-out (0: none) on each
// wait, and the deadline while one is set.
class Limits {
 public:
  explicit Limits(int readTimeoutMs) : readTimeoutMs_(readTimeoutMs) {}

  void SetDeadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }
  const std::optional<Clock::time_point>& deadline() const { return deadline_; }

  // Waits within the read time-out and the deadline, whichever ends first;
  // raises `what` and the limit that ran out. `waitFor(limitMs)` is the back
  // end's wait (0: no limit), false when its limit passed first.
  template <typename WaitFor>
  void Await(const char* what, WaitFor waitFor) const {
    int limit = readTimeoutMs_;
    bool deadlineFirst = false;
    if (deadline_) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
      if (left <= 0) throw Error(std::string(what) + " before the deadline", Failure::Connect);
      if (limit == 0 || left < limit) {
        limit = static_cast<int>(left);
        deadlineFirst = true;
      }
    }
    if (waitFor(limit)) return;
    // The deadline bounds the TLS handshake: running out of it is a failed connection.
    if (deadlineFirst) throw Error(std::string(what) + " before the deadline", Failure::Connect);
    throw Error(std::string(what) + " for " + std::to_string(readTimeoutMs_) + " ms",
                Failure::TimedOut);
  }

 private:
  int readTimeoutMs_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace http::socket_wait
