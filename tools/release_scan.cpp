/*
 * Walks the release folder depth first, collecting each regular file with a "/" display path and a
 * "\" catalogue path. It throws at the first entry the updater could not take: an unlistable
 * folder, an entry that cannot be examined, a link or special file, or a name that fails the
 * character, path or code page 936 checks. ScanRelease then sorts the whole list, so the result
 * does not depend on listing order.
 */
#include "tools/release_scan.h"

#include <algorithm>
#include <stdexcept>

#include "platform/os/codepage.h"
#include "platform/os/unicode.h"
#include "update/records/path_guard.h"

namespace tools {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void Refuse(const std::string& displayPath, const std::string& why) {
  throw std::runtime_error("release file \"" + displayPath + "\": " + why);
}

void CheckCharacters(const std::string& path) {
  // A name whose bytes do not come back unchanged from a trip through UTF-16 is refused.
  if (os::Utf16ToUtf8(os::Utf8ToUtf16(path)) != path) Refuse(path, "name is not valid UTF-8");
  // "\" is the catalogue's folder separator, "|" ends the path in a catalogue
  // line and a line break would split it: the updater would take another path.
  if (path.find('\\') != std::string::npos) Refuse(path, "name contains \"\\\"");
  if (path.find('|') != std::string::npos) Refuse(path, "name contains \"|\"");
  if (path.find_first_of("\r\n") != std::string::npos) Refuse(path, "name contains a line break");
}

void Walk(const fs::path& folder, const std::string& prefix, std::vector<ReleaseFile>& out) {
  std::vector<fs::directory_entry> entries;
  try {
    // The listing is gathered before any entry is handled, so an iteration error is reported as
    // "cannot list" for this folder.
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) entries.push_back(entry);
  } catch (const fs::filesystem_error& error) {
    throw std::runtime_error("release folder \"" + folder.string() +
                             "\": cannot list: " + error.code().message());
  }
  for (const fs::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().string();
    const std::string displayPath = prefix.empty() ? name : prefix + "/" + name;
    std::error_code ec;
    // symlink_status does not follow links, so a link to a folder is refused below instead of
    // being descended into.
    const fs::file_status status = entry.symlink_status(ec);
    if (ec) Refuse(displayPath, "cannot examine: " + ec.message());
    if (fs::is_directory(status)) {
      Walk(entry.path(), displayPath, out);
    } else if (fs::is_regular_file(status)) {
      CheckCharacters(displayPath);
      std::string catalogueUtf8 = displayPath;
      // "bin/app.exe" becomes "bin\app.exe"; a "\" already in a name was refused above, so each
      // "\" here marks a folder.
      std::replace(catalogueUtf8.begin(), catalogueUtf8.end(), '/', '\\');
      ReleaseFile file{entry.path(), displayPath, os::Utf8ToUtf16(catalogueUtf8)};
      if (!updater::IsSafeRelativePath(file.cataloguePath)) {
        Refuse(displayPath, "the updater refuses this path (device name such as CON or NUL, "
                            "a name of only dots, or \":\")");
      }
      // Once the updater records it, an unrepresentable character no longer
      // matches the server's line and the file would be fetched on every run.
      if (!os::RepresentableIn936(file.cataloguePath)) {
        Refuse(displayPath, "name cannot be written in code page 936");
      }
      out.push_back(std::move(file));
    } else {
      Refuse(displayPath, fs::is_symlink(status)
                              ? "symbolic links are not published; copy the file in instead"
                              : "not a regular file");
    }
  }
}

}  // namespace

std::vector<ReleaseFile> ScanRelease(const fs::path& releaseDir) {
  std::vector<ReleaseFile> files;
  Walk(releaseDir, "", files);
  // Compares UTF-16 code units, which is the order the header promises.
  std::sort(files.begin(), files.end(), [](const ReleaseFile& a, const ReleaseFile& b) {
    return a.cataloguePath < b.cataloguePath;
  });
  return files;
}

}  // namespace tools
