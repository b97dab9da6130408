#pragma once
// TLS as a stream over an open connection: the system's TLS (OpenSSL on
// Linux, Schannel on Windows) with the system's certificate checks.
#include <memory>
#include <string>

#include "platform/http/socket.h"

namespace http {

// Runs the TLS handshake over `connection` for `host` (a DNS name or an IP
// literal without brackets) and returns the encrypted stream. TLS 1.2 or
// later; the server name is sent (not for an IP literal); the certificate
// chain must lead to a root the system trusts and name `host`. There is no
// way to turn these checks off. The whole handshake is bounded by
// `timeouts.connectMs` and each wait inside it by `timeouts.readMs`. Every
// failure raises http::Error with the reason. The TLS back end of each
// system implements this.
std::unique_ptr<Transport> StartTls(std::unique_ptr<Transport> connection, const std::string& host,
                                    const Timeouts& timeouts);

}  // namespace http
