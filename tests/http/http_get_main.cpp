// http_get URL [CONNECT_MS READ_MS]: one GET through the updater's own HTTP
// client. The body goes to standard output; a failure prints the client's
// reason on standard error and ends with exit code 1. The HTTPS tests use it
// to see why a connection was refused, which the updater never shows.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/http/http_client.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: http_get URL [CONNECT_MS READ_MS]\n");
    return 2;
  }
  const std::string url = argv[1];
  http::Client client;
  client.ConnectTimeout = argc == 4 ? std::atoi(argv[2]) : 5000;
  client.ReadTimeout = argc == 4 ? std::atoi(argv[3]) : 30000;
  try {
    const std::string body = client.GetBytes(std::u16string(url.begin(), url.end()));
    std::fwrite(body.data(), 1, body.size(), stdout);
    return 0;
  } catch (const http::Error& e) {
    std::fprintf(stderr, "http_get: %s\n", e.what());
    return 1;
  }
}
