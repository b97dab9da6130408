// The logged-on user's own answer to a proxy's Negotiate or NTLM challenge,
// through SSPI: the system holds the credentials, nothing here sees a
// password.
#define SECURITY_WIN32
#include <windows.h>
#include <security.h>
#include <sspi.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/ascii.h"
#include "platform/http/http_client.h"
#include "platform/http/proxy.h"
#include "platform/http/sspi_status_win.h"
#include "platform/os/unicode.h"

namespace http {
namespace {

// One SSPI exchange for one connection. It owns a credential handle and, after the first step, a
// security context, and frees both when destroyed.
class SspiProxyAuth : public SystemProxyAuth {
 public:
  SspiProxyAuth(std::string scheme, CredHandle credentials, std::wstring target, unsigned long maxToken)
      : scheme_(std::move(scheme)), credentials_(credentials), target_(std::move(target)), maxToken_(maxToken) {}

  // The context is deleted only once a step has made it. The credential handle is freed
  // unconditionally because it is owned from construction.
  ~SspiProxyAuth() override {
    if (hasContext_) DeleteSecurityContext(&context_);
    FreeCredentialsHandle(&credentials_);
  }

  // A copy would free the same handles twice.
  SspiProxyAuth(const SspiProxyAuth&) = delete;
  SspiProxyAuth& operator=(const SspiProxyAuth&) = delete;

  std::string Step(std::string_view proxyToken) override {
    // After a step that finished the exchange, any further token from the proxy is refused.
    if (complete_) throw Error("proxy asked for more after the " + scheme_ + " exchange was complete");
    std::optional<std::string> input;
    if (!proxyToken.empty()) {
      input = Base64Decode(proxyToken);
      if (!input) throw Error("proxy sent a " + scheme_ + " token that is not base64");
    } else if (hasContext_) {
      throw Error("proxy sent no " + scheme_ + " token to go on with");
    }

    SecBuffer inBuffer{};
    SecBufferDesc inDescription{SECBUFFER_VERSION, 1, &inBuffer};
    if (input) {
      inBuffer.BufferType = SECBUFFER_TOKEN;
      inBuffer.cbBuffer = static_cast<unsigned long>(input->size());
      inBuffer.pvBuffer = input->data();
    }
    // The output buffer is sized to the package's largest token, as reported at start.
    std::vector<char> output(maxToken_);
    SecBuffer outBuffer{static_cast<unsigned long>(output.size()), SECBUFFER_TOKEN, output.data()};
    SecBufferDesc outDescription{SECBUFFER_VERSION, 1, &outBuffer};
    unsigned long attributes = 0;
    TimeStamp expiry{};
    // The first call passes no context and no input. Later calls pass the same context_ as both
    // input and output, so SSPI carries it forward.
    SECURITY_STATUS status =
        InitializeSecurityContextW(&credentials_, hasContext_ ? &context_ : nullptr, target_.data(), 0, 0,
                                   SECURITY_NATIVE_DREP, input ? &inDescription : nullptr, 0, &context_,
                                   &outDescription, &attributes, &expiry);
    if (status < 0) {
      throw Error(scheme_ + " with the logged-on user's credentials failed: InitializeSecurityContext: " +
                  SspiStatusText(status));
    }
    // Set after the first successful call, so the destructor knows there is a context to delete.
    hasContext_ = true;
    if (status == SEC_I_COMPLETE_NEEDED || status == SEC_I_COMPLETE_AND_CONTINUE) {
      const SECURITY_STATUS completed = CompleteAuthToken(&context_, &outDescription);
      if (completed < 0) {
        throw Error(scheme_ + " with the logged-on user's credentials failed: CompleteAuthToken: " +
                    SspiStatusText(completed));
      }
    }
    // SEC_I_CONTINUE_NEEDED leaves complete_ false, which expects another token from the proxy.
    complete_ = status == SEC_E_OK || status == SEC_I_COMPLETE_NEEDED;
    // cbBuffer now holds the length SSPI actually wrote, not the buffer's size.
    return Base64Encode(std::string_view(output.data(), outBuffer.cbBuffer));
  }

 private:
  std::string scheme_;
  CredHandle credentials_;
  CtxtHandle context_{};
  bool hasContext_ = false;
  bool complete_ = false;
  std::wstring target_;
  unsigned long maxToken_;
};

}  // namespace

std::unique_ptr<SystemProxyAuth> StartSystemProxyAuth(std::string_view scheme, const std::string& proxyHost) {
  const wchar_t* package = nullptr;
  // An unknown scheme gets nullptr, the same answer as a package the system lacks.
  if (EqualsNoCase(scheme, "Negotiate")) package = L"Negotiate";
  else if (EqualsNoCase(scheme, "NTLM")) package = L"NTLM";
  else return nullptr;
  // Messages use the canonical spelling whatever case the proxy sent.
  const std::string name = EqualsNoCase(scheme, "NTLM") ? "NTLM" : "Negotiate";

  PSecPkgInfoW info = nullptr;
  SECURITY_STATUS status = QuerySecurityPackageInfoW(const_cast<wchar_t*>(package), &info);
  // A missing package means the system offers no such scheme, so nullptr is returned rather than
  // an error.
  if (status == SEC_E_SECPKG_NOT_FOUND) return nullptr;
  if (status != SEC_E_OK) throw Error(name + ": QuerySecurityPackageInfo: " + SspiStatusText(status));
  // Read before FreeContextBuffer releases info.
  const unsigned long maxToken = info->cbMaxToken;
  FreeContextBuffer(info);

  // No identity: the logged-on user's own credentials.
  CredHandle credentials{};
  TimeStamp expiry{};
  // Passing no principal and no authentication data selects the logged-on user's own credentials.
  status = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(package), SECPKG_CRED_OUTBOUND, nullptr, nullptr,
                                     nullptr, nullptr, &credentials, &expiry);
  if (status == SEC_E_SECPKG_NOT_FOUND) return nullptr;
  if (status != SEC_E_OK) {
    throw Error(name + " with the logged-on user's credentials: AcquireCredentialsHandle: " + SspiStatusText(status));
  }
  // The target is the proxy's service name, for example "HTTP/proxy.corp" for the host
  // "proxy.corp".
  const std::u16string target = os::Utf8ToUtf16("HTTP/" + proxyHost);
  // On Windows wchar_t and char16_t are both 16-bit, so the units are copied one for one.
  return std::make_unique<SspiProxyAuth>(name, credentials, std::wstring(target.begin(), target.end()), maxToken);
}

}  // namespace http
