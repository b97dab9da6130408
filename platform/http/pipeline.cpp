#include "platform/http/pipeline.h"

#include <optional>

#include "platform/http/response_parser.h"
#include "platform/http/sink_calls.h"
#include "platform/http/socket.h"
#include "platform/http/url.h"

namespace http {
namespace {

// Passes a response on to its sink unless, as its head arrives, the caller
// no longer wants it.
class WantedSink : public BodySink {
 public:
  WantedSink(BodySink& inner, const std::function<bool()>& stillWanted) : inner_(inner), stillWanted_(stillWanted) {}
  void Start(const ResponseHead& head) override {
    if (stillWanted_ && !stillWanted_()) {
      givenUp = true;
      throw Error("given up as its answer began", Failure::GivenUp);
    }
    inner_.Start(head);
  }
  void Write(const char* data, std::size_t size) override { inner_.Write(data, size); }
  bool givenUp = false;

 private:
  BodySink& inner_;
  const std::function<bool()>& stillWanted_;
};

// What an error answer's body may cost before its connection is given up
// for a new one.
constexpr std::uint64_t kMaxErrorBodyBytes = 1024 * 1024;

// An answer that cannot be taken as its request's: either it broke the
// framing (the request fails, nothing after it can be trusted) or it is a
// demand only a connection of the request's own can meet (sent again).
class Unmatched : public Error {
 public:
  Unmatched(const std::string& what, bool sendAgain) : Error(what), sendAgain(sendAgain) {}
  bool sendAgain;
};

std::string Describe(std::u16string_view text) {
  try {
    const Url url = ParseUrl(text);
    return std::string("GET ") + url.Scheme() + "://" + url.HostHeader() + url.target + ": ";
  } catch (const Error&) {
    return "GET: ";
  }
}

// The answer to a request sent ahead: a 2xx body goes to the sink as
// Client::Get hands it; an error status fails the request alone, its body
// read and dropped so that the answers after it can still be read.
class AheadListener : public ResponseListener {
 public:
  AheadListener(BodySink& sink, bool proxied) : sink_(sink), proxied_(proxied) {}

  void OnHead(const ResponseHead& head) override {
    status = head.status;
    // A proxy's demand for credentials is answered on a connection of the
    // request's own, where its exchange can take its steps.
    if (proxied_ && head.status == 407) throw Unmatched("the proxy asked for credentials", true);
    if (head.status < 200 || head.status > 299) {
      failedStatus = StatusFailure(head);
      return;
    }
    contentType = std::string(head.Header("Content-Type"));
    StartSink(sink_, head);
  }

  void OnBody(const char* data, std::size_t size) override {
    if (!failedStatus.empty()) {
      dropped_ += size;
      if (dropped_ > kMaxErrorBodyBytes) throw Error(failedStatus + " with a long body", Failure::Status);
      return;
    }
    WriteSink(sink_, data, size);
    bytes += size;
  }

  int status = 0;
  std::string contentType;
  std::string failedStatus;
  std::uint64_t bytes = 0;

