#pragma once
// Stand-ins for a whole update run in one process: an in-memory server that
// answers by a fixed table, without sockets, and a window that records what
// the run asks it to show.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http/socket.h"
#include "update/run/form_data.h"

namespace updater::stand_in {

inline std::string Response(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}
inline std::string Ok(const std::string& body) { return Response(200, body); }
// An answer for TableServer that refuses the connection instead.
inline constexpr char kRefuse[] = "refuse";

// A target missing from the table gets 404, and kRefuse refuses the
// connection; the targets asked for are recorded.
class TableServer : public http::Connector {
 public:
  explicit TableServer(std::map<std::string, std::string> answers) : answers_(std::move(answers)) {}

  std::unique_ptr<http::Transport> Connect(const std::string&, std::uint16_t, const http::Timeouts&) override {
    return std::make_unique<Connection>(*this);
  }
  std::vector<std::string> Targets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return targets_;
  }

 private:
  class Connection : public http::Transport {
   public:
    explicit Connection(TableServer& server) : server_(server) {}
    void Send(std::string_view data) override { sent_.append(data); }
    std::size_t Receive(char* buffer, std::size_t size) override {
      if (!answer_) {
        const std::size_t space = sent_.find(' ');
        const std::string target = sent_.substr(space + 1, sent_.find(' ', space + 1) - space - 1);
        std::string raw = server_.Answer(target);
        if (raw == kRefuse) throw http::Error("connection reset by the stand-in server");
        answer_ = std::make_unique<http::MemoryTransport>(std::vector<std::string>{std::move(raw)});
      }
      return answer_->Receive(buffer, size);
    }
    // Answers come at once: no wait to bound.
    void SetDeadline(std::optional<std::chrono::steady_clock::time_point>) override {}
    // Once asked, the answer (or the end after it) waits.
    bool HasPendingInput() override { return answer_ != nullptr; }

   private:
    TableServer& server_;
    std::string sent_;
    std::unique_ptr<http::MemoryTransport> answer_;
  };

  std::string Answer(const std::string& target) {
    std::lock_guard<std::mutex> lock(mutex_);
    targets_.push_back(target);
    const auto found = answers_.find(target);
    return found == answers_.end() ? Response(404, "") : found->second;
  }

  const std::map<std::string, std::string> answers_;
  std::mutex mutex_;
  std::vector<std::string> targets_;
};

// The window as the run sees it: records what it is asked to show.
class FakeWindow : public RunHost {
 public:
  explicit FakeWindow(FormData& data) : data_(data) {}
  void StopTimer() override { ++timerStops; }
  void CloseByProgram() override {
    data_.Tag.store(RunState::Closing);
    ++closes;
  }
  void ProcessMessages() override {}
  void ProcessMessagesFor(int milliseconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
  void ShowMessage(const std::u16string& text) override { messages.push_back(text); }
  void ShowStatus(const std::u16string& text) override { statuses.push_back(text); }
  void ShowProgressMax(int maximum) override { progressMax = maximum; }
  void Wake() override {}

  int timerStops = 0;
  int closes = 0;
  int progressMax = -1;
  std::vector<std::u16string> statuses;
  std::vector<std::u16string> messages;

 private:
  FormData& data_;
};

}  // namespace updater::stand_in
