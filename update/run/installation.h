#pragma once
// The one home of what the updater touches and waits for: the fixed names in
// the installation folder, the request time-outs, and how a local path is
// composed. A reader who wants to know which files a run touches starts here.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/os/codepage.h"

namespace updater {

namespace names {
inline constexpr char16_t kServerBaseUrlFile[] = u"AutoUpdate.ini";
inline constexpr char16_t kAccountFile[] = u"ACCDB.zsq";
inline constexpr char16_t kLocalCatalogue[] = u"FilesDB";
// The highest signed release sequence this installation accepted.
inline constexpr char16_t kAcceptedSequence[] = u"FilesDB.seq";
// The publisher's public key; with it (or one built in) every release must be signed.
inline constexpr char16_t kPublicKey[] = u"AutoUpdate.key";
// One line, a proxy URL or "direct": taken instead of the system's proxy settings.
inline constexpr char16_t kProxySetting[] = u"AutoUpdate.proxy";
// A release installed whole: its files that arrived but wait to be
// installed, and what its install step is about to do (see install_journal.h).
inline constexpr char16_t kStageList[] = u"FilesDB.stage";
inline constexpr char16_t kInstallJournal[] = u"FilesDB.journal";
// A signed run's kept copies of the last release that verified: the
// catalogue transfer file as received, and the release document with what
// the server said about its version (see kept_release.h).
inline constexpr char16_t kKeptCatalogue[] = u"FilesDB.cat";
inline constexpr char16_t kKeptReleaseDocument[] = u"FilesDB.doc";
// The signed release document, requested beside the server catalogue.
inline constexpr char16_t kReleaseDocumentRequest[] = u"SFilesDB.sig.html";
// The server catalogue: requested under this name, unpacked beside the program
// under the name without ".html", and removed once loaded.
inline constexpr char16_t kServerCatalogueRequest[] = u"SFilesDB.rer.html";
inline constexpr char16_t kServerCatalogueFile[] = u"SFilesDB.rer";
// Every file on the server carries this after its own name.
inline constexpr char16_t kTransferSuffix[] = u".html";
// The two target applications; either one in use stops the run.
inline constexpr char16_t kClientTarget[] = u"ZORIdedir.exe";
inline constexpr char16_t kPosTarget[] = u"ZEDIVE.exe";
inline constexpr char16_t kBatchFile[] = u"regsvr32midas.bat";
// The run log and the one older log kept beside it.
inline constexpr char16_t kRunLog[] = u"AutoUpdate.log";
inline constexpr char16_t kRunLogOlder[] = u"AutoUpdate.log.1";
}  // namespace names

// A top-level name as Windows compares names: ASCII case folded, trailing
// dots and blanks dropped; empty for a name in a subfolder or one with a
// character outside ASCII (no fixed name has one).
inline std::string FoldedTopLevelName(std::u16string_view relativePath) {
  if (relativePath.find_first_of(u"\\/") != std::u16string_view::npos) return {};
  while (!relativePath.empty() && (relativePath.back() == u'.' || relativePath.back() == u' ')) {
    relativePath.remove_suffix(1);
  }
  std::string folded;
  for (const char16_t c : relativePath) {
    if (c >= 0x80) return {};
    folded += static_cast<char>(c >= u'A' && c <= u'Z' ? c - u'A' + u'a' : c);
  }
  return folded;
}

// The updater's programs, either of the two.
inline bool IsUpdaterProgram(std::u16string_view relativePath) {
  const std::string folded = FoldedTopLevelName(relativePath);
  for (const char* name : {"client-updater", "client-updater.exe", "pos-updater", "pos-updater.exe"}) {
    if (folded == name) return true;
  }
  return false;
}

// The updater's own files: its programs, settings, key, records and log. An
// install journal never moves one: a journal planted in the folder must not
// be able to set the key or the settings aside. A release installed whole
// holds none, but for the running program's own, which it swaps at exit
// like a release installed file by file (see update/run/self_update.h).
// Compared as Windows compares names; only names in the installation folder
// itself count.
inline bool IsUpdaterOwnFile(std::u16string_view relativePath) {
  if (IsUpdaterProgram(relativePath)) return true;
  const std::string folded = FoldedTopLevelName(relativePath);
  if (folded.empty()) return false;
  for (const char* name : {"autoupdate.ini", "accdb.zsq", "autoupdate.key", "autoupdate.proxy", "autoupdate.log",
                           "autoupdate.log.1", "sfilesdb.rer", "filesdb"}) {
    if (folded == name) return true;
  }
  return folded.starts_with("filesdb.");
}

// Connect and read time-outs of each kind of request, in milliseconds.
struct RequestTimeouts {
  int connectMs;
  int readMs;
};
inline constexpr RequestTimeouts kGateTimeouts{3000, 60000};
inline constexpr RequestTimeouts kCatalogueTimeouts{5000, 300000};
inline constexpr RequestTimeouts kFileTimeouts{5000, 900000};

// The most a run keeps in memory of a body, whatever a server sends; a body
// is refused as soon as it passes its limit. The release document has its
// own (kMaxReleaseDocumentBytes); a signed run holds the catalogue transfer
// file to exactly its signed size instead of the fixed limit here.
// The gate answers with a small JSON object.
inline constexpr std::size_t kMaxGateAnswerBytes = 4u << 20;
// The compressed server catalogue of an unsigned run.
inline constexpr std::size_t kMaxCatalogueTransferBytes = 64u << 20;
// The server catalogue as it unpacks, signed or not, and its lines: far
// beyond a catalogue of a hundred thousand files (some 8 MB). Loaded, the
// catalogue takes about five times its size, and each line some 32 bytes
// more however short it is.
inline constexpr std::uint64_t kMaxCatalogueBytes = 64u << 20;
inline constexpr std::size_t kMaxCatalogueLines = 1u << 20;
// An install journal: a release document, a move per file and FilesDB.
inline constexpr std::size_t kMaxInstallJournalBytes = 256u << 20;

// The installation's own files are input too: others may have put anything
// under their names. Each is opened without following a link, must be a
// regular file, and is refused past its bound before it is read (see
// os::ReadRegularFile); a refused file reads as an unreadable one.
// The settings: a base URL, an account identifier, a PEM public key (a few
// hundred bytes), one proxy URL.
inline constexpr std::size_t kMaxServerBaseUrlFileBytes = 64u << 10;
inline constexpr std::size_t kMaxAccountFileBytes = 64u << 10;
inline constexpr std::size_t kMaxPublicKeyFileBytes = 64u << 10;
inline constexpr std::size_t kMaxProxySettingFileBytes = 4u << 10;
// FilesDB holds at most the lines of a server catalogue (kMaxCatalogueLines
// apply to it as well), in whatever encoding it was saved: twice the
// catalogue's bytes, as UTF-16 takes two bytes where code page 936 takes one.
inline constexpr std::size_t kMaxLocalCatalogueBytes = 2 * kMaxCatalogueBytes;
// FilesDB.seq: a sequence of at most 20 digits and a line feed.
inline constexpr std::size_t kMaxAcceptedSequenceBytes = 21;
// FilesDB.doc: the release document (at most kMaxReleaseDocumentBytes,
// 16 MiB) after its URL line and its condition line. FilesDB.cat is bounded
// by the catalogue size its release signed.
inline constexpr std::size_t kMaxKeptDocumentBytes = (16u << 20) + 512;

// A fixed file of the installation: installation folder + "\" + name. The
// folder already ends in "\", so the separator is doubled; the system takes
// the pair as one.
inline std::u16string LocalPath(std::u16string_view exePath, std::u16string_view name) {
  std::u16string path(exePath);
  path += u'\\';
  path += name;
  return path;
}

// The same after the ANSI round trip, as the probes of the settings and
// target files see it: a name the code page cannot hold is probed as the
// system's ANSI calls would see it.
inline std::u16string AnsiLocalPath(std::u16string_view exePath, std::u16string_view name) {
  return os::AnsiRoundTrip(LocalPath(exePath, name));
}

// Where a downloaded file is installed: installation folder + relative path.
inline std::u16string InstallPath(std::u16string_view exePath, std::u16string_view relativePath) {
  return std::u16string(exePath) + std::u16string(relativePath);
}

}  // namespace updater
