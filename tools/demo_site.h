#pragma once
// What the demo update server answers, apart from the sockets: the gate from
// its rules and every other file from a folder published in the Linux layout.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tools/gate_rules.h"

namespace tools {

struct SiteAnswer {
  int status = 200;
  std::string contentType;
  std::string body;
  // Files only: a strong entity tag of the content (part of its SHA-256),
  // sent as ETag, so that updaters can ask again only if the file changed.
  std::string entityTag{};
};

class DemoSite {
 public:
  // Without rules the gate answers what a static server would: the folder's
  // index.html, or {} when there is none.
  DemoSite(std::filesystem::path docRoot, std::optional<GateRules> rules);

  // `target` is the request target as sent (path and query, still escaped);
  // `ifNoneMatch` the request's If-None-Match: a file whose entity tag it
  // names is answered 304 without a body. Safe to call from several threads
  // at once.
  SiteAnswer Answer(std::string_view method, std::string_view target, std::string_view ifNoneMatch = {}) const;

 private:
  SiteAnswer Gate(std::string_view account) const;
  SiteAnswer File(std::string_view escapedPath, std::string_view ifNoneMatch) const;

  std::filesystem::path docRoot_;
  std::optional<GateRules> rules_;
};

}  // namespace tools
