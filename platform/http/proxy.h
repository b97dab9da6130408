#pragma once
// Which way a request takes to its server (straight, or through an HTTP
// proxy) and how a proxy's demand for credentials is answered. A request
// through a proxy sends plain HTTP to the proxy with the absolute URL as its
// target, and tunnels https with CONNECT; TLS inside the tunnel checks the
// server's own name, so the proxy sees only the host and port.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct Url;

// An HTTP proxy.
struct Proxy {
  // As written; an IPv6 literal keeps its brackets.
  std::string host;
  // What name resolution gets.
  std::string connectHost;
  std::uint16_t port = 0;
  // Basic credentials, from a proxy URL's user-info (percent-decoded). Sent
  // to the proxy only, never written to the log.
  bool hasCredentials = false;
  std::string user;
  std::string password;
  // Named by the system's settings (the user's proxy settings and what
  // WinHTTP resolves from them, the environment), not by AutoUpdate.proxy:
  // only such a proxy gets the logged-on user's Negotiate or NTLM, as the
  // browser's would. Others may create files in the installation folder, and
  // a planted proxy file would otherwise catch an exchange that can be
  // relayed or cracked.
  bool namedBySystem = false;

  // "host:port", what the log names.
  std::string Name() const;
};

// One way to reach a server: through a proxy, or direct.
struct Route {
  std::optional<Proxy> proxy;
  std::string Name() const { return proxy ? "proxy " + proxy->Name() : "direct"; }
};

// The routes for one URL and where they came from.
struct ProxyAnswer {
  // Best first: a connection that cannot be made through one is tried
  // through the next. Empty: the settings could not be read (see `error`);
  // the request fails rather than going around a proxy that was meant.
  std::vector<Route> routes;
  // Where the answer came from, for the log: "environment", "system
  // settings", "auto-configuration <url>", "AutoUpdate.proxy", "none".
  std::string source;
  std::string error;
};

// Finds the routes of a URL. Called from any worker at once.
class ProxyFinder {
 public:
  virtual ~ProxyFinder() = default;
  virtual ProxyAnswer RoutesFor(const Url& url) = 0;
};

// The system's settings for the current user: on Windows the proxy the
// browser uses (manual, bypass list, automatic detection and configuration
// script, resolved for each URL by WinHTTP); on Linux the environment
// (EnvironmentProxyFinder over the process's variables). Its proxies are
// namedBySystem.
std::unique_ptr<ProxyFinder> SystemProxyFinder();

// Always the same route, for every URL (AutoUpdate.proxy). Its proxy is
// never namedBySystem, whatever the route says.
std::unique_ptr<ProxyFinder> FixedProxyFinder(Route route, std::string source);

// A proxy setting: "direct", or a proxy URL "[http://][user[:password]@]host[:port][/]".
// Without a port the proxy listens on `defaultPort`; the proxy is not
// namedBySystem (the finder that read the setting says where it came from).
// Raises http::Error for anything else (another scheme, a path, a bad port),
// naming the problem but never the credentials.
Route ParseProxySetting(std::string_view text, std::uint16_t defaultPort);

// The environment's proxies, with the meanings curl gives them: http_proxy
// for http URLs and https_proxy for https ones, all_proxy for both when
// those are unset (each also in upper case; the lower-case form wins), and
// no_proxy listing the hosts reached directly. A proxy without a port
// listens on 1080, as for curl. On Linux the environment is the system's
// setting: its proxies are namedBySystem.
using EnvironmentReader = std::function<std::optional<std::string>(const char* name)>;
std::unique_ptr<ProxyFinder> EnvironmentProxyFinder(EnvironmentReader read);

// Whether `host` (as in the URL, an IPv6 literal with or without brackets)
// is listed in a no_proxy value: "*" lists every host; a name lists itself
// and the names below it ("example.com" and ".example.com" both take
// "a.example.com"); an IP address lists itself; an address with "/bits"
// lists its network. Entries are separated by commas or blanks; case does
// not matter; a ":port" after a name is ignored.
bool NoProxyListsHost(std::string_view noProxy, std::string_view host);

// One challenge of a Proxy-Authenticate header: its scheme and what
// follows it (a token or the parameters), as sent.
struct AuthChallenge {
  std::string scheme;
  std::string data;
};
// Every challenge in the header values, in order. A value may hold several,
// separated by commas.
std::vector<AuthChallenge> ParseChallenges(const std::vector<std::string>& headerValues);

// Base64 (RFC 4648, with padding), for the tokens of proxy authentication.
std::string Base64Encode(std::string_view bytes);
// Nothing for text that is not base64.
std::optional<std::string> Base64Decode(std::string_view text);

// The "Basic" answer for the credentials.
std::string BasicAuthorization(const std::string& user, const std::string& password);

// The system's own authentication of the logged-on user to a proxy, one
// exchange on one connection: on Windows Negotiate and NTLM through SSPI,
// with no password stored anywhere.
class SystemProxyAuth {
 public:
  virtual ~SystemProxyAuth() = default;
  // The next token (base64, without the scheme) for the proxy's token
  // (base64; empty for the first step). Raises http::Error when the system
  // cannot go on; the reason names no secret.
  virtual std::string Step(std::string_view proxyToken) = 0;
};
// For "Negotiate" or "NTLM" (any case) against the proxy of that host name;
// nullptr when the system offers no such scheme (always on Linux).
using SystemProxyAuthFactory =
    std::function<std::unique_ptr<SystemProxyAuth>(std::string_view scheme, const std::string& proxyHost)>;
std::unique_ptr<SystemProxyAuth> StartSystemProxyAuth(std::string_view scheme, const std::string& proxyHost);

// Answers the 407s of one request through one proxy: Basic when the proxy
// names credentials, else, for a proxy the system names, the system's
// Negotiate or NTLM (preferred in that order when the proxy offers several).
class ProxyAuthenticator {
 public:
  ProxyAuthenticator(const Proxy& proxy, SystemProxyAuthFactory systemAuth);
  ~ProxyAuthenticator();
  // Proxy-Authorization to send before any challenge: Basic when the proxy
  // names credentials (as curl does), else nothing.
  std::string First() const;
  // The Proxy-Authorization that answers a 407 with these challenges.
  // Raises http::Error naming the schemes offered when none can be
  // answered, or when an answer was refused already.
  std::string Answer(const std::vector<AuthChallenge>& challenges);
  // Whether the last answer continues an exchange on the connection that
  // carried the proxy's token (a later step of Negotiate or NTLM): it means
  // nothing on another connection.
  bool NeedsSameConnection() const { return systemSteps_ > 1; }

 private:
  Proxy proxy_;
  SystemProxyAuthFactory systemAuth_;
  std::unique_ptr<SystemProxyAuth> system_;
  std::string systemScheme_;
  int steps_ = 0;
  int systemSteps_ = 0;
};

}  // namespace http
