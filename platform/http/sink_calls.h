#pragma once
// Handing a response to its BodySink: whatever the sink throws becomes a
// failure of kind Sink with its reason, unless it is an http::Error already.
#include <cstddef>
#include <exception>
#include <string>

#include "platform/http/http_client.h"

namespace http {

// "HTTP status 404 Not Found": the reason a status outside 2xx fails with.
inline std::string StatusFailure(const ResponseHead& head) {
  return "HTTP status " + std::to_string(head.status) + (head.reason.empty() ? "" : " " + head.reason);
}

inline void StartSink(BodySink& sink, const ResponseHead& head) {
  try {
    sink.Start(head);
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Error(std::string("response refused: ") + e.what(), Failure::Sink);
  }
}

inline void WriteSink(BodySink& sink, const char* data, std::size_t size) {
  try {
    sink.Write(data, size);
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Error(std::string("cannot store the body: ") + e.what(), Failure::Sink);
  }
}

}  // namespace http
