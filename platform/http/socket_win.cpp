#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/http/http_client.h"
#include "platform/http/socket.h"
#include "platform/http/socket_wait.h"
#include "platform/os/system_message_win.h"

namespace http {
namespace {

using Clock = std::chrono::steady_clock;

std::string SystemText(int error) {
  std::string text = os::SystemMessage(static_cast<unsigned long>(error));
  if (text.empty()) text = "system error";
  return text + " (error " + std::to_string(error) + ")";
}

[[noreturn]] void Fail(const std::string& what, int error) {
  throw Error(what + ": " + SystemText(error));
}

// Winsock is started once per process and never stopped: other threads may
// still hold sockets when static objects go away.
void EnsureWinsock() {
  static const int started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) Fail("WSAStartup", started);
}

// What a wait is for. Only a connection attempt watches the exception set,
// where Winsock reports a failed connect; it also reports urgent
// (out-of-band) data there until it is read with MSG_OOB, which we never
// do, so a read or send that watched it would wake at once, again and again,
// and never reach its time-out.
enum class Ready { Connected, Writable, Readable };

// One select on the socket: the count of ready sets, or SOCKET_ERROR.
// `limit` nullptr: no limit.
int SelectOnce(SOCKET s, Ready ready, timeval* limit) {
  fd_set wanted;
  fd_set failed;
  FD_ZERO(&wanted);
  FD_ZERO(&failed);
  FD_SET(s, &wanted);
  FD_SET(s, &failed);
  fd_set* readable = ready == Ready::Readable ? &wanted : nullptr;
  fd_set* writable = ready == Ready::Readable ? nullptr : &wanted;
  fd_set* exceptions = ready == Ready::Connected ? &failed : nullptr;
  return select(0, readable, writable, exceptions, limit);
}

// Waits until the socket is `ready`; false when `timeoutMs` (0: no limit)
// has passed first.
bool WaitFor(SOCKET s, Ready ready, int timeoutMs) {
  return socket_wait::WaitWithin(timeoutMs, [&](int leftMs) {
    timeval wait{};
    timeval* limit = nullptr;
    if (leftMs >= 0) {
      wait.tv_sec = static_cast<long>(leftMs / 1000);
      wait.tv_usec = static_cast<long>((leftMs % 1000) * 1000);
      limit = &wait;
    }
    const int count = SelectOnce(s, ready, limit);
    if (count == SOCKET_ERROR) Fail("select", WSAGetLastError());
    return count > 0 ? socket_wait::Outcome::Ready : socket_wait::Outcome::TimedOut;
  });
}

class SocketHandle {
 public:
  explicit SocketHandle(SOCKET s) : s_(s) {}
  ~SocketHandle() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
  }
  SocketHandle(const SocketHandle&) = delete;
  SocketHandle& operator=(const SocketHandle&) = delete;
  SOCKET get() const { return s_; }
  SOCKET release() { return std::exchange(s_, INVALID_SOCKET); }

 private:
  SOCKET s_;
};

SOCKET OpenStreamSocket(int family, int protocol) {
  // Not inherited by the programs we start.
  SOCKET s = WSASocketW(family, SOCK_STREAM, protocol, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
    s = WSASocketW(family, SOCK_STREAM, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s != INVALID_SOCKET) {
      SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    }
  }
  if (s == INVALID_SOCKET) Fail("socket", WSAGetLastError());
  SocketHandle guard(s);
  u_long nonBlocking = 1;
  if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) Fail("ioctlsocket(FIONBIO)", WSAGetLastError());
  return guard.release();
}

std::string AddressText(const sockaddr* address, std::size_t length) {
  char host[NI_MAXHOST] = "?";
  char service[NI_MAXSERV] = "?";
  getnameinfo(address, static_cast<socklen_t>(length), host, sizeof host, service, sizeof service,
              NI_NUMERICHOST | NI_NUMERICSERV);
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on the chain
  // of operator+ once this is inlined.
  const bool v6 = address->sa_family == AF_INET6;
  std::string text = v6 ? "[" : "";
  text += host;
  text += v6 ? "]:" : ":";
  text += service;
  return text;
}

