/*
 * Serves HTTP/1.1 on a loopback port chosen by the system for tests, with a small shim covering
 * the socket calls that differ between Winsock and POSIX. An acceptor thread polls the listener
 * and starts one thread per connection. Each connection thread reads request heads, records them,
 * picks the first script for the target that still has uses left, then waits at whatever barriers
 * the response sets before sending it in the shaped way it asks for. All shared state sits under
 * one mutex with one condition variable, notified on each new request, late send, release and
 * stop. The destructor stops and joins every thread before checking that each expected request
 * came.
 */
#include "tests/support/scripted_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

// The few socket calls that differ between Winsock and POSIX; everything
// below the shim is common.
#ifdef _WIN32
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

namespace {
using NativeSocket = SOCKET;
constexpr NativeSocket kNoSocket = INVALID_SOCKET;
// MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE.
constexpr int kSendFlags = 0;

void StartSockets() {
  // WSAStartup runs once per process through a function-local static; a failure is remembered and
  // thrown again on every later call.
  static const int started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) throw std::runtime_error("WSAStartup failed: " + std::to_string(started));
}
int LastSocketError() { return WSAGetLastError(); }
void CloseSocket(NativeSocket s) { closesocket(s); }
void NotInherited(NativeSocket s) {
  // Keeps the socket out of processes the test starts, so none holds a connection open after the
  // server closes it.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}
void ShutdownSend(NativeSocket s) { shutdown(s, SD_SEND); }
// True when the socket has something to read (or a connection to accept).
bool Readable(NativeSocket s, int ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  // Splits the milliseconds into seconds and microseconds, so 20 becomes {0, 20000}.
  timeval wait{ms / 1000, (ms % 1000) * 1000};
  return select(0, &set, nullptr, nullptr, &wait) > 0;
}
}  // namespace
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
using NativeSocket = int;
constexpr NativeSocket kNoSocket = -1;
constexpr int kSendFlags = MSG_NOSIGNAL;

void StartSockets() {}
int LastSocketError() { return errno; }
void CloseSocket(NativeSocket s) { close(s); }
void NotInherited(NativeSocket s) { fcntl(s, F_SETFD, FD_CLOEXEC); }
void ShutdownSend(NativeSocket s) { shutdown(s, SHUT_WR); }
bool Readable(NativeSocket s, int ms) {
  pollfd entry{s, POLLIN, 0};
  return poll(&entry, 1, ms) > 0;
}
}  // namespace
#endif

namespace testing_support {
namespace {

// How often waiting loops wake to check `stopping`.
constexpr int kPollMs = 20;
// A connection whose unfinished head grows past this size is dropped.
constexpr std::size_t kMaxRequestHead = 64 * 1024;

std::string Head(int code, const std::string& reason) {
  return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n";
}

std::string TypeHeader(const std::string& contentType) {
  return contentType.empty() ? std::string() : "Content-Type: " + contentType + "\r\n";
}

struct Script {
  std::string target;
  ScriptedResponse response;
  int times = 0;  // -1: any number
  // Counts every request answered by this script, including those over its limit.
  int served = 0;
};

}  // namespace

ScriptedResponse ScriptedResponse::Ok(std::string body, std::string contentType) {
  // Content-Length is the body's size in bytes.
  ScriptedResponse r;
  r.raw = Head(200, "OK") + TypeHeader(contentType) +
          "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return r;
}

ScriptedResponse ScriptedResponse::Status(int code, std::string reason, std::string body) {
  ScriptedResponse r;
  r.raw = Head(code, reason);
  // These statuses carry no body, so no length either.
  const bool bodiless = code < 200 || code == 204 || code == 304;
  if (!bodiless) {
    // A Content-Type is added only when there is a body; the length is sent even for an empty one.
    if (!body.empty()) r.raw += TypeHeader("text/html");
    r.raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  r.raw += "Connection: close\r\n\r\n";
  if (!bodiless) r.raw += body;
  return r;
}

ScriptedResponse ScriptedResponse::Chunked(const std::vector<std::string>& pieces,
                                           std::string contentType) {
  static const char* const kHex = "0123456789abcdef";
  ScriptedResponse r;
  r.raw = Head(200, "OK") + TypeHeader(contentType) +
          "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  for (const std::string& piece : pieces) {
    // An empty chunk would end the body early.
    if (piece.empty()) continue;
    std::string size;
    // Writes the size in lowercase hex, most significant digit first: 300 gives 'c', then '2',
    // then '1', so "12c".
    for (std::size_t n = piece.size(); n > 0; n /= 16) size.insert(size.begin(), kHex[n % 16]);
    r.raw += size + "\r\n" + piece + "\r\n";
  }
  r.raw += "0\r\n\r\n";
  return r;
}

ScriptedResponse ScriptedResponse::KeepAlive(std::string body, std::string contentType) {
  ScriptedResponse r;
  r.raw = Head(200, "OK") + TypeHeader(contentType) +
          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // With close false, Answer reports the connection as still usable and Serve reads the next
  // request.
  r.close = false;
  return r;
}

ScriptedResponse ScriptedResponse::UntilClose(std::string body, std::string contentType) {
  ScriptedResponse r;
  // No length header, so the client can only find the body's end when the connection closes.
  r.raw = Head(200, "OK") + TypeHeader(contentType) + "Connection: close\r\n\r\n" + body;
  r.close = true;
  return r;
}

struct ScriptedServer::Impl {
  NativeSocket listener = kNoSocket;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Script> scripts;
  std::vector<std::string> requests;
  std::vector<std::string> targets;
  std::vector<std::thread> connections;
  // Counts every connection accepted, never reduced when one ends.
  std::size_t accepted = 0;
  // Once set it stays set, so late bytes of any later response go out without waiting.
  bool lateAllowed = false;
  std::size_t lateSent = 0;
  bool forget = false;
  // Names stay released for the server's whole life.
  std::set<std::string> released;
  std::thread acceptor;

