#pragma once
// One GET over an open transport: request out, response in.
#include <string>

#include "platform/http/http_client.h"
#include "platform/http/socket.h"
#include "platform/http/url.h"

namespace http {

// Sends the request for `url`, streams a 2xx body into `sink` as it arrives
// and returns the response's Content-Type. Any other status, and any fault of
// the connection or the protocol, raises http::Error.
std::string Exchange(Transport& transport, const Url& url, BodySink& sink);

}  // namespace http
