// TLS through OpenSSL. OpenSSL reads and writes through a BIO of our own
// that calls the connection underneath, so the socket's time-outs and
// deadline apply to every wait, the handshake included.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/http/http_client.h"
#include "platform/http/tls.h"

namespace http {
namespace {

using Clock = std::chrono::steady_clock;

// This thread's OpenSSL error queue as text; empties it.
std::string TakeOpenSslErrors() {
  std::string text;
  char line[256];
  while (const unsigned long code = ERR_get_error()) {
    ERR_error_string_n(code, line, sizeof line);
    if (!text.empty()) text += "; ";
    text += line;
  }
  return text;
}

// What the BIO saw of the connection underneath. OpenSSL is C: exceptions
// must not pass through it, so the BIO keeps the failure's text here and the
// caller raises it once OpenSSL has returned.
struct Link {
  Transport* connection = nullptr;
  std::string failure;
  // The failure's kind: a time-out stays a time-out through TLS.
  Failure failureKind = Failure::Receive;
  bool closed = false;
};

void KeepFailure(Link& link, const std::exception& e) {
  link.failure = e.what();
  const auto* known = dynamic_cast<const Error*>(&e);
  link.failureKind = known != nullptr ? known->kind() : Failure::Receive;
}

int LinkWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  Link& link = *static_cast<Link*>(BIO_get_data(bio));
  try {
    link.connection->Send(std::string_view(data, static_cast<std::size_t>(size)));
    return size;
  } catch (const std::exception& e) {
    KeepFailure(link, e);
    return -1;
  }
}

int LinkRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  Link& link = *static_cast<Link*>(BIO_get_data(bio));
  try {
    const std::size_t n = link.connection->Receive(data, static_cast<std::size_t>(size));
    if (n == 0) link.closed = true;
    return static_cast<int>(n);
  } catch (const std::exception& e) {
    KeepFailure(link, e);
    return -1;
  }
}

long LinkControl(BIO*, int command, long, void*) {
  // Writes go out at once, so a flush has nothing left to do.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int LinkCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* LinkMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "updater connection");
    if (m != nullptr) {
      BIO_meth_set_write(m, LinkWrite);
      BIO_meth_set_read(m, LinkRead);
      BIO_meth_set_ctrl(m, LinkControl);
      BIO_meth_set_create(m, LinkCreate);
    }
    return m;
  }();
  if (method == nullptr) throw Error("TLS: cannot make the connection BIO: " + TakeOpenSslErrors());
  return method;
}

struct ContextDeleter {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

// One client context for the process: TLS 1.2 or later, peer verification
// on, the default trust store (SSL_CERT_FILE and SSL_CERT_DIR apply, as in
// every OpenSSL program).
SSL_CTX* ClientContext() {
  struct Made {
    std::unique_ptr<SSL_CTX, ContextDeleter> context;
    std::string failure;
  };
  static const Made made = [] {
    Made m;
    m.context.reset(SSL_CTX_new(TLS_client_method()));
    if (!m.context) {
      m.failure = "SSL_CTX_new: " + TakeOpenSslErrors();
      return m;
    }
    SSL_CTX* context = m.context.get();
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) {
      m.failure = "cannot require TLS 1.2: " + TakeOpenSslErrors();
    } else if (SSL_CTX_set_default_verify_paths(context) != 1) {
      m.failure = "cannot load the trust store: " + TakeOpenSslErrors();
    }
    if (!m.failure.empty()) m.context.reset();
    return m;
  }();
  if (!made.context) throw Error("TLS set-up failed: " + made.failure);
  return made.context.get();
}

struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