 private:
  BodySink& sink_;
  bool proxied_;
  std::uint64_t dropped_ = 0;
};

}  // namespace

Pipeline::Pipeline(const Client& client, PipeliningSwitch& pipelining, std::size_t depth)
    : client_(client), pipelining_(pipelining), depth_(depth == 0 ? 1 : depth) {
  client_.connections = &connections_;
  client_.extraHeaders.clear();
}

Pipeline::~Pipeline() = default;

bool Pipeline::Ready() const {
  if (!pipelining_.On() || sendFailed_ || !connections_.Holding() || due_.size() >= depth_ ||
      sentOnConnection_ >= pipelining_.RequestsPerConnection()) {
    return false;
  }
  for (const Waiting& d : due_) {
    if (!d.sent) return false;
  }
  return true;
}

void Pipeline::Add(PipelineRequest request) {
  Waiting waiting;
  waiting.request = std::move(request);
  due_.push_back(std::move(waiting));
  SendWaiting();
}

void Pipeline::SendWaiting() {
  if (!pipelining_.On() || sendFailed_) return;
  bool inFlight = false;
  for (Waiting& d : due_) {
    if (d.sent) {
      inFlight = true;
      continue;
    }
    if (!connections_.transport_ || sentOnConnection_ >= pipelining_.RequestsPerConnection()) return;
    // An idle connection must have nothing to say, as for any reuse: what
    // came would be read as this request's answer.
    if (!inFlight && (!carry_.empty() || connections_.transport_->HasPendingInput())) {
      DropConnection();
      return;
    }
    std::string request;
    Result route;
    client_.extraHeaders = d.request.headers;
    if (!client_.RequestOnKeptConnection(d.request.url, request, route)) return;
    try {
      connections_.transport_->Send(request);
    } catch (const Error&) {
      // Part of it may have gone: the answers already due are read, then
      // the connection is left; this one goes on a new connection.
      sendFailed_ = true;
      return;
    }
    d.sent = true;
    ++sentOnConnection_;
    d.ahead = inFlight;
    d.route = std::move(route);
    inFlight = true;
  }
}

bool Pipeline::SendAgainLater() {
  bool unanswered = false;
  for (Waiting& d : due_) {
    if (!d.sent) continue;
    d.sent = false;
    d.ahead = false;
    ++d.resent;
    unanswered = true;
  }
  return unanswered;
}

void Pipeline::CloseConnection() {
  if (answeredAhead_ > 0) silentEnds_ = 0;
  answeredAhead_ = 0;
  sentOnConnection_ = 0;
  answeredOnConnection_ = 0;
  connections_.Clear();
  carry_.clear();
  sendFailed_ = false;
}

void Pipeline::DropConnection(bool endedByServer) {
  const bool unanswered = SendAgainLater();
  // Only a server that ends a connection in order after its answers shows
  // a limit; a cut or failed answer says nothing of one.
  if (endedByServer && unanswered && answeredOnConnection_ > 0) {
    pipelining_.LearnRequestsPerConnection(answeredOnConnection_);
  }
  // A connection that takes requests ahead but never answers them costs a
  // connection per answer; after two, the run sends one at a time.
  if (unanswered && answeredAhead_ == 0 && ++silentEnds_ >= 2) {
    TurnOff("two connections ended without answering requests sent ahead");
  }
  CloseConnection();
}

std::size_t Pipeline::GiveUp(const std::function<bool(std::size_t)>& giveUp) {
  std::deque<Waiting> kept;
  std::size_t givenUp = 0;
  bool sentOne = false;
  for (std::size_t i = 0; i < due_.size(); ++i) {
    if (giveUp(i)) {
      ++givenUp;
      sentOne = sentOne || due_[i].sent;
    } else {
      kept.push_back(std::move(due_[i]));
    }
  }
  due_.swap(kept);
  // Reading answers nobody wants could mean a large body; a new connection
  // costs a round trip.
  if (sentOne) {
    SendAgainLater();
    CloseConnection();
  }
  return givenUp;
}

Result Pipeline::GiveUpOldest() {
  Result result;
  result.failure = Failure::GivenUp;
  result.error = Describe(due_.front().request.url) + "given up before its answer was read";
  result.resent = due_.front().resent;
  const bool sent = due_.front().sent;
  due_.pop_front();
  if (sent) {
    SendAgainLater();
    CloseConnection();
  }
  return result;
}

void Pipeline::TurnOff(const std::string& why) {
  if (pipelining_.TurnOff()) notice_ = why;
}

std::string Pipeline::TakeNotice() { return std::exchange(notice_, std::string()); }

void Pipeline::Clear() {
  due_.clear();
  connections_.Clear();
  carry_.clear();
  sendFailed_ = false;
  answeredAhead_ = 0;
  sentOnConnection_ = 0;
  answeredOnConnection_ = 0;
}

Result Pipeline::Next(BodySink& sink, const std::function<void()>& beforeWaiting,
                      const std::function<bool()>& stillWanted) {
  std::function<void()> hook = beforeWaiting;
  for (;;) {
    if (due_.empty()) {
      Result none;
      none.failure = Failure::BadUrl;
      none.error = "no request due";
      return none;
    }
    if (due_.front().sent) {
      if (std::optional<Result> answered = ReadAhead(sink, hook, stillWanted)) {
        SendWaiting();
        return std::move(*answered);
      }
      // The connection ended before answering: the request goes again.
      continue;
    }
    // Its own request, as without pipelining: routes, proxies and their
    // credentials, a kept connection that ended while idle. Nothing after
    // it was sent, so giving it up here leaves the connection as it is.
    if (stillWanted && !stillWanted()) return GiveUpOldest();
    if (sendFailed_ || !carry_.empty() ||
        (pipelining_.On() && sentOnConnection_ >= pipelining_.RequestsPerConnection())) {
      DropConnection();
    }
    Waiting head = std::move(due_.front());
    due_.pop_front();
    client_.extraHeaders = head.request.headers;
    const bool reusing = connections_.Holding();
    if (hook) std::exchange(hook, nullptr)();
    // Its answer, too, is given up unread if it begins once the caller no
    // longer wants it; the connection goes with it.
    WantedSink wanted(sink, stillWanted);
    Result result = client_.Get(head.request.url, wanted);
    if (wanted.givenUp) {
      result = Result();
      result.failure = Failure::GivenUp;
      result.error = Describe(head.request.url) + "given up as its answer began";
      result.resent = head.resent;
      CloseConnection();
      SendWaiting();
      return result;
    }
    result.resent = head.resent;
    // The request took the connection kept idle or a new one.
    if (connections_.Holding()) {
      if (!reusing) {
        sentOnConnection_ = 0;
        answeredOnConnection_ = 0;
        answeredAhead_ = 0;
      }
      ++sentOnConnection_;
      ++answeredOnConnection_;
    } else {
      sentOnConnection_ = 0;
      answeredOnConnection_ = 0;
      answeredAhead_ = 0;
    }
    SendWaiting();
    return result;
  }
}

std::optional<Result> Pipeline::ReadAhead(BodySink& sink, std::function<void()>& beforeWaiting,
                                          const std::function<bool()>& stillWanted) {
  Waiting& head = due_.front();
  Transport& transport = *connections_.transport_;
  AheadListener listener(sink, head.route.route != "direct");
  ResponseParser parser(listener);
  bool answered = false;
  std::string failure;
  Failure kind = Failure::None;
  try {
    std::vector<char> buffer(64 * 1024);
    bool feeding = false;
    try {
      if (!carry_.empty()) {
        // The answer has begun: the caller may still give it up, unread.
        if (stillWanted && !stillWanted()) return GiveUpOldest();
        answered = true;
        const std::string bytes = std::exchange(carry_, std::string());
        feeding = true;
        carry_.assign(bytes, parser.Feed(bytes));
        feeding = false;
      }
      while (!parser.Done()) {
        if (beforeWaiting && !transport.HasPendingInput()) std::exchange(beforeWaiting, nullptr)();
        const std::size_t n = transport.Receive(buffer.data(), buffer.size());
        if (n == 0) {
          if (!answered) {
            DropConnection(true);
            return std::nullopt;
          }
          parser.Finish();
          break;
        }
        if (!answered && stillWanted && !stillWanted()) return GiveUpOldest();
        answered = true;
        feeding = true;
        const std::size_t used = parser.Feed(buffer.data(), n);
        feeding = false;
        carry_.append(buffer.data() + used, n - used);
      }
    } catch (const Unmatched&) {
      throw;
    } catch (const Error& e) {
      // Bytes that do not frame an answer: whatever follows cannot be
      // told apart from it.
      if (feeding && e.kind() == Failure::Receive) throw Unmatched(std::string("an answer could not be read: ") + e.what(), false);
      throw;
    }
  } catch (const Unmatched& e) {
    TurnOff(e.what());
    if (e.sendAgain) {
      // Matched in order but not for us to take ahead: sent again alone.
      DropConnection();
      return std::nullopt;
    }
    failure = e.what();
    kind = Failure::Receive;
  } catch (const Error& e) {
    // A reset before any byte of the answer: the connection ended while the
    // request waited; a time-out is the request's own.
    if (!answered && e.kind() != Failure::TimedOut) {
      DropConnection();
      return std::nullopt;
    }
    failure = e.what();
    kind = e.kind();
  }

  Result result = std::move(head.route);
  result.answered = answered;
  result.pipelined = head.ahead;
  result.resent = head.resent;
  result.status = listener.status;
  result.bytes = listener.bytes;
  const std::u16string url = head.request.url;
  due_.pop_front();
  if (kind != Failure::None) {
    result.failure = kind;
    result.error = Describe(url) + failure;
    DropConnection();
    return result;
  }
  ++answeredAhead_;
  ++answeredOnConnection_;
  result.contentType = std::move(listener.contentType);
  if (!listener.failedStatus.empty()) {
    result.failure = Failure::Status;
    result.error = Describe(url) + listener.failedStatus;
  }
  bool sentAhead = false;
  for (const Waiting& d : due_) sentAhead = sentAhead || d.sent;
  if (!sentAhead && !carry_.empty()) {
    TurnOff("bytes arrived that no request asked for");
    DropConnection();
  } else if (!parser.KeepsConnectionForNext()) {
    // "Connection: close", an HTTP/1.0 answer or one that ends with the
    // connection: what follows goes on a new one.
    DropConnection(true);
  }
  return result;
}

}  // namespace http
