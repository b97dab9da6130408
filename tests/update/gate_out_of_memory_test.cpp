// The gate phase running out of memory: its own executable, as it replaces
// the program's allocation functions to fail large allocations on demand.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "platform/http/socket.h"
#include "tests/support/temp_dir.h"
#include "update/log/run_log.h"
#include "update/run/installation.h"
#include "update/run/update_run.h"

namespace {

// While not 0, every allocation of this many bytes or more fails.
std::atomic<std::size_t> failFrom{0};

}  // namespace

void* operator new(std::size_t size) {
  const std::size_t limit = failFrom.load(std::memory_order_relaxed);
  if (limit != 0 && size >= limit) throw std::bad_alloc();
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace updater {
namespace {

// The gate answers with `gateBody`, the catalogue is empty.
class TwoAnswers : public http::Connector {
 public:
  explicit TwoAnswers(std::string gateBody)
      : gate_("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(gateBody.size()) + "\r\n\r\n" + gateBody) {
    const std::string empty = testing_support::ZlibCompress("");
    catalogue_ = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(empty.size()) + "\r\n\r\n" + empty;
  }
  std::unique_ptr<http::Transport> Connect(const std::string&, std::uint16_t, const http::Timeouts&) override {
    return std::make_unique<Connection>(*this);
  }

 private:
  class Connection : public http::Transport {
   public:
    explicit Connection(TwoAnswers& server) : server_(server) {}
    void Send(std::string_view data) override { sent_.append(data); }
    std::size_t Receive(char* buffer, std::size_t size) override {
      if (!answer_) {
        const bool gate = sent_.rfind("GET /upd/?ACCDB=", 0) == 0;
        answer_ = std::make_unique<http::MemoryTransport>(
            std::vector<std::string>{gate ? server_.gate_ : server_.catalogue_});
      }
      return answer_->Receive(buffer, size);
    }
    void SetDeadline(std::optional<std::chrono::steady_clock::time_point>) override {}
    // Once asked, the answer (or the end after it) waits.
    bool HasPendingInput() override { return answer_ != nullptr; }

   private:
    TwoAnswers& server_;
    std::string sent_;
    std::unique_ptr<http::MemoryTransport> answer_;
  };

  std::string gate_;
  std::string catalogue_;
};

class ClosingWindow : public RunHost {
 public:
  explicit ClosingWindow(FormData& data) : data_(data) {}
  void StopTimer() override {}
  void CloseByProgram() override {
    data_.Tag.store(RunState::Closing);
    ++closes;
  }
  void ProcessMessages() override {}
  void ProcessMessagesFor(int) override {}
  void ShowMessage(const std::u16string&) override {}
  void ShowStatus(const std::u16string& text) override { statuses.push_back(text); }
  void ShowProgressMax(int) override {}
  void Wake() override {}

  int closes = 0;
  std::vector<std::u16string> statuses;

 private:
  FormData& data_;
};

// The answer arrives whole, but the memory to read it as text does not: the
// gate counts as not asked, so its RANDOM 0 does not end the run, and the
// run goes on to the catalogue and its close.
TEST(GateOutOfMemory, TheRunGoesOnAsWhenTheGateCannotBeAsked) {
  testing_support::TempDir dir;
  RunLog::Open(LocalPath(dir.ProgramPath(), names::kRunLog));
  const std::string body = "{\"RANDOM\":0,\"URL\":\"http://elsewhere.test/x\"}" + std::string(3u << 20, ' ');
  TwoAnswers server(body);
  FormData data;
  data.ExePath = dir.ProgramPath();
  data.UPURL = u"http://updates.test/upd";
  data.Connector = &server;
  ClosingWindow window(data);

  // The body's bytes (growing by doubling) take less than twice its size;
  // the same as UTF-16 text takes more.
  failFrom = 2 * body.size() + 1;
  RunUpdate(data, window);
  failFrom = 0;
  RunLog::Close();

  EXPECT_EQ(window.closes, 1);
  EXPECT_EQ(window.statuses, std::vector<std::u16string>{u"检测到 0个新文件！"});
  EXPECT_EQ(data.UPURL, u"http://updates.test/upd");
  const std::string log = testing_support::ReadBytes(dir / "AutoUpdate.log");
  EXPECT_NE(log.find("gate failed: std::bad_alloc; no rules apply"), std::string::npos) << log;
  EXPECT_NE(log.find("run-end nothing new"), std::string::npos) << log;
}

}  // namespace
}  // namespace updater
