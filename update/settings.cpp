/*
 * Derives the installation folder from the program's path and reads two trimmed one-file settings
 * from it, the server base URL and an account identifier; a missing or unreadable file yields an
 * empty string.
 */
#include "update/settings.h"

#include "platform/os/codepage.h"
#include "platform/os/files.h"

namespace updater {

std::u16string InstallationFolder(std::u16string_view programPath) {
  std::size_t cut = programPath.find_last_of(u"\\/");
  if (cut == std::u16string_view::npos) cut = programPath.find_last_of(u':');
  if (cut == std::u16string_view::npos) return std::u16string();
  return std::u16string(programPath.substr(0, cut + 1));
}

std::u16string ReadServerBaseUrl(std::u16string_view exePath, TextList& scratch) {
  std::u16string url;
  try {
    scratch.LoadFromFile(std::u16string(exePath) + u"\\AutoUpdate.ini");
    url = Trim(scratch.Text());
  } catch (...) {
    // A missing or locked settings file leaves the URL empty; every request then fails.
  }
  return url;
}

std::u16string ReadAccountIdentifier(std::u16string_view exePath) {
  const std::u16string path = os::AnsiRoundTrip(std::u16string(exePath) + u"\\ACCDB.zsq");
  if (!os::FileExists(path)) return std::u16string();
  try {
    TextList list;
    list.LoadFromFile(path);
    return Trim(list.Text());
  } catch (...) {
    return std::u16string();
  }
}

}  // namespace updater
