// HTTPS through the client against a TLS server of the test's own on
// 127.0.0.1: OpenSSL's server side, with a certificate authority made for
// the run that the client trusts through OpenSSL's SSL_CERT_FILE. The client
// reads its trust store once per process, so this is a binary of its own
// and the authority lives as long as the process.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/http_client.h"
#include "tests/support/temp_dir.h"

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct ContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

void Require(bool done, const char* what) {
  if (!done) throw std::runtime_error(std::string("test certificates: ") + what + " failed");
}

Key NewKey() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Require(key != nullptr, "EC key generation");
  return key;
}

// A certificate for `key`, signed by `issuerKey` (the issuer's certificate
// `issuer`, or none for a self-signed one), with the given extensions.
Certificate NewCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
                           const std::map<int, std::string>& extensions, long serial) {
  Certificate made(X509_new());
  X509* c = made.get();
  Require(c != nullptr && X509_set_version(c, 2) == 1, "X509_new");
  Require(ASN1_INTEGER_set(X509_get_serialNumber(c), serial) == 1, "serial");
  Require(X509_gmtime_adj(X509_getm_notBefore(c), -3600) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(c), 86400) != nullptr,
          "dates");
  Require(X509_set_pubkey(c, key) == 1, "public key");
  X509_NAME* subject = X509_get_subject_name(c);
  Require(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                                     0) == 1,
          "subject");
  Require(X509_set_issuer_name(c, issuer != nullptr ? X509_get_subject_name(issuer) : subject) == 1,
          "issuer");
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer != nullptr ? issuer : c, c, nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    Require(extension != nullptr, "extension");
    const int added = X509_add_ext(c, extension, -1);
    X509_EXTENSION_free(extension);
    Require(added == 1, "adding an extension");
  }
  Require(X509_sign(c, issuerKey, EVP_sha256()) > 0, "signing");
  return made;
}

// The run's authority and the server's certificate for 127.0.0.1.
struct Pki {
  testing_support::TempDir folder;
  Key authorityKey = NewKey();
  Certificate authority;
  Key serverKey = NewKey();
  Certificate server;

  Pki() {
    authority = NewCertificate(authorityKey.get(), "Loopback Test Authority", nullptr,
                               authorityKey.get(),
                               {{NID_basic_constraints, "critical,CA:TRUE"},
                                {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                {NID_subject_key_identifier, "hash"}},
                               1);
    server = NewCertificate(serverKey.get(), "loopback test server", authority.get(),
                            authorityKey.get(),
                            {{NID_basic_constraints, "critical,CA:FALSE"},
                             {NID_key_usage, "critical,digitalSignature"},
                             {NID_ext_key_usage, "serverAuth"},
                             {NID_subject_alt_name, "IP:127.0.0.1"}},
                            2);
    const std::string file = (folder.path() / "authority.pem").string();
    FILE* out = std::fopen(file.c_str(), "w");
    Require(out != nullptr, "opening authority.pem");
    const int written = PEM_write_X509(out, authority.get());
    Require(std::fclose(out) == 0 && written == 1, "writing authority.pem");
    // OpenSSL's default trust store, as every OpenSSL program reads it.
    setenv("SSL_CERT_FILE", file.c_str(), 1);
    setenv("SSL_CERT_DIR", (folder.path() / "no-such-folder").string().c_str(), 1);
  }
};

// Answers requests over TLS by target: "/one" and "/chatty" get a kept-open
// answer, "/chatty" followed by the bytes of another answer once the test
// calls SendLateBytes(); any other target gets silence.
class TlsServer {
 public:
  explicit TlsServer(Pki& pki) {
    context_.reset(SSL_CTX_new(TLS_server_method()));
    Require(context_ != nullptr, "SSL_CTX_new");
    Require(SSL_CTX_use_certificate(context_.get(), pki.server.get()) == 1 &&
                SSL_CTX_use_PrivateKey(context_.get(), pki.serverKey.get()) == 1,
            "server certificate");
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (listener_ >= 0) close(listener_);
      throw std::runtime_error("TLS test server: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~TlsServer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      // Ends the reads the connection threads are blocked in.
      for (const int fd : connections_) shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    acceptor_.join();
    for (std::thread& t : threads_) t.join();
    for (const int fd : connections_) close(fd);
    close(listener_);
  }

  std::string BaseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }

