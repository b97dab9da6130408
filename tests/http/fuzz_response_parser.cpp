// libFuzzer target: the response parser must either accept or raise
// http::Error for any bytes, in any slicing, without crashing, reading out of
// bounds or allocating without bound.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/http/http_client.h"
#include "platform/http/response_parser.h"

namespace {

class Listener : public http::ResponseListener {
 public:
  void OnHead(const http::ResponseHead& head) override {
    if (heads++ != 0 || head.status < 200 || head.status > 999) __builtin_trap();
    (void)head.Header("Content-Type");
  }
  void OnBody(const char* data, std::size_t size) override {
    if (heads != 1) __builtin_trap();
    // Touch every byte so the sanitizer checks the range handed out.
    for (std::size_t i = 0; i < size; ++i) checksum += static_cast<unsigned char>(data[i]);
    bodyBytes += size;
  }
  int heads = 0;
  std::size_t bodyBytes = 0;
  unsigned checksum = 0;
};

// Returns the number of body bytes, or -1 when the parser refused the input.
long long Run(const std::uint8_t* data, std::size_t size, std::size_t sliceSize) {
  Listener listener;
  http::ResponseParser parser(listener);
  try {
    std::size_t offset = 0;
    while (offset < size && !parser.Done()) {
      std::size_t n = sliceSize == 0 ? size - offset : sliceSize;
      // A varying slice size derived from the data itself.
      if (sliceSize == 3) n = 1 + data[offset] % 13;
      if (n > size - offset) n = size - offset;
      // A fresh copy per slice, so reading past it is caught.
      const std::string slice(reinterpret_cast<const char*>(data) + offset, n);
      parser.Feed(slice.data(), slice.size());
      offset += n;
    }
    if (!parser.Done()) parser.Finish();
  } catch (const http::Error&) {
    return -1;
  }
  if (!parser.Done()) __builtin_trap();
  return static_cast<long long>(listener.bodyBytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The slicing must not change the outcome.
  const long long whole = Run(data, size, 0);
  if (Run(data, size, 1) != whole) __builtin_trap();
  if (Run(data, size, 3) != whole) __builtin_trap();
  return 0;
}