class TlsTransport : public Transport {
 public:
  TlsTransport(std::unique_ptr<Transport> connection, const std::string& host)
      : connection_(std::move(connection)), host_(host) {
    link_.connection = connection_.get();
    ERR_clear_error();
    ssl_.reset(SSL_new(ClientContext()));
    if (!ssl_) throw Error("SSL_new: " + TakeOpenSslErrors());
    BIO* bio = BIO_new(LinkMethod());
    if (bio == nullptr) throw Error("BIO_new: " + TakeOpenSslErrors());
    BIO_set_data(bio, &link_);
    SSL_set_bio(ssl_.get(), bio, bio);

    // An IP literal is checked against the certificate's IP addresses and
    // is never sent as the server name.
    X509_VERIFY_PARAM* check = SSL_get0_param(ssl_.get());
    if (X509_VERIFY_PARAM_set1_ip_asc(check, host.c_str()) != 1) {
      ERR_clear_error();
      X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (X509_VERIFY_PARAM_set1_host(check, host.c_str(), host.size()) != 1 ||
          SSL_set_tlsext_host_name(ssl_.get(), host.c_str()) != 1) {
        throw Error("TLS: cannot use \"" + host + "\" as the server name: " + TakeOpenSslErrors());
      }
    }
  }

  void Handshake(int connectTimeoutMs) {
    if (connectTimeoutMs > 0) {
      connection_->SetDeadline(Clock::now() + std::chrono::milliseconds(connectTimeoutMs));
    }
    ERR_clear_error();
    const int done = SSL_connect(ssl_.get());
    if (done != 1) {
      std::string why = Reason(done);
      if (connectTimeoutMs > 0 && why.find("deadline") != std::string::npos) {
        why += " (connect time-out " + std::to_string(connectTimeoutMs) + " ms)";
      }
      throw Error("TLS handshake with " + host_ + " failed: " + why);
    }
    connection_->SetDeadline(std::nullopt);
  }

  void Send(std::string_view data) override {
    while (!data.empty()) {
      const int piece = static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX));
      ERR_clear_error();
      const int written = SSL_write(ssl_.get(), data.data(), piece);
      if (written <= 0) Fail("TLS send: ", written);
      data.remove_prefix(static_cast<std::size_t>(written));
    }
  }

  std::size_t Receive(char* buffer, std::size_t size) override {
    std::size_t received = 0;
    ERR_clear_error();
    const int done = SSL_read_ex(ssl_.get(), buffer, size, &received);
    if (done == 1) return received;
    // The server's close_notify: the one clean end of a TLS stream.
    if (SSL_get_error(ssl_.get(), done) == SSL_ERROR_ZERO_RETURN) return 0;
    Fail("TLS receive: ", done);
  }

  void SetDeadline(std::optional<Clock::time_point> deadline) override {
    connection_->SetDeadline(deadline);
  }

  bool HasPendingInput() override {
    // Records OpenSSL has read but not handed out count as much as the
    // socket's bytes.
    return SSL_has_pending(ssl_.get()) == 1 || connection_->HasPendingInput();
  }

 private:
  // Raises the failure of the last OpenSSL call, with the kind the
  // connection underneath gave it (a read time-out is not a broken stream).
  [[noreturn]] void Fail(const char* what, int result) {
    const Failure kind = link_.failure.empty() ? Failure::Receive : link_.failureKind;
    throw Error(what + Reason(result), kind);
  }

  // Why the last OpenSSL call returning `result` failed, most telling first.
  std::string Reason(int result) {
    if (!link_.failure.empty()) return std::exchange(link_.failure, {});
    const long verified = SSL_get_verify_result(ssl_.get());
    if (verified != X509_V_OK) {
      TakeOpenSslErrors();
      return std::string("certificate not accepted: ") +
             X509_verify_cert_error_string(verified);
    }
    std::string errors = TakeOpenSslErrors();
    if (link_.closed) {
      // A cut connection: the peer is gone without the TLS goodbye, so what
      // came so far may be cut short.
      return "the server closed the connection (no TLS close_notify)" +
             (errors.empty() ? "" : " (" + errors + ")");
    }
    if (!errors.empty()) return errors;
    return "OpenSSL error " + std::to_string(SSL_get_error(ssl_.get(), result));
  }

  std::unique_ptr<Transport> connection_;
  std::string host_;
  Link link_;
  std::unique_ptr<SSL, SslDeleter> ssl_;
};

}  // namespace

std::unique_ptr<Transport> StartTls(std::unique_ptr<Transport> connection, const std::string& host,
                                    const Timeouts& timeouts) {
  auto tls = std::make_unique<TlsTransport>(std::move(connection), host);
  tls->Handshake(timeouts.connectMs);
  return tls;
}

}  // namespace http