bool WouldBlock(int error) { return error == WSAEWOULDBLOCK || error == WSAEINTR; }

class SocketTransport : public Transport {
 public:
  SocketTransport(SOCKET s, int readTimeoutMs) : s_(s), limits_(readTimeoutMs) {}

  void Send(std::string_view data) override {
    while (!data.empty()) {
      Await(Ready::Writable, "send: no room");
      const int piece = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
      const int sent = send(s_.get(), data.data(), piece, 0);
      if (sent == SOCKET_ERROR) {
        const int error = WSAGetLastError();
        if (WouldBlock(error)) continue;
        Fail("send", error);
      }
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  std::size_t Receive(char* buffer, std::size_t size) override {
    const int wanted = static_cast<int>(std::min<std::size_t>(size, 1 << 20));
    for (;;) {
      Await(Ready::Readable, "read timed out: no data");
      const int received = recv(s_.get(), buffer, wanted, 0);
      if (received != SOCKET_ERROR) return static_cast<std::size_t>(received);
      const int error = WSAGetLastError();
      if (!WouldBlock(error)) Fail("recv", error);
    }
  }

  void SetDeadline(std::optional<Clock::time_point> deadline) override {
    limits_.SetDeadline(deadline);
  }

  bool HasPendingInput() override {
    // The end of the connection and a reset show as readable as well.
    timeval now{};
    return SelectOnce(s_.get(), Ready::Readable, &now) != 0;
  }

 private:
  void Await(Ready ready, const char* what) {
    limits_.Await(what, [&](int limitMs) { return WaitFor(s_.get(), ready, limitMs); });
  }

  SocketHandle s_;
  socket_wait::Limits limits_;
};

SOCKET TryConnect(const ADDRINFOW& address, int timeoutMs, std::string& why) {
  SOCKET opened = INVALID_SOCKET;
  try {
    opened = OpenStreamSocket(address.ai_family, address.ai_protocol);
  } catch (const Error& e) {
    why = e.what();
    return INVALID_SOCKET;
  }
  SocketHandle s(opened);
  if (connect(s.get(), address.ai_addr, static_cast<int>(address.ai_addrlen)) == 0) {
    return s.release();
  }
  const int started = WSAGetLastError();
  if (started != WSAEWOULDBLOCK) {
    why = SystemText(started);
    return INVALID_SOCKET;
  }
  if (!WaitFor(s.get(), Ready::Connected, timeoutMs)) {
    why = "timed out after " + std::to_string(timeoutMs) + " ms";
    return INVALID_SOCKET;
  }
  int error = 0;
  int length = sizeof error;
  if (getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
    error = WSAGetLastError();
  }
  if (error != 0) {
    why = SystemText(error);
    return INVALID_SOCKET;
  }
  return s.release();
}

}  // namespace

std::unique_ptr<Transport> ConnectTcp(const std::string& host, std::uint16_t port,
                                      const Timeouts& timeouts) {
  EnsureWinsock();
  // The host is 7-bit ASCII here, so widening is enough.
  const std::wstring wideHost(host.begin(), host.end());
  const std::string service = std::to_string(port);
  const std::wstring wideService(service.begin(), service.end());
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  ADDRINFOW* found = nullptr;
  const int resolved = GetAddrInfoW(wideHost.c_str(), wideService.c_str(), &hints, &found);
  if (resolved != 0) throw Error("cannot resolve \"" + host + "\": " + SystemText(resolved));
  std::unique_ptr<ADDRINFOW, decltype(&FreeAddrInfoW)> addresses(found, &FreeAddrInfoW);

  std::string failures;
  for (const ADDRINFOW* a = found; a != nullptr; a = a->ai_next) {
    std::string why;
    const SOCKET s = TryConnect(*a, timeouts.connectMs, why);
    if (s != INVALID_SOCKET) return std::make_unique<SocketTransport>(s, timeouts.readMs);
    if (!failures.empty()) failures += "; ";
    failures += AddressText(a->ai_addr, a->ai_addrlen) + ": " + why;
  }
  throw Error("cannot connect to " + host + " port " + service + ": " + failures);
}

}  // namespace http
