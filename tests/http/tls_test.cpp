#include "platform/http/tls.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/http/http_client.h"
#include "platform/http/socket.h"

namespace {

// Lends the TLS layer an in-memory connection that the test keeps, to see
// what went out.
class Lent : public http::Transport {
 public:
  explicit Lent(http::MemoryTransport& memory) : memory_(memory) {}
  void Send(std::string_view data) override { memory_.Send(data); }
  std::size_t Receive(char* buffer, std::size_t size) override {
    return memory_.Receive(buffer, size);
  }
  void SetDeadline(std::optional<std::chrono::steady_clock::time_point>) override {}
  bool HasPendingInput() override { return memory_.HasPendingInput(); }

 private:
  http::MemoryTransport& memory_;
};

// The handshake over `incoming`; returns the failure text ("" if none).
std::string Handshake(http::MemoryTransport& memory, const std::string& host) {
  try {
    http::StartTls(std::make_unique<Lent>(memory), host, http::Timeouts{5000, 5000});
    return "";
  } catch (const http::Error& e) {
    return e.what();
  }
}

// Real servers are the nginx tests' business; these are the peers that are
// no TLS server at all.
TEST(Tls, PeerThatIsNoTlsServerFailsTheHandshakeWithAReason) {
  const struct {
    const char* name;
    std::vector<std::string> incoming;
  } cases[] = {
      {"ClosedAtOnce", {}},
      {"PlainHttpAnswer", {"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"}},
      {"CutInsideTheFirstRecord", {std::string("\x16\x03\x03\x00\x40\x02\x00\x00\x3c", 9)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::MemoryTransport memory(c.incoming);
    const std::string failure = Handshake(memory, "example.com");
    const std::string prefix = "TLS handshake with example.com failed: ";
    EXPECT_EQ(failure.substr(0, prefix.size()), prefix);
    EXPECT_GT(failure.size(), prefix.size() + 5) << failure;
    // The client spoke first: a TLS handshake record.
    ASSERT_GE(memory.sent().size(), 5u);
    EXPECT_EQ(memory.sent()[0], '\x16');
  }
}

TEST(Tls, ServerNameGoesOutForNamesNotForAddresses) {
  http::MemoryTransport named({});
  EXPECT_NE(Handshake(named, "updates.example.com"), "");
  EXPECT_NE(named.sent().find("updates.example.com"), std::string::npos);

  http::MemoryTransport numeric({});
  EXPECT_NE(Handshake(numeric, "10.1.2.3"), "");
  EXPECT_EQ(numeric.sent().find("10.1.2.3"), std::string::npos);
}

}  // namespace
