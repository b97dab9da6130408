/*
 * POSIX back end for Transport: it resolves a host, connects to each resolved address in turn with
 * a non-blocking connect bounded by poll, and wraps the first socket that connects in
 * SocketTransport. Every socket is opened close-on-exec and non-blocking, so Send and Receive try
 * the system call first and wait with poll through socket_wait::Limits only when it would block.
 * Descriptor owns each file descriptor until it is released, so every failure path closes it.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/http/http_client.h"
#include "platform/http/socket.h"
#include "platform/http/socket_wait.h"

namespace http {
namespace {

using Clock = std::chrono::steady_clock;

// Combines the system's text for an error number with the number itself, as in "<message> (errno
// N)".
std::string SystemText(int error) {
  return std::system_category().message(error) + " (errno " + std::to_string(error) + ")";
}

[[noreturn]] void Fail(const std::string& what, int error) {
  throw Error(what + ": " + SystemText(error));
}

// Waits until the socket is ready for `events`; false when `timeoutMs` (0:
// no limit) has passed first. Urgent (out-of-band) data is never asked for
// (POLLPRI): nothing reads it, so it must not end a wait.
bool WaitFor(int fd, short events, int timeoutMs) {
  // poll reports POLLHUP and POLLERR even when they are not asked for, so a failed or closed
  // socket also counts as ready. EINTR is reported as an interruption, and any other poll error
  // throws.
  return socket_wait::WaitWithin(timeoutMs, [&](int leftMs) {
    pollfd entry{fd, events, 0};
    const int ready = poll(&entry, 1, leftMs);
    if (ready > 0) return socket_wait::Outcome::Ready;
    if (ready == 0) return socket_wait::Outcome::TimedOut;
    if (errno != EINTR) Fail("poll", errno);
    return socket_wait::Outcome::Interrupted;
  });
}

// Owns one descriptor and closes it on destruction unless release has handed it on; -1 marks that
// none is held. Copying is disabled so one descriptor can never be closed twice.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

int OpenStreamSocket(int family, int protocol) {
  int type = SOCK_STREAM;
#ifdef SOCK_CLOEXEC
  // Setting both flags in the socket call itself leaves no moment in which the descriptor could be
  // inherited across an exec without close-on-exec.
  type |= SOCK_CLOEXEC | SOCK_NONBLOCK;
#endif
  const int fd = socket(family, type, protocol);
  if (fd < 0) Fail("socket", errno);
  // If a later step calls Fail and throws, the guard closes the new socket.
  Descriptor guard(fd);
#ifndef SOCK_CLOEXEC
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) Fail("fcntl(FD_CLOEXEC)", errno);
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) Fail("fcntl(O_NONBLOCK)", errno);
#endif
#ifdef SO_NOSIGPIPE
  const int one = 1;
  // With SO_NOSIGPIPE here, or MSG_NOSIGNAL on each send, writing to a connection the peer has
  // closed fails with EPIPE instead of raising SIGPIPE.
  if (setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0) {
    Fail("setsockopt(SO_NOSIGPIPE)", errno);
  }
#endif
  return guard.release();
}

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

std::string AddressText(const sockaddr* address, socklen_t length) {
  char host[NI_MAXHOST] = "?";
  char service[NI_MAXSERV] = "?";
  getnameinfo(address, length, host, sizeof host, service, sizeof service,
              NI_NUMERICHOST | NI_NUMERICSERV);
  return address->sa_family == AF_INET6 ? "[" + std::string(host) + "]:" + service
                                        : std::string(host) + ":" + service;
}

class SocketTransport : public Transport {
 public:
  SocketTransport(int fd, int readTimeoutMs) : fd_(fd), limits_(readTimeoutMs) {}

  void Send(std::string_view data) override {
    while (!data.empty()) {
      // Each round waits for room, then sends what it can; a partial send drops the bytes already
      // sent and repeats with the rest.
      Await(POLLOUT, "send: no room");
      const ssize_t sent = send(fd_.get(), data.data(), data.size(), kSendFlags);
      if (sent < 0) {
        // A send that would still block after poll reported room just goes round to wait again.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        Fail("send", errno);
      }
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  std::size_t Receive(char* buffer, std::size_t size) override {
    // Data that is already there is taken at once: a wait (and its system
    // call) only when there is none. The deadline still bounds every read.
    for (;;) {
      // The deadline is checked on every round, so a stream that keeps waking the wait cannot run
      // past it.
      if (limits_.deadline() && Clock::now() >= *limits_.deadline()) {
        throw Error("read timed out: no data before the deadline", Failure::Connect);
      }
      const ssize_t received = recv(fd_.get(), buffer, size, MSG_DONTWAIT);
      // A return of 0 is the peer's orderly close and is passed on as the end of the connection.
      if (received >= 0) return static_cast<std::size_t>(received);
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        Await(POLLIN, "read timed out: no data");
      } else if (errno != EINTR) {
        Fail("recv", errno);
      }
    }
  }

  void SetDeadline(std::optional<Clock::time_point> deadline) override {
    limits_.SetDeadline(deadline);
  }

  bool HasPendingInput() override {
    pollfd entry{fd_.get(), POLLIN, 0};
    for (;;) {
      // The end of the connection and a fault show as well (POLLHUP, POLLERR).
      const int ready = poll(&entry, 1, 0);
      if (ready >= 0) return ready > 0;
      // A failed check reports input pending, so the connection is not taken as idle.
      if (errno != EINTR) return true;
    }
  }

 private:
  void Await(short events, const char* what) {
    limits_.Await(what, [&](int limitMs) { return WaitFor(fd_.get(), events, limitMs); });
  }

  Descriptor fd_;
  socket_wait::Limits limits_;
};

// Connects one address; returns the socket or -1 with the reason in `why`.
int TryConnect(const addrinfo& address, int timeoutMs, std::string& why) {
  int opened = -1;
  try {
    opened = OpenStreamSocket(address.ai_family, address.ai_protocol);
  } catch (const Error& e) {
    why = e.what();
    return -1;
  }
  Descriptor fd(opened);
  // A non-blocking connect can finish at once, for example on loopback.
  if (connect(fd.get(), address.ai_addr, address.ai_addrlen) == 0) return fd.release();
  // EINPROGRESS is the normal answer of a non-blocking connect, and after EINTR the connect also
  // carries on in the background; both are settled by waiting for the socket to become writable.
  if (errno != EINPROGRESS && errno != EINTR) {
    why = SystemText(errno);
    return -1;
  }
  if (!WaitFor(fd.get(), POLLOUT, timeoutMs)) {
    why = "timed out after " + std::to_string(timeoutMs) + " ms";
    return -1;
  }
  int error = 0;
  socklen_t length = sizeof error;
  // Becoming writable only means the attempt is over; SO_ERROR gives its result, and if getsockopt
  // itself fails, its errno is taken as the reason.
  if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error != 0) {
    why = SystemText(error);
    return -1;
  }
  return fd.release();
}

}  // namespace

std::unique_ptr<Transport> ConnectTcp(const std::string& host, std::uint16_t port,
                                      const Timeouts& timeouts) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The service is always a decimal port string, so no service-name lookup is needed.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int resolved = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (resolved != 0) {
    // EAI_SYSTEM means the cause is in errno instead of in the getaddrinfo code.
    throw Error("cannot resolve \"" + host + "\": " +
                (resolved == EAI_SYSTEM ? SystemText(errno) : std::string(gai_strerror(resolved))));
  }
  // The address list is freed on every exit, including a return from the loop and the final throw.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, &freeaddrinfo);

  std::string failures;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    std::string why;
    const int fd = TryConnect(*a, timeouts.connectMs, why);
    // The first address that connects wins, and the remaining addresses are not tried.
    if (fd >= 0) return std::make_unique<SocketTransport>(fd, timeouts.readMs);
    if (!failures.empty()) failures += "; ";
    failures += AddressText(a->ai_addr, a->ai_addrlen) + ": " + why;
  }
  // The message lists every address tried, each with its reason, separated by "; ".
  throw Error("cannot connect to " + host + " port " + service + ": " + failures);
}

}  // namespace http