  void Accept() {
    while (!stopping) {
      // Polls with a timeout so the loop sees `stopping` within kPollMs; a failed accept just
      // tries again.
      if (!Readable(listener, kPollMs)) continue;
      const NativeSocket s = accept(listener, nullptr, nullptr);
      if (s == kNoSocket) continue;
      NotInherited(s);
      std::lock_guard<std::mutex> lock(mutex);
      // The thread is added under the mutex; once the acceptor has been joined, the vector is
      // final for the destructor's joins.
      ++accepted;
      connections.emplace_back([this, s] { Serve(s); });
    }
  }

  // Waits for `duration`, cut short by the server stopping; false then.
  bool Pause(std::chrono::milliseconds duration) {
    // Returns at once for a zero or negative duration. Otherwise a stop notification cuts the wait
    // short and makes the result false.
    if (duration.count() <= 0) return !stopping;
    std::unique_lock<std::mutex> lock(mutex);
    return !changed.wait_for(lock, duration, [this] { return stopping.load(); });
  }

  // Reads up to and including the blank line that ends a request head;
  // false at the connection's end, the server's stop or the deadline.
  bool ReadHead(NativeSocket s, std::string& pending, std::string& head,
                std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max()) {
    for (;;) {
      // The deadline is checked once per pass, so the return may come up to one poll interval
      // late.
      if (std::chrono::steady_clock::now() > deadline) return false;
      // `pending` carries bytes read past a head into the next call, so requests sent ahead are
      // kept. Request bodies are not parsed, so any body bytes become the start of the next head.
      const std::size_t end = pending.find("\r\n\r\n");
      if (end != std::string::npos) {
        head = pending.substr(0, end + 4);
        pending.erase(0, end + 4);
        return true;
      }
      if (pending.size() > kMaxRequestHead) return false;
      if (stopping) return false;
      if (!Readable(s, kPollMs)) continue;
      char buffer[4096];
      const int n = recv(s, buffer, sizeof buffer, 0);
      // Zero means the peer closed; a negative value is an error.
      if (n <= 0) return false;
      pending.append(buffer, static_cast<std::size_t>(n));
    }
  }

  bool SendAll(NativeSocket s, const char* data, std::size_t size) {
    while (size > 0) {
      // Each send takes at most 64 KiB, so the count fits the int that send takes, and partial
      // sends advance `data` until all has gone.
      const int piece = static_cast<int>(std::min<std::size_t>(size, 64 * 1024));
      const int n = send(s, data, piece, kSendFlags);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  bool SendUrgent(NativeSocket s, const std::string& bytes, std::chrono::milliseconds pause) {
    for (const char c : bytes) {
      // Each byte is followed by a pause, including the last, which gives the pause before `raw`;
      // a failed send or a stop ends the answer.
      if (send(s, &c, 1, kSendFlags | MSG_OOB) != 1 || !Pause(pause)) return false;
    }
    return true;
  }

  // Waits until the test lets the late bytes go, then sends them.
  bool SendLate(NativeSocket s, const std::string& late) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      // No time limit here: only SendLateBytes or the server stopping lets this go on.
      changed.wait(lock, [this] { return lateAllowed || stopping.load(); });
      if (stopping) return false;
    }
    const bool sent = SendAll(s, late.data(), late.size());
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Counted only on success; the notify below wakes SendLateBytes, which waits for this count
      // to grow.
      if (sent) ++lateSent;
    }
    changed.notify_all();
    return sent;
  }

