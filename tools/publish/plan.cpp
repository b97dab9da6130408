// Plan step: the server name of every release file, worked out and judged as
// a whole before anything is written. A refusal here (two files the server
// cannot tell apart, a name in the way of the catalogue, the document or the
// gate, a name the file system would refuse) leaves both folders as they were,
// instead of failing after half the release was published.
#include <map>
#include <set>
#include <stdexcept>

#include "platform/os/unicode.h"
#include "tools/publish/steps.h"
#include "update/trust/release_document.h"

namespace tools::publishing {
namespace {

constexpr std::size_t kMaxNameBytes = 255;

}  // namespace

std::vector<PlannedFile> PlanServerNames(const std::vector<ReleaseFile>& files, Layout layout) {
  std::vector<PlannedFile> plan;
  std::map<std::string, std::string> owners;  // name key -> display path
  std::set<std::string> folderKeys;
  for (const ReleaseFile& file : files) {
    PlannedFile planned{&file, TransferFileName(file.cataloguePath, layout), os::Utf16ToUtf8(file.cataloguePath)};
    const std::string key = ServerNameKey(planned.serverName, layout);
    const std::string refused = "release file " + Quoted(file.displayPath) + ": ";
    if (key == ServerNameKey(kCatalogueFileName, layout) || key == ServerNameKey(kGateFileName, layout) ||
        key == ServerNameKey(updater::kReleaseDocumentFileName, layout)) {
      throw std::runtime_error(refused + "its server name " + Quoted(planned.serverName) +
                               " is taken by the catalogue, the release document or the gate response");
    }
    const std::vector<std::string> components =
        layout == Layout::kLinux ? std::vector<std::string>{planned.serverName}
                                 : [&] {
                                     std::vector<std::string> parts;
                                     std::size_t start = 0;
                                     for (;;) {
                                       const std::size_t slash = planned.serverName.find('/', start);
                                       parts.push_back(planned.serverName.substr(start, slash - start));
                                       if (slash == std::string::npos) break;
                                       start = slash + 1;
                                     }
                                     return parts;
                                   }();
    for (const std::string& component : components) {
      if (component.size() > kMaxNameBytes) {
        throw std::runtime_error(refused + "its server name would be " + std::to_string(component.size()) +
                                 " bytes long, more than a file name may hold (" +
                                 std::to_string(kMaxNameBytes) + ")");
      }
    }
    const auto [it, inserted] = owners.emplace(key, file.displayPath);
    if (!inserted) {
      throw std::runtime_error("release files " + Quoted(it->second) + " and " + Quoted(file.displayPath) +
                               " would both be served as " + Quoted(planned.serverName) +
                               " (the server cannot tell \" \" from \"+\"" +
                               (layout == Layout::kWindows ? " nor upper from lower case" : "") + ")");
    }
    if (layout == Layout::kWindows) {
      for (const std::string& folder : ParentFolders(planned.serverName)) folderKeys.insert(ServerNameKey(folder, layout));
    }
    plan.push_back(std::move(planned));
  }
  for (const PlannedFile& planned : plan) {
    if (folderKeys.count(ServerNameKey(planned.serverName, layout)) != 0) {
      throw std::runtime_error("release file " + Quoted(planned.file->displayPath) + ": its server name " +
                               Quoted(planned.serverName) + " is also needed as a folder");
    }
  }
  return plan;
}

}  // namespace tools::publishing