  std::size_t Connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_.size();
  }

  // Lets the late bytes go; true once they are out.
  bool SendLateBytes() {
    std::unique_lock<std::mutex> lock(mutex_);
    lateAllowed_ = true;
    changed_.notify_all();
    return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return lateSent_; });
  }

 private:
  void Accept() {
    while (!stopping_) {
      pollfd entry{listener_, POLLIN, 0};
      if (poll(&entry, 1, 20) <= 0) continue;
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) {
        close(fd);
        return;
      }
      connections_.push_back(fd);
      threads_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context_.get()), &SSL_free);
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) return;
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nanswer";
    std::string pending;
    char buffer[4096];
    for (;;) {
      const std::size_t end = pending.find("\r\n\r\n");
      if (end == std::string::npos) {
        const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
        if (n <= 0) return;
        pending.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      const std::size_t first = pending.find(' ');
      const std::string target = pending.substr(first + 1, pending.find(' ', first + 1) - first - 1);
      pending.erase(0, end + 4);
      if (target != "/one" && target != "/chatty") continue;
      if (SSL_write(ssl.get(), answer.data(), static_cast<int>(answer.size())) <= 0) return;
      if (target == "/chatty") {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return lateAllowed_ || stopping_; });
        if (stopping_) return;
        const std::string late = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nwrong";
        if (SSL_write(ssl.get(), late.data(), static_cast<int>(late.size())) <= 0) return;
        lateSent_ = true;
        changed_.notify_all();
      }
    }
  }

  std::unique_ptr<SSL_CTX, ContextFree> context_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<bool> stopping_{false};
  bool lateAllowed_ = false;
  bool lateSent_ = false;
  std::vector<int> connections_;
  std::vector<std::thread> threads_;
};

class Collector : public http::BodySink {
 public:
  void Write(const char* data, std::size_t size) override { received.append(data, size); }
  std::string received;
};

std::u16string Widen(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

class TlsLoopbackTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The server writes through plain send(): a client gone must not end the test.
    std::signal(SIGPIPE, SIG_IGN);
    pki_ = new Pki();
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  TlsLoopbackTest() : server(*pki_) {
    client.ConnectTimeout = 10000;
    client.ReadTimeout = 2000;
    client.connections = &cache;
  }
  http::Result Get(const std::string& target) {
    Collector body;
    http::Result result = client.Get(Widen(server.BaseUrl() + target), body);
    received = body.received;
    return result;
  }

  static Pki* pki_;
  TlsServer server;
  http::ConnectionCache cache;
  http::Client client;
  std::string received;
};

Pki* TlsLoopbackTest::pki_ = nullptr;

// A kept connection whose server stays silent after the request ends the
// request with a time-out, and the request is not sent again: one read
// time-out, one connection.
TEST_F(TlsLoopbackTest, SilenceAfterTheRequestIsOneTimeOutOnOneConnection) {
  ASSERT_TRUE(Get("/one")) << received;
  EXPECT_EQ(received, "answer");
  const http::Result result = Get("/silent");
  EXPECT_EQ(result.failure, http::Failure::TimedOut) << result.error;
  EXPECT_EQ(server.Connections(), 1u);
}

// Records the server sends after its answer, once the client has read it,
// are no answer to the next request: the kept connection is replaced.
TEST_F(TlsLoopbackTest, BytesArrivingAfterTheAnswerMeanANewConnection) {
  ASSERT_TRUE(Get("/chatty")) << received;
  EXPECT_EQ(received, "answer");
  ASSERT_TRUE(server.SendLateBytes());
  const http::Result result = Get("/one");
  EXPECT_TRUE(result) << result.error;
  EXPECT_EQ(received, "answer");
  EXPECT_EQ(server.Connections(), 2u);
}

}  // namespace