  // False when the connection cannot go on.
  bool Answer(NativeSocket s, const ScriptedResponse& response) {
    if (!Pause(response.delay)) return false;
    if (!SendUrgent(s, response.urgent, response.pause)) return false;
    // cutAfter defaults to the largest size_t, so by default all of `raw` is sent.
    const std::size_t total = std::min(response.cutAfter, response.raw.size());
    // With pieceSize 0 everything goes in one piece. With 10 bytes, pieceSize 4 and cutAfter 9,
    // pieces of 4, 4 and 1 go out with a pause before the second and third.
    const std::size_t pieceSize = response.pieceSize == 0 ? total : response.pieceSize;
    for (std::size_t offset = 0; offset < total; offset += pieceSize) {
      if (offset > 0 && !Pause(response.pause)) return false;
      if (!SendAll(s, response.raw.data() + offset, std::min(pieceSize, total - offset))) {
        return false;
      }
    }
    const std::string blanks(64 * 1024, ' ');
    // Blanks come from one reused 64 KiB buffer; sending stops on the server stopping or a failed
    // send, as when the client has gone.
    for (std::uint64_t left = response.blanks; left > 0 && !stopping;) {
      const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, blanks.size()));
      if (!SendAll(s, blanks.data(), piece)) return false;
      left -= piece;
    }
    if (!response.late.empty() && !SendLate(s, response.late)) return false;
    // The connection carries on only when the response keeps it open and was not cut short.
    return !response.close && response.cutAfter >= response.raw.size();
  }

  void Serve(NativeSocket s) {
    std::string pending;
    std::string head;
    // Requests read ahead of their turn, waiting for their answers.
    std::deque<std::string> ahead;
    // Heads read on this connection, counting those still in `ahead`.
    std::size_t arrived = 0;
    bool reset = false;
    for (;;) {
      if (!ahead.empty()) {
        head = std::move(ahead.front());
        ahead.pop_front();
      } else if (ReadHead(s, pending, head)) {
        ++arrived;
      } else {
        break;
      }
      // The target is the second word of the request line.
      const std::size_t lineEnd = head.find("\r\n");
      const std::size_t first = head.find(' ');
      // For "GET /a?b HTTP/1.1" the spaces are at 3 and 8, giving "/a?b". A request line with
      // fewer than two spaces becomes the target as a whole.
      const std::size_t second = first < lineEnd ? head.find(' ', first + 1) : std::string::npos;
      const std::string target =
          second < lineEnd ? head.substr(first + 1, second - first - 1) : head.substr(0, lineEnd);

      ScriptedResponse response;
      std::string failure;
      {
        std::lock_guard<std::mutex> lock(mutex);
        requests.push_back(head);
        targets.push_back(target);
        Script* chosen = nullptr;
        Script* exhausted = nullptr;
        // The first script with uses left wins. If none has any, the last matching script answers
        // once more and the test fails. With no matching script at all, the answer is a 404.
        for (Script& script : scripts) {
          if (script.target != target) continue;
          if (script.times < 0 || script.served < script.times) {
            chosen = &script;
            break;
          }
          exhausted = &script;
        }
        if (chosen != nullptr) {
          ++chosen->served;
          response = chosen->response;
        } else if (exhausted != nullptr) {
          ++exhausted->served;
          response = exhausted->response;
          failure = "more requests than expected for \"" + target +
                    "\": " + std::to_string(exhausted->served);
        } else {
          response = ScriptedResponse::Status(404, "Not Found");
          failure = "unexpected request for \"" + target + "\"";
        }
      }
      // Wakes WaitForRequests and any connection waiting for a total number of requests.
      changed.notify_all();
      if (!failure.empty()) ADD_FAILURE() << "scripted server: " << failure;
      if (arrived < response.afterRequests) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::string next;
        // Reads further heads into `ahead`, to be answered in turn after this one, for at most 10
        // seconds.
        while (arrived < response.afterRequests && ReadHead(s, pending, next, deadline)) {
          ahead.push_back(std::move(next));
          ++arrived;
        }
        if (arrived < response.afterRequests) {
          ADD_FAILURE() << "scripted server: \"" << target << "\" waited for " << response.afterRequests
                        << " requests on its connection, " << arrived << " came";
          break;
        }
      }
      if (response.afterRequestsInAll > 0) {
        std::unique_lock<std::mutex> lock(mutex);
        // `requests` counts the requests of every connection; a stop ends the wait early without a
        // failure.
        if (!changed.wait_for(lock, std::chrono::seconds(10), [&] {
              return stopping.load() || requests.size() >= response.afterRequestsInAll;
            })) {
          ADD_FAILURE() << "scripted server: \"" << target << "\" waited for " << response.afterRequestsInAll
                        << " requests in all, " << requests.size() << " came";
          break;
        }
      }
      if (!response.heldUntil.empty()) {
        std::unique_lock<std::mutex> lock(mutex);
        // Waits with no time limit except the server stopping.
        changed.wait(lock, [&] { return stopping.load() || released.count(response.heldUntil) > 0; });
        if (stopping) break;
      }
      // Set before answering, so a connection whose answer fails part-way still closes with a
      // reset.
      reset = response.reset;
      if (!Answer(s, response)) break;
    }
    if (reset) {
      // A zero linger time makes the close a reset.
      linger abort{1, 0};
      setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
    } else {
      // Ending the send side first lets the client read an orderly end of stream before the socket
      // closes.
      ShutdownSend(s);
    }
    CloseSocket(s);
  }
};

