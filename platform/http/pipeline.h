#pragma once
// Requests sent ahead on one kept connection (HTTP/1.1 pipelining): on a far
// link a connection that waits for each answer before the next request
// spends a round trip per file; with a few requests on their way it carries
// bodies all the time instead.
//
// A request goes ahead only on a connection that has shown it keeps alive
// (an HTTP/1.1 answer with its own length, no "Connection: close"), only
// after every request before it went, and only while fewer than the depth
// are due. Answers are read in the order of the requests. What a connection
// leaves unanswered when it ends (a server's limit of requests per
// connection, an idle time-out, a "Connection: close") is sent again, in
// order, as if for the first time; a request whose answer failed or was cut
// fails alone. An answer that cannot be matched to its request turns
// pipelining off for the whole run.
#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/http_client.h"

namespace http {

// Whether a run's workers may send requests ahead; shared by them, and
// turned off for good by the first that meets an answer it cannot match.
class PipeliningSwitch {
 public:
  explicit PipeliningSwitch(bool on = true) : on_(on) {}
  bool On() const { return on_.load(); }
  // Turns pipelining off; true for the call that did.
  bool TurnOff() { return on_.exchange(false); }
  // How many requests a connection may carry in all: a server that ended a
  // connection after N answers with more requests on their way is sent at
  // most N per connection from then on, for a request it will not answer
  // may cost the answer before it (a server that closes with a request
  // unread may reset the connection, and the rest of that answer is lost).
  std::size_t RequestsPerConnection() const { return perConnection_.load(); }
  void LearnRequestsPerConnection(std::size_t answered) {
    std::size_t known = perConnection_.load();
    while (answered < known && !perConnection_.compare_exchange_weak(known, answered)) {
    }
  }

 private:
  std::atomic<bool> on_;
  std::atomic<std::size_t> perConnection_{static_cast<std::size_t>(-1)};
};

struct PipelineRequest {
  std::u16string url;
  // Sent after the fixed headers (a resumed download's range).
  std::vector<std::pair<std::string, std::string>> headers;
};

// One worker's requests in order; not thread-safe.
class Pipeline {
 public:
  // Requests in flight on one connection at most: enough to keep a link of
  // a few hundred milliseconds and tens of Mbit/s busy with small files,
  // and no more, since a request sent ahead takes its line from the list.
  // Measured with bench/wan_bench.sh (300 mixed files, 20 Mbit/s), time
  // over the link's limit at 200 ms: 1.46 with 4, 1.20 with 8, 1.11 with
  // 16; at 50 ms: 1.08, 1.04, 1.05.
  static constexpr std::size_t kDepth = 16;

  // `client` gives the time-outs, the connector and the proxies; its
  // connections and extra headers are the pipeline's own.
  Pipeline(const Client& client, PipeliningSwitch& pipelining, std::size_t depth = kDepth);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Requests added and not answered yet.
  std::size_t Due() const { return due_.size(); }
  // A request added now would go out at once, ahead of the answers due:
  // pipelining is on, a connection that keeps alive is held with nothing
  // unsent before it and room for one more request, and fewer than the
  // depth are due.
  bool Ready() const;
  // Adds a request; it goes out at once when Ready(), else when it is the
  // oldest due or its connection has shown it keeps alive.
  void Add(PipelineRequest request);
  // The answer to the oldest request due, its 2xx body streamed into `sink`
  // (as Client::Get does), and the request leaves the pipeline. Never
  // throws. Only failures of that request's own answer are its failures.
  // `beforeWaiting`, when given, runs once before the first wait for the
  // network (a connection, or bytes not arrived yet): the caller finishes
  // there what it held while answers came without waiting.
  // `stillWanted`, when given, is asked as the answer begins: for a request
  // sent ahead once its first bytes are at hand, for one that goes alone
  // before it is sent. False gives the request up unread (failure GivenUp):
  // it leaves the pipeline, and a connection that carried it is closed, as
  // its answer stands before the ones after it; those go again on a new one.
  Result Next(BodySink& sink, const std::function<void()>& beforeWaiting = {},
              const std::function<bool()>& stillWanted = {});
  // Gives up the requests due at the positions (0 the oldest) for which
  // `giveUp` holds, and returns how many. A connection that carried one of
  // them is closed, its answers not read; the requests kept that it carried
  // go again on a new one, in order. The caller's choice, not the server's:
  // it teaches nothing of the server's limits.
  std::size_t GiveUp(const std::function<bool(std::size_t)>& giveUp);
  // Forgets every request due and closes the connection.
  void Clear();
  // Why this pipeline turned pipelining off, once; empty otherwise.
  std::string TakeNotice();

 private:
  struct Waiting {
    PipelineRequest request;
    bool sent = false;
    // Sent while an answer before it was still due.
    bool ahead = false;
    int resent = 0;
    // What RequestOnKeptConnection said of its route.
    Result route;
  };
  void SendWaiting();
  // The connection is gone: whatever it carried unanswered goes again.
  // `endedByServer`: the server ended it in order after its answers.
  void DropConnection(bool endedByServer = false);
  // Marks the requests the connection carried unanswered to go again; true
  // when there were any.
  bool SendAgainLater();
  // Closes the connection held and forgets what was counted on it.
  void CloseConnection();
  // The oldest request leaves unread, given up by the caller.
  Result GiveUpOldest();
  void TurnOff(const std::string& why);
  // Reads the answer to the oldest request, sent ahead; nothing when the
  // connection ended before it and the request waits to go again.
  std::optional<Result> ReadAhead(BodySink& sink, std::function<void()>& beforeWaiting,
                                 const std::function<bool()>& stillWanted);

  Client client_;
  ConnectionCache connections_;
  PipeliningSwitch& pipelining_;
  const std::size_t depth_;
  std::deque<Waiting> due_;
  // Bytes read past an answer's end: the beginning of the next one.
  std::string carry_;
  // A request could not be sent whole: nothing more goes on the connection.
  bool sendFailed_ = false;
  // Answers to requests sent ahead on the connection held.
  std::size_t answeredAhead_ = 0;
  // Requests sent and answers read on the connection held, all told.
  std::size_t sentOnConnection_ = 0;
  std::size_t answeredOnConnection_ = 0;
  // Connections that ended before answering any request sent ahead.
  int silentEnds_ = 0;
  std::string notice_;
};

}  // namespace http
