// updater-demo-server: serves a folder published by updater-publish (Linux
// layout) and answers the gate from a rules file, for trying the updater
// against a real HTTP server on this machine.
#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "tools/demo_site.h"
#include "tools/gate_rules.h"

namespace {

constexpr const char* kUsage =
    "usage: updater-demo-server --root DOCROOT [--host 127.0.0.1] [--port 8080] [--rules RULES.json] "
    "[--log FILE]\n";

struct Options {
  std::string root;
  std::string host = "127.0.0.1";
  int port = 8080;
  std::string rules;
  std::string log;
};

std::optional<Options> ParseArguments(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (i + 1 == argc) {
      std::cerr << "updater-demo-server: " << argument << " needs a value\n";
      return std::nullopt;
    }
    const std::string value = argv[++i];
    if (argument == "--root") {
      options.root = value;
    } else if (argument == "--host") {
      options.host = value;
    } else if (argument == "--port") {
      try {
        std::size_t used = 0;
        options.port = std::stoi(value, &used);
        if (used != value.size() || options.port < 0 || options.port > 65535) throw std::out_of_range(value);
      } catch (const std::exception&) {
        std::cerr << "updater-demo-server: bad port \"" << value << "\"\n";
        return std::nullopt;
      }
    } else if (argument == "--rules") {
      options.rules = value;
    } else if (argument == "--log") {
      options.log = value;
    } else {
      std::cerr << "updater-demo-server: unknown option \"" << argument << "\"\n";
      return std::nullopt;
    }
  }
  if (options.root.empty()) return std::nullopt;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = ParseArguments(argc, argv);
  if (!options) {
    std::cerr << kUsage;
    return 2;
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(options->root, ec)) {
    std::cerr << "updater-demo-server: \"" << options->root << "\" is not a folder\n";
    return 1;
  }
  std::optional<tools::GateRules> rules;
  if (!options->rules.empty()) {
    std::ifstream file(options->rules, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    if (!file) {
      std::cerr << "updater-demo-server: rules file \"" << options->rules << "\": cannot read: "
                << std::strerror(errno) << "\n";
      return 1;
    }
    try {
      rules = tools::GateRules::Parse(text.str());
    } catch (const std::exception& error) {
      std::cerr << "updater-demo-server: rules file \"" << options->rules << "\": " << error.what() << "\n";
      return 1;
    }
  }
  std::ofstream logFile;
  if (!options->log.empty()) {
    logFile.open(options->log, std::ios::app | std::ios::binary);
    if (!logFile) {
      std::cerr << "updater-demo-server: log file \"" << options->log << "\": cannot open: "
                << std::strerror(errno) << "\n";
      return 1;
    }
  }
  std::ostream& log = logFile.is_open() ? static_cast<std::ostream&>(logFile) : std::cout;
  std::mutex logLock;

  // Termination requests are taken by one thread with sigwait, which may stop
  // the server safely; every thread started from here inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  const tools::DemoSite site(options->root, std::move(rules));
  httplib::Server server;
  // Updaters open a connection per request; idle ones must not hold up a stop.
  server.set_keep_alive_timeout(1);
  server.set_pre_routing_handler([&](const httplib::Request& request, httplib::Response& response) {
    tools::SiteAnswer answer =
        site.Answer(request.method, request.target, request.get_header_value("If-None-Match"));
    {
      // Logged before the answer goes out, so the log follows the order in
      // which clients saw their answers.
      const std::size_t bytes = request.method == "HEAD" ? 0 : answer.body.size();
      std::lock_guard<std::mutex> hold(logLock);
      log << request.method << " " << request.target << " " << answer.status << " " << bytes << std::endl;
    }
    // cpp-httplib cuts whatever is answered to the request's Range. Only a
    // file's whole answer may be cut, and an If-Range that names another
    // version of the file asks for all of it instead (RFC 9110, 13.1.5).
    if (!request.ranges.empty() &&
        (answer.status != 200 || answer.entityTag.empty() ||
         (request.has_header("If-Range") && request.get_header_value("If-Range") != answer.entityTag))) {
      // The request object is the server's own, handed to us as const.
      const_cast<httplib::Request&>(request).ranges.clear();
    }
    // Left unset, the status becomes 206 for an answer cut to its range.
    if (answer.status != 200 || request.ranges.empty()) response.status = answer.status;
    if (!answer.entityTag.empty()) response.set_header("ETag", answer.entityTag);
    // A 304 has no body, nor a type of one.
    if (answer.status != 304) response.set_content(std::move(answer.body), answer.contentType.c_str());
    return httplib::Server::HandlerResponse::Handled;
  });

  int port = options->port;
  if (port == 0) {
    port = server.bind_to_any_port(options->host);
  } else if (!server.bind_to_port(options->host, port)) {
    port = -1;
  }
  if (port < 0) {
    std::cerr << "updater-demo-server: cannot listen on " << options->host << ":" << options->port << ": "
              << std::strerror(errno) << "\n";
    return 1;
  }
  // Scripts that ask for port 0 read the port from this line.
  std::cout << "listening on " << options->host << " port " << port << std::endl;

  std::thread stopper([&server, &stopSignals] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    server.stop();
  });
  const bool listened = server.listen_after_bind();
  // When listening ended by itself, the stopper still waits: wake it.
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  std::cout << "stopped" << std::endl;
  return listened ? 0 : 1;
}
