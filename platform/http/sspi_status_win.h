#pragma once
// Windows only: the words for an SSPI status (Schannel for TLS, Negotiate
// and NTLM for proxies), for the failures of both.
#include <string>

namespace http {

// The system's text for a status or error code, with the code in hex; the
// names of the codes a refused connection or logon typically gives, for
// systems without the texts.
std::string SspiStatusText(long code);

}  // namespace http
