// Check step: the folders, the options, the gate file, the signing key and
// the release folder's files are read and judged before anything is written,
// so a refusal here leaves both folders exactly as they were.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "platform/os/unicode.h"
#include "tools/json_source.h"
#include "tools/publish/steps.h"
#include "update/run/installation.h"

namespace tools::publishing {
namespace {

namespace fs = std::filesystem;

std::string ReadGateFile(const fs::path& path) {
  const std::string context = "gate file " + Quoted(path.string());
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) ThrowErrno(context + ": cannot read");
  std::string text = ReadRest(file.get(), context + ": cannot read");
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || text[first] != '{') {
    throw std::runtime_error(context + ": not a JSON object (it must begin with \"{\")");
  }
  std::string error;
  if (!IsJsonObject(text, &error)) throw std::runtime_error(context + ": not a JSON object (" + error + ")");
  return text;
}

void CheckFolder(const fs::path& path, const std::string& role) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) ThrowErrno(role + " " + Quoted(path.string()));
  if (!S_ISDIR(info.st_mode)) throw std::runtime_error(role + " " + Quoted(path.string()) + ": not a folder");
}

}  // namespace

CheckedRelease CheckRelease(const PublishOptions& options) {
  CheckFolder(options.releaseDir, "release folder");
  CheckFolder(options.docRoot, "web server folder");
  {
    const fs::path release = fs::canonical(options.releaseDir);
    const fs::path docRoot = fs::canonical(options.docRoot);
    const auto [releaseEnd, docEnd] = std::mismatch(release.begin(), release.end(), docRoot.begin(), docRoot.end());
    if (releaseEnd == release.end()) {
      throw std::runtime_error("web server folder " + Quoted(options.docRoot.string()) +
                               " lies inside the release folder: it would be published as part of the release");
    }
  }
  // Only the signed document can carry the mark; unsigned, it would be lost.
  if (options.installWhole && !options.privateKey) {
    throw std::runtime_error("a release installed whole needs a signed release (--key)");
  }
  if (options.sequenceFile) {
    if (!options.privateKey) throw std::runtime_error("a sequence file needs a signed release (--key)");
    const fs::path folder = options.sequenceFile->parent_path();
    CheckFolder(folder.empty() ? fs::path(".") : folder, "folder of the sequence file");
    // In the release folder, the next publish would serve it as a release
    // file, and an old floor would reach the installations.
    const fs::path release = fs::canonical(options.releaseDir);
    const fs::path sequenceFolder = fs::canonical(folder.empty() ? fs::path(".") : folder);
    if (std::mismatch(release.begin(), release.end(), sequenceFolder.begin(), sequenceFolder.end()).first ==
        release.end()) {
      throw std::runtime_error("sequence file " + Quoted(options.sequenceFile->string()) +
                               " lies inside the release folder: it would be published as part of the release");
    }
  }
  CheckedRelease checked;
  if (options.gateFile) checked.gate = ReadGateFile(*options.gateFile);
  if (options.privateKey) checked.key = SigningKey::Load(*options.privateKey);
  checked.files = ScanRelease(options.releaseDir);
  if (options.installWhole) {
    // The updater installs these file by file only: no install step of a
    // whole release may move its key, settings or records. Its programs may
    // come with the release: the running one swaps itself at exit.
    // One program at most: an installation runs one of them and refuses a
    // whole release that holds the other.
    std::optional<std::u16string> program;
    for (const ReleaseFile& file : checked.files) {
      if (updater::IsUpdaterProgram(file.cataloguePath)) {
        if (program) {
          throw std::runtime_error("release files " + Quoted(os::Utf16ToUtf8(*program)) + " and " +
                                   Quoted(os::Utf16ToUtf8(file.cataloguePath)) +
                                   " are both updater programs: a release installed whole may hold the one of the "
                                   "installations it serves only");
        }
        program = file.cataloguePath;
      } else if (updater::IsUpdaterOwnFile(file.cataloguePath)) {
        throw std::runtime_error("release file " + Quoted(os::Utf16ToUtf8(file.cataloguePath)) +
                                 " is the updater's own and cannot be installed whole: publish it in a release "
                                 "without --whole");
      }
    }
  }
  return checked;
}

}  // namespace tools::publishing
