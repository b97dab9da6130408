#pragma once
// The installation folder and the two settings files beside the program.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/proxy.h"
#include "update/records/text_list.h"

namespace updater {

// The folder of the running program file: its path cut after the last
// separator (or after the last ":" when there is none), so it always ends
// with the separator.
std::u16string InstallationFolder(std::u16string_view programPath);

// Loads `scratch` from installation folder + "\AutoUpdate.ini" and returns
// its trimmed whole text; empty when the file cannot be read.
std::u16string ReadServerBaseUrl(std::u16string_view exePath, TextList& scratch);

// The trimmed whole text of installation folder + "\ACCDB.zsq" (after the
// ANSI round trip); empty when it is missing or unreadable.
std::u16string ReadAccountIdentifier(std::u16string_view exePath);

// The key every release must be signed with: the one built into the program
// (it takes precedence, so deleting a file cannot turn a shipped program back
// to unsigned mode), else installation folder + "\AutoUpdate.key". `present`
// false: no key, releases are taken unsigned as always. A key file that
// exists but cannot be read still counts as present, with empty text: every
// release is then refused rather than taken unsigned. A built-in key may come
// with a built-in sequence floor: no release below it is accepted, even
// before FilesDB.seq exists.
struct TrustAnchor {
  bool present = false;
  std::string publicKeyPem;
  std::string source;  // for the log
  std::optional<std::uint64_t> sequenceFloor;
};
TrustAnchor ReadTrustAnchor(std::u16string_view exePath);

// Where the run's requests find their proxies: installation folder +
// "\AutoUpdate.proxy" when it exists (its first line: a proxy URL, port 80
// when none is given, or "direct"), else the system's settings. A file that
// cannot be read or understood fails every request, with the reason in the
// log, rather than letting them go around the proxy it meant. `description`
// says which for the log, without credentials.
std::unique_ptr<http::ProxyFinder> ReadProxySetting(std::u16string_view exePath, std::string& description);

}  // namespace updater
