#include "tools/demo_site.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/crypto/crypto.h"
#include "tools/transfer_names.h"
#include "update/download/http_form_encode.h"

namespace tools {
namespace {

SiteAnswer Plain(int status, std::string text) { return {status, "text/plain", std::move(text) + "\n"}; }

// The whole file, or nullopt when it is not a regular file that can be read.
std::optional<std::string> ReadRegularFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> content;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    content.emplace();
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got > 0) {
        content->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0) {
        break;
      } else if (errno != EINTR) {
        content.reset();
        break;
      }
    }
  }
  ::close(fd);
  return content;
}

// Whether an If-None-Match value (a list of tags, or "*") names `tag`; weak
// tags compare by their opaque part, as for a GET.
bool Names(std::string_view ifNoneMatch, std::string_view tag) {
  std::size_t at = 0;
  while (at <= ifNoneMatch.size()) {
    std::size_t end = ifNoneMatch.find(',', at);
    if (end == std::string_view::npos) end = ifNoneMatch.size();
    std::string_view item = ifNoneMatch.substr(at, end - at);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == "*" || item == tag) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

DemoSite::DemoSite(std::filesystem::path docRoot, std::optional<GateRules> rules)
    : docRoot_(std::move(docRoot)), rules_(std::move(rules)) {}

SiteAnswer DemoSite::Answer(std::string_view method, std::string_view target, std::string_view ifNoneMatch) const {
  if (method != "GET" && method != "HEAD") return Plain(405, "method not allowed");
  if (target.empty() || target.front() != '/') return Plain(400, "bad request target");
  const std::size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  if (path.back() == '/') {
    // The updater puts its identifier after "ACCDB=" as it is, unencoded.
    constexpr std::string_view kGateQuery = "ACCDB=";
    if (question != std::string_view::npos && target.substr(question + 1).starts_with(kGateQuery)) {
      return Gate(target.substr(question + 1 + kGateQuery.size()));
    }
    return Plain(404, "not found");
  }
  return File(path.substr(1), ifNoneMatch);
}

SiteAnswer DemoSite::Gate(std::string_view account) const {
  if (rules_) return {200, "application/json", rules_->ResponseFor(account)};
  auto index = ReadRegularFile(docRoot_ / std::string(kGateFileName));
  return {200, "application/json", index ? std::move(*index) : "{}"};
}

SiteAnswer DemoSite::File(std::string_view escapedPath, std::string_view ifNoneMatch) const {
  // Like a static server: escapes undone, "+" left as it is. A published
  // folder in the Linux layout is flat, so a "/" can only be an attempt to
  // reach elsewhere; and only ".html" names are ever published, which keeps
  // the manifest and half-written temporary files out of reach.
  const std::string name = updater::PercentDecode(escapedPath);
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
    return Plain(403, "forbidden");
  }
  if (!name.ends_with(".html")) return Plain(404, "not found");
  auto content = ReadRegularFile(docRoot_ / name);
  if (!content) return Plain(404, "not found");
  std::string tag = "\"" + crypto::ToHex(crypto::Sha256Of(*content)).substr(0, 32) + "\"";
  if (!ifNoneMatch.empty() && Names(ifNoneMatch, tag)) return {304, "", "", std::move(tag)};
  return {200, "application/octet-stream", std::move(*content), std::move(tag)};
}

}  // namespace tools
