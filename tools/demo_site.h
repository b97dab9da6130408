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
};

class DemoSite {
 public:
  // Without rules the gate answers what a static server would: the folder's
  // index.html, or {} when there is none.
  DemoSite(std::filesystem::path docRoot, std::optional<GateRules> rules);

  // `target` is the request target as sent (path and query, still escaped).
  // Safe to call from several threads at once.
  SiteAnswer Answer(std::string_view method, std::string_view target) const;

 private:
  SiteAnswer Gate(std::string_view account) const;
  SiteAnswer File(std::string_view escapedPath) const;

  std::filesystem::path docRoot_;
  std::optional<GateRules> rules_;
};

}  // namespace tools
