/*
 * Reads the settings kept beside the updater program: the installation folder, the server base
 * URL, the account identifier, the release signing key and the proxy choice. Each reader turns a
 * missing or unreadable file into an empty or failing result and logs why, rather than throwing. A
 * key built into the program wins over any key file. A proxy file that cannot be used yields a
 * finder that fails every request, never a fall-back to the system settings.
 */
#include "update/run/settings.h"

#include <utility>

#include "platform/os/codepage.h"
#include "platform/os/files.h"
#include "update/log/run_log.h"
#include "update/run/installation.h"

namespace updater {
namespace {

#ifdef UPDATER_EMBEDDED_PUBLIC_KEY
#include "embedded_public_key.h"
constexpr char kEmbeddedPublicKey[] = UPDATER_EMBEDDED_PUBLIC_KEY_TEXT;
#else
constexpr char kEmbeddedPublicKey[] = "";
#endif
#ifdef UPDATER_EMBEDDED_SEQUENCE_FLOOR_VALUE
constexpr std::optional<std::uint64_t> kEmbeddedSequenceFloor = UPDATER_EMBEDDED_SEQUENCE_FLOOR_VALUE;
#else
constexpr std::optional<std::uint64_t> kEmbeddedSequenceFloor;
#endif

// The answer of a proxy file that cannot be used: every request fails.
class UnusableProxySetting : public http::ProxyFinder {
 public:
  explicit UnusableProxySetting(std::string reason) : reason_(std::move(reason)) {}
  // No routes, only the file name and the stored reason, so each request fails and says why.
  http::ProxyAnswer RoutesFor(const http::Url&) override { return {{}, "AutoUpdate.proxy", reason_}; }

 private:
  std::string reason_;
};

}  // namespace

std::u16string InstallationFolder(std::u16string_view programPath) {
  // Example: "C:\App\x.exe" cuts at index 6, giving "C:\App\"; "C:x.exe" has no slash and cuts at
  // the colon, giving "C:"; a bare "x.exe" gives an empty string.
  std::size_t cut = programPath.find_last_of(u"\\/");
  if (cut == std::u16string_view::npos) cut = programPath.find_last_of(u':');
  if (cut == std::u16string_view::npos) return std::u16string();
  return std::u16string(programPath.substr(0, cut + 1));
}

std::u16string ReadServerBaseUrl(std::u16string_view exePath, TextList& scratch) {
  std::u16string url;
  try {
    // `scratch` belongs to the caller and still holds the loaded lines after the return.
    scratch.LoadFromFile(LocalPath(exePath, names::kServerBaseUrlFile), kMaxServerBaseUrlFileBytes);
    url = Trim(scratch.Text());
  } catch (const std::exception& e) {
    // A missing, locked or refused settings file (a link, no regular file,
    // too large) leaves the URL empty; every request then fails.
    RunLog::Write("settings", std::string("no server URL: ") + e.what());
  }
  return url;
}

std::u16string ReadAccountIdentifier(std::u16string_view exePath) {
  const std::u16string path = AnsiLocalPath(exePath, names::kAccountFile);
  // A missing file is not logged; only one that exists but cannot be read is.
  if (!os::FileExists(path)) return std::u16string();
  try {
    TextList list;
    list.LoadFromFile(path, kMaxAccountFileBytes);
    return Trim(list.Text());
  } catch (const std::exception& e) {
    RunLog::Write("settings", std::string("account identifier unreadable, taken as empty: ") + e.what());
    return std::u16string();
  }
}

}  // namespace updater

namespace updater {

TrustAnchor ReadTrustAnchor(std::u16string_view exePath) {
  TrustAnchor anchor;
  // Returns before the key file is even looked for, so no file can replace the built-in key or its
  // sequence floor.
  if (kEmbeddedPublicKey[0] != '\0') {
    anchor.present = true;
    anchor.publicKeyPem = kEmbeddedPublicKey;
    anchor.source = "built in";
    anchor.sequenceFloor = kEmbeddedSequenceFloor;
    return anchor;
  }
  const std::u16string path = LocalPath(exePath, names::kPublicKey);
  if (!os::FileExists(path)) return anchor;
  // Marked present before reading, so a failed read leaves a present anchor with empty key text.
  anchor.present = true;
  anchor.source = "AutoUpdate.key";
  try {
    anchor.publicKeyPem = os::ReadRegularFile(path, kMaxPublicKeyFileBytes);
  } catch (const std::exception& e) {
    RunLog::Write("settings", std::string("AutoUpdate.key unreadable, every release will be refused: ") + e.what());
  }
  return anchor;
}

std::unique_ptr<http::ProxyFinder> ReadProxySetting(std::u16string_view exePath, std::string& description) {
  const std::u16string path = LocalPath(exePath, names::kProxySetting);
  if (!os::FileExists(path)) {
    description = "system settings";
    return http::SystemProxyFinder();
  }
  std::string reason;
  try {
    const std::string text = os::ReadRegularFile(path, kMaxProxySettingFileBytes);
    std::string_view line = text;
    // A UTF-8 mark from Notepad is not part of the URL.
    if (line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
    // Only the first line counts; whatever follows it is ignored.
    line = line.substr(0, line.find_first_of("\r\n"));
    http::Route route = http::ParseProxySetting(line, 80);
    description = "AutoUpdate.proxy: " + route.Name();
    return http::FixedProxyFinder(std::move(route), "AutoUpdate.proxy");
  } catch (const std::exception& e) {
    // The same reason becomes both the logged description and the answer of every failing request.
    reason = std::string("AutoUpdate.proxy cannot be used, every request will fail: ") + e.what();
  }
  description = reason;
  return std::make_unique<UnusableProxySetting>(reason);
}

}  // namespace updater
