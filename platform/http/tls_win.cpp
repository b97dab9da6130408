// TLS through Schannel (SSPI). Schannel only turns buffers into buffers: the
// bytes travel over the connection underneath, so its time-outs and deadline
// apply to every wait. The certificate is checked by the system's own chain
// policy for TLS servers, with the host name.
#define SECURITY_WIN32
#include <windows.h>
#include <wincrypt.h>
#include <schannel.h>
#include <security.h>
#include <sspi.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/http/http_client.h"
#include "platform/http/sspi_status_win.h"
#include "platform/http/tls.h"

namespace http {
namespace {

using Clock = std::chrono::steady_clock;

// The chain trust errors a refused server typically shows, in words.
std::string TrustErrorText(DWORD errors) {
  static const struct {
    DWORD flag;
    const char* text;
  } kTexts[] = {
      {CERT_TRUST_IS_NOT_TIME_VALID, "out of date"},
      {CERT_TRUST_IS_REVOKED, "revoked"},
      {CERT_TRUST_IS_NOT_SIGNATURE_VALID, "bad signature"},
      {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, "not for server use"},
      {CERT_TRUST_IS_UNTRUSTED_ROOT, "untrusted root"},
      {CERT_TRUST_IS_PARTIAL_CHAIN, "untrusted issuer (no chain to a trusted root)"},
      {CERT_TRUST_IS_CYCLIC, "cyclic chain"},
      {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, "invalid basic constraints"},
  };
  std::string text;
  for (const auto& known : kTexts) {
    if ((errors & known.flag) == 0) continue;
    if (!text.empty()) text += ", ";
    text += known.text;
  }
  return text.empty() ? "chain not trusted" : text;
}

// One credentials handle for the process: Schannel keeps its session cache
// per handle. No client certificate; the server's certificate is checked by
// us after the handshake (below), not skipped.
CredHandle* Credentials() {
  struct Acquired {
    CredHandle handle{};
    SECURITY_STATUS status = SEC_E_OK;
  };
  static Acquired acquired = [] {
    Acquired a;
    SCHANNEL_CRED settings{};
    settings.dwVersion = SCHANNEL_CRED_VERSION;
    // The protocol versions are the system's; the handshake refuses anything
    // older than TLS 1.2 afterwards.
    settings.grbitEnabledProtocols = 0;
    settings.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS |
                       SCH_USE_STRONG_CRYPTO;
    TimeStamp expiry;
    a.status = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W),
                                         SECPKG_CRED_OUTBOUND, nullptr, &settings, nullptr,
                                         nullptr, &a.handle, &expiry);
    return a;
  }();
  if (acquired.status != SEC_E_OK) {
    throw Error("TLS set-up failed: AcquireCredentialsHandle: " + SspiStatusText(acquired.status));
  }
  return &acquired.handle;
}

constexpr DWORD kContextRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                  ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY |
                                  ISC_REQ_STREAM | ISC_REQ_USE_SUPPLIED_CREDS;

struct ContextBufferFree {
  void operator()(void* buffer) const { FreeContextBuffer(buffer); }
};
struct CertificateFree {
  void operator()(const CERT_CONTEXT* certificate) const {
    CertFreeCertificateContext(certificate);
  }
};
struct ChainFree {
  void operator()(const CERT_CHAIN_CONTEXT* chain) const { CertFreeCertificateChain(chain); }
};

std::string Printable(const std::string& bytes) {
  std::string out;
  for (const char c : bytes) out.push_back(c >= 0x20 && c < 0x7F ? c : '.');
  return out;
}

// An IPv6 literal has a ":"; a name of digits and dots only is an IPv4 one
// (no top-level domain is numeric).
bool IsIpLiteral(const std::string& host) {
  return host.find(':') != std::string::npos ||
         host.find_first_not_of("0123456789.") == std::string::npos;
}

class SchannelTransport : public Transport {
 public:
  SchannelTransport(std::unique_ptr<Transport> connection, const std::string& host)
      : connection_(std::move(connection)),
        host_(host),
        wideHost_(host.begin(), host.end()),
        serverName_(IsIpLiteral(host) ? std::wstring() : wideHost_) {}