ScriptedServer::ScriptedServer() : impl_(std::make_unique<Impl>()) {
  StartSockets();
  Impl& m = *impl_;
  // Only IPv4 loopback is served.
  m.listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (m.listener == kNoSocket) {
    throw std::runtime_error("scripted server: socket failed: " +
                             std::to_string(LastSocketError()));
  }
  NotInherited(m.listener);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which getsockname then reads back.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (bind(m.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(m.listener, SOMAXCONN) != 0 ||
      getsockname(m.listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int error = LastSocketError();
    CloseSocket(m.listener);
    throw std::runtime_error("scripted server: cannot listen: " + std::to_string(error));
  }
  m.port = ntohs(address.sin_port);
  // The acceptor holds a reference to Impl, which the unique_ptr keeps alive until the destructor
  // has joined every thread.
  m.acceptor = std::thread([&m] { m.Accept(); });
}

ScriptedServer::~ScriptedServer() {
  Impl& m = *impl_;
  {
    // Setting `stopping` under the mutex means no waiter can check its predicate and then miss the
    // notify.
    std::lock_guard<std::mutex> lock(m.mutex);
    m.stopping = true;
  }
  m.changed.notify_all();
  m.acceptor.join();
  // No new connection threads once the acceptor has ended.
  for (std::thread& t : m.connections) t.join();
  CloseSocket(m.listener);
  // Only the check for missing requests is skipped; failures for unexpected requests were already
  // reported as they came.
  if (m.forget) return;
  for (const Script& script : m.scripts) {
    // Allow scripts have times -1 and are never checked.
    if (script.times >= 0 && script.served < script.times) {
      ADD_FAILURE() << "scripted server: expected " << script.times << " request(s) for \""
                    << script.target << "\", got " << script.served;
    }
  }
}

std::uint16_t ScriptedServer::port() const { return impl_->port; }

std::string ScriptedServer::BaseUrl() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

void ScriptedServer::Expect(const std::string& target, ScriptedResponse response, int times) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // A negative count becomes 0, which forbids the target.
  impl_->scripts.push_back(Script{target, std::move(response), std::max(times, 0), 0});
}

void ScriptedServer::Allow(const std::string& target, ScriptedResponse response) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->scripts.push_back(Script{target, std::move(response), -1, 0});
}

std::vector<std::string> ScriptedServer::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->requests;
}

std::size_t ScriptedServer::Connections() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->accepted;
}

std::vector<std::string> ScriptedServer::Targets() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->targets;
}

bool ScriptedServer::WaitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->requests.size() >= count; });
}

bool ScriptedServer::SendLateBytes(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  // True only when a send completes after this call; the flag stays set, so later late bytes go
  // without another call.
  const std::size_t before = impl_->lateSent;
  impl_->lateAllowed = true;
  impl_->changed.notify_all();
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->lateSent > before; });
}

void ScriptedServer::Release(const std::string& name) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Wakes answers already held under this name; later ones with the same name are not held at
    // all.
    impl_->released.insert(name);
  }
  impl_->changed.notify_all();
}

void ScriptedServer::ForgetExpectations() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Affects only the destructor's check for expected requests that never came.
  impl_->forget = true;
}

}  // namespace testing_support