  ~SchannelTransport() override {
    // No TLS goodbye: the connection ends with the request, and a close_notify
    // would only add a wait for a peer that may be gone.
    if (haveContext_) DeleteSecurityContext(&context_);
  }
  SchannelTransport(const SchannelTransport&) = delete;
  SchannelTransport& operator=(const SchannelTransport&) = delete;

  void Handshake(int connectTimeoutMs) {
    if (connectTimeoutMs > 0) {
      connection_->SetDeadline(Clock::now() + std::chrono::milliseconds(connectTimeoutMs));
    }
    try {
      Negotiate();
      CheckProtocol();
      CheckCertificate();
      const SECURITY_STATUS status =
          QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
      if (status != SEC_E_OK) throw Error("stream sizes: " + SspiStatusText(status));
    } catch (const Error& e) {
      std::string why = e.what();
      if (connectTimeoutMs > 0 && why.find("deadline") != std::string::npos) {
        why += " (connect time-out " + std::to_string(connectTimeoutMs) + " ms)";
      }
      // Every TLS record starts with a content type from 20 to 24.
      if (!answerStart_.empty() && (answerStart_[0] < 20 || answerStart_[0] > 24)) {
        why += " (the server answered without TLS: \"" + Printable(answerStart_) + "\")";
      }
      throw Error("TLS handshake with " + host_ + " failed: " + why);
    }
    connection_->SetDeadline(std::nullopt);
  }

  void Send(std::string_view data) override {
    std::string record;
    while (!data.empty()) {
      const std::size_t piece = std::min<std::size_t>(data.size(), sizes_.cbMaximumMessage);
      record.assign(sizes_.cbHeader + piece + sizes_.cbTrailer, '\0');
      std::memcpy(record.data() + sizes_.cbHeader, data.data(), piece);
      std::array<SecBuffer, 4> buffers{{
          {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
          {static_cast<unsigned long>(piece), SECBUFFER_DATA, record.data() + sizes_.cbHeader},
          {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes_.cbHeader + piece},
          {0, SECBUFFER_EMPTY, nullptr},
      }};
      SecBufferDesc description{SECBUFFER_VERSION, 4, buffers.data()};
      const SECURITY_STATUS status = EncryptMessage(&context_, 0, &description, 0);
      if (status != SEC_E_OK) throw Error("TLS send: EncryptMessage: " + SspiStatusText(status));
      connection_->Send(std::string_view(
          record.data(), buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer));
      data.remove_prefix(piece);
    }
  }

  std::size_t Receive(char* buffer, std::size_t size) override {
    for (;;) {
      if (plainOffset_ < plain_.size()) {
        const std::size_t n = std::min(size, plain_.size() - plainOffset_);
        std::memcpy(buffer, plain_.data() + plainOffset_, n);
        plainOffset_ += n;
        return n;
      }
      if (ended_) return 0;
      if (!incoming_.empty() && Decrypt()) continue;
      if (!ReadMore()) {
        throw Error("TLS receive: the server closed the connection (no TLS close_notify)");
      }
    }
  }

  void SetDeadline(std::optional<Clock::time_point> deadline) override {
    connection_->SetDeadline(deadline);
  }

  bool HasPendingInput() override {
    // Text decrypted but not handed out, and encrypted bytes not yet
    // decrypted, count as much as the socket's bytes.
    return plainOffset_ < plain_.size() || !incoming_.empty() || ended_ ||
           connection_->HasPendingInput();
  }

 private:
  // Appends what the connection brings to the encrypted bytes; false when
  // the connection has ended.
  bool ReadMore() {
    std::array<char, 16 * 1024> chunk;
    const std::size_t n = connection_->Receive(chunk.data(), chunk.size());
    incoming_.append(chunk.data(), n);
    if (answerStart_.size() < 16) {
      answerStart_.append(chunk.data(), std::min<std::size_t>(n, 16 - answerStart_.size()));
    }
    return n > 0;
  }

  // Decrypts the next whole record of the encrypted bytes; false when they
  // do not hold a whole record yet.
  bool Decrypt() {
    std::array<SecBuffer, 4> buffers{{
        {static_cast<unsigned long>(incoming_.size()), SECBUFFER_DATA, incoming_.data()},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr},
    }};
    SecBufferDesc description{SECBUFFER_VERSION, 4, buffers.data()};
    const SECURITY_STATUS status = DecryptMessage(&context_, &description, 0, nullptr);
    if (status == SEC_E_INCOMPLETE_MESSAGE) return false;
    if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE && status != SEC_I_CONTEXT_EXPIRED) {
      throw Error("TLS receive: DecryptMessage: " + SspiStatusText(status));
    }
    // Decrypted in place: take the text and the bytes after the record before
    // the buffer is reused.
    plain_.clear();
    plainOffset_ = 0;
    std::string extra;
    for (const SecBuffer& b : buffers) {
      if (b.BufferType == SECBUFFER_DATA) plain_.assign(static_cast<char*>(b.pvBuffer), b.cbBuffer);
      if (b.BufferType == SECBUFFER_EXTRA) extra.assign(static_cast<char*>(b.pvBuffer), b.cbBuffer);
    }
    incoming_ = std::move(extra);
    // The server's close_notify: the one clean end of a TLS stream.
    if (status == SEC_I_CONTEXT_EXPIRED) ended_ = true;
    // Handshake messages after the handshake (TLS 1.3 session tickets, a
    // key update) go back through the context.
    if (status == SEC_I_RENEGOTIATE) Negotiate();
    return true;
  }

  // Runs InitializeSecurityContext until the context is complete, sending
  // each token it makes and feeding it what the server sends.
  void Negotiate() {
    int certificateRequests = 0;
    for (;;) {
      SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
      SecBufferDesc outDescription{SECBUFFER_VERSION, 1, &out};
      DWORD attributes = 0;
      SECURITY_STATUS status;
      if (!haveContext_) {
        status = InitializeSecurityContextW(Credentials(), nullptr, ServerName(),
                                            kContextRequest, 0, 0, nullptr, 0, &context_,
                                            &outDescription, &attributes, nullptr);
        if (!FAILED(status)) haveContext_ = true;
      } else {
        if (incoming_.empty() && !ReadMore()) {
          throw Error("the server closed the connection during the handshake");
        }
        std::array<SecBuffer, 2> in{{
            {static_cast<unsigned long>(incoming_.size()), SECBUFFER_TOKEN, incoming_.data()},
            {0, SECBUFFER_EMPTY, nullptr},
        }};
        SecBufferDesc inDescription{SECBUFFER_VERSION, 2, in.data()};
        status = InitializeSecurityContextW(Credentials(), &context_, ServerName(),
                                            kContextRequest, 0, 0, &inDescription, 0, nullptr,
                                            &outDescription, &attributes, nullptr);
        if (status == SEC_E_INCOMPLETE_MESSAGE) {
          if (!ReadMore()) throw Error("the server closed the connection during the handshake");
          continue;
        }
        // The server asks for a client certificate: none is offered, and the
        // same input goes in again so the handshake goes on without one.
        if (status == SEC_I_INCOMPLETE_CREDENTIALS) {
          if (out.pvBuffer != nullptr) FreeContextBuffer(out.pvBuffer);
          if (++certificateRequests > 1) throw Error("the server insists on a client certificate");
          continue;
        }
        if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0) {
          incoming_.erase(0, incoming_.size() - in[1].cbBuffer);
        } else {
          incoming_.clear();
        }
      }
      std::unique_ptr<void, ContextBufferFree> token(out.pvBuffer);
      if (token && out.cbBuffer > 0 && !FAILED(status)) {
        connection_->Send(std::string_view(static_cast<char*>(out.pvBuffer), out.cbBuffer));
      }
      if (status == SEC_E_OK) return;
      if (status == SEC_I_CONTINUE_NEEDED) continue;
      throw Error("InitializeSecurityContext: " + SspiStatusText(status));
    }
  }

  void CheckProtocol() {
    SecPkgContext_ConnectionInfo info{};
    const SECURITY_STATUS status =
        QueryContextAttributesW(&context_, SECPKG_ATTR_CONNECTION_INFO, &info);
    if (status != SEC_E_OK) throw Error("connection info: " + SspiStatusText(status));
    constexpr DWORD kTooOld = SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT | SP_PROT_TLS1_0_CLIENT |
                              SP_PROT_TLS1_1_CLIENT;
    if ((info.dwProtocol & kTooOld) != 0) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%lX", static_cast<unsigned long>(info.dwProtocol));
      throw Error(std::string("the server speaks a protocol older than TLS 1.2 (") + hex + ")");
    }
  }

  // The system's check of a TLS server certificate: a chain to a trusted
  // root, in date, for server use, naming the host.
  void CheckCertificate() {
    const CERT_CONTEXT* received = nullptr;
    SECURITY_STATUS status =
        QueryContextAttributesW(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &received);
    if (status != SEC_E_OK || received == nullptr) {
      throw Error("no server certificate: " + SspiStatusText(status));
    }
    std::unique_ptr<const CERT_CONTEXT, CertificateFree> certificate(received);

    char serverUse[] = szOID_PKIX_KP_SERVER_AUTH;
    char* usages[] = {serverUse};
    CERT_CHAIN_PARA chainRequest{};
    chainRequest.cbSize = sizeof chainRequest;
    chainRequest.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
    chainRequest.RequestedUsage.Usage.cUsageIdentifier = 1;
    chainRequest.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    const CERT_CHAIN_CONTEXT* built = nullptr;
    if (!CertGetCertificateChain(nullptr, certificate.get(), nullptr, certificate->hCertStore,
                                 &chainRequest, 0, nullptr, &built)) {
      throw Error("CertGetCertificateChain: " + SspiStatusText(static_cast<long>(GetLastError())));
    }
    std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree> chain(built);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA server{};
    server.cbSize = sizeof server;
    server.dwAuthType = AUTHTYPE_SERVER;
    server.pwszServerName = wideHost_.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &server;
    CERT_CHAIN_POLICY_STATUS verdict{};
    verdict.cbSize = sizeof verdict;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &verdict)) {
      throw Error("CertVerifyCertificateChainPolicy: " +
                  SspiStatusText(static_cast<long>(GetLastError())));
    }
    if (verdict.dwError != 0) {
      throw Error("certificate not accepted: " + SspiStatusText(static_cast<long>(verdict.dwError)));
    }
    // Then the chain's own verdict: some systems' SSL policy (Wine's) lets a
    // chain to an unknown root pass. Revocation is not asked for, as in
    // OpenSSL's default.
    constexpr DWORD kNotAsked = CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                                CERT_TRUST_IS_OFFLINE_REVOCATION | CERT_TRUST_IS_NOT_TIME_NESTED;
    const DWORD trustErrors = chain->TrustStatus.dwErrorStatus & ~kNotAsked;
    if (trustErrors != 0) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%lX", static_cast<unsigned long>(trustErrors));
      throw Error(std::string("certificate not accepted: ") + TrustErrorText(trustErrors) +
                  " (chain trust status " + hex + ")");
    }
  }

  // What Schannel sends as the server name: none for an IP literal, which a
  // server name may not be.
  wchar_t* ServerName() { return serverName_.empty() ? nullptr : serverName_.data(); }

  std::unique_ptr<Transport> connection_;
  std::string host_;
  std::wstring wideHost_;
  std::wstring serverName_;
  CtxtHandle context_{};
  bool haveContext_ = false;
  SecPkgContext_StreamSizes sizes_{};
  // Encrypted bytes not yet decrypted, and the decrypted ones not yet handed out.
  std::string incoming_;
  std::string plain_;
  std::size_t plainOffset_ = 0;
  bool ended_ = false;
  // The first bytes the server sent, to name a server that speaks no TLS.
  std::string answerStart_;
};

}  // namespace

std::unique_ptr<Transport> StartTls(std::unique_ptr<Transport> connection, const std::string& host,
                                    const Timeouts& timeouts) {
  auto tls = std::make_unique<SchannelTransport>(std::move(connection), host);
  tls->Handshake(timeouts.connectMs);
  return tls;
}

}  // namespace http
