#include "update/run/self_update.h"

#include <chrono>
#include <optional>

#include "platform/os/error.h"
#include "platform/os/files.h"
#include "platform/os/process.h"
#include "platform/os/single_instance.h"
#include "platform/os/unicode.h"
#include "update/log/run_log.h"
#include "update/records/difference.h"
#include "update/records/path_guard.h"
#include "update/run/installation.h"
#include "update/run/settings.h"
#include "update/whole/own_file_hash.h"

namespace updater {
namespace {

// The catalogue line travels as the hex of its UTF-8: no blank, quote or
// code page can change it on the way.
std::u16string HexOf(const std::u16string& text) {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  const std::string bytes = os::Utf16ToUtf8(text);
  std::u16string hex;
  hex.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

std::optional<std::string> BytesOfHex(std::u16string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  const auto digit = [](char16_t c) -> int {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    return -1;
  };
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]);
    const int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

bool IsSha256Hex(std::u16string_view text) {
  if (text.size() != 64) return false;
  for (const char16_t c : text) {
    if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) return false;
  }
  return true;
}

std::string Narrow(std::u16string_view ascii) { return std::string(ascii.begin(), ascii.end()); }

std::string Milliseconds(std::chrono::steady_clock::time_point since) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

}  // namespace

bool IsOwnProgramPath(const FormData& data, std::u16string_view relativePath) {
  // Under another name the new program could never take it (it swaps only
  // onto an updater program's name): fetched and refused in every run.
  if (data.SelfName.empty() || !IsUpdaterProgram(relativePath)) return false;
  return os::SameFileName(relativePath, data.SelfName);
}

std::string KeepStagedProgram(FormData& data, const std::u16string& stagedPath, const std::u16string& catalogueLine) {
  std::string reason;
  try {
    os::MakeRunnableLike(stagedPath, LocalPath(data.ExePath, data.SelfName));
    const std::optional<std::string> sha256 = HashOwnFile(stagedPath, kMaxProgramBytes, reason);
    if (sha256) {
      std::optional<PendingSelfUpdate> earlier;
      {
        std::lock_guard<std::mutex> lock(data.UpdateLock);
        earlier.swap(data.SelfUpdate);
        data.SelfUpdate = PendingSelfUpdate{stagedPath, catalogueLine, *sha256};
      }
      // Two lines for the program in one catalogue: the later one wins, as
      // it would have been installed last.
      if (earlier && earlier->stagedPath != stagedPath) os::DeleteFileAt(earlier->stagedPath);
      return {};
    }
  } catch (const std::exception& e) {
    reason = e.what();
  }
  if (reason.empty()) reason = "the staged program could not be kept";
  os::DeleteFileAt(stagedPath);
  return reason;
}

void StartSelfReplacement(const FormData& data) {
  if (!data.SelfUpdate) return;
  const PendingSelfUpdate& pending = *data.SelfUpdate;
  try {
    // Hashed again and kept open until the new program has started: on
    // Windows nothing can change or replace the file meanwhile, so the
    // program started is the one checked.
    std::string reason;
    std::unique_ptr<os::ExclusiveReader> kept;
    const std::optional<std::string> sha256 = HashOwnFileKeptOpen(pending.stagedPath, kMaxProgramBytes, kept, reason);
    if (!sha256 || *sha256 != pending.sha256) {
      kept.reset();
      os::DeleteFileAt(pending.stagedPath);
      RunLog::Write("self-update", "the staged " + RunLog::Text(data.SelfName) + " is not the one checked (" +
                                       (sha256 ? std::string("its content changed") : reason) +
                                       "), removed; it stays as it was, the next run fetches it again");
      return;
    }
    const std::string failure = os::StartSuccessor(
        pending.stagedPath, {kReplaceSelfArgument},
        {std::u16string(pending.sha256.begin(), pending.sha256.end()), HexOf(pending.catalogueLine)});
    if (failure.empty()) {
      RunLog::Write("self-update", "started the new " + RunLog::Text(data.SelfName) +
                                       " to take this one's place once it has ended");
    } else {
      // The staged copy goes with the next run's clean-up, which fetches the
      // line again: it was never recorded.
      RunLog::Write("self-update", "cannot start the new " + RunLog::Text(data.SelfName) +
                                       ", it stays as it was: " + failure);
    }
  } catch (const std::exception& e) {
    RunLog::Write("self-update", "cannot start the new " + RunLog::Text(data.SelfName) +
                                     ", it stays as it was: " + e.what());
  }
}

bool IsSelfReplacementRun(const std::vector<std::u16string>& arguments) {
  return !arguments.empty() && arguments.front() == kReplaceSelfArgument;
}

std::string RecordProgramLine(const std::u16string& exePath, const std::u16string& catalogueLine) {
  const std::u16string path = LocalPath(exePath, names::kLocalCatalogue);
  try {
    TextList list;
    // Unreadable, it is not replaced by one line: the next run fetches the
    // program again and records it with the rest.
    if (os::FileExists(path)) list.LoadFromFile(path, kMaxLocalCatalogueBytes, kMaxCatalogueLines);
    const std::u16string_view key = CatalogueKey(catalogueLine);
    std::vector<std::u16string>& lines = list.lines();
    std::erase_if(lines, [&](const std::u16string& line) { return CatalogueKey(line) == key; });
    list.Append(catalogueLine);
    if (os::IsPlainFile(path) && os::IsFileInUse(path)) return "FilesDB is in use or read-only";
    os::WriteFileAtomically(path, list.SaveToBytes());
    return {};
  } catch (const std::exception& e) {
    return std::string("FilesDB: ") + e.what();
  }
}

namespace {

// A line as the catalogue holds it: well-formed UTF-8 (it round-trips) and
// no control character, which would make more than one FilesDB line.
std::optional<std::u16string> CatalogueLineOf(const std::string& bytes) {
  const std::u16string line = os::Utf8ToUtf16(bytes);
  if (os::Utf16ToUtf8(line) != bytes) return std::nullopt;
  for (const char16_t c : line) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  return line;
}

}  // namespace

bool SwapIntoPlace(const std::u16string& ownPath, const std::string& sha256, const std::string& lineBytes,
                   const std::string& version) {
  const auto started = std::chrono::steady_clock::now();
  const auto stop = [](const std::string& why) {
    RunLog::Write("self-update", why + "; the old program stays, the next run tries again");
    return false;
  };
  const std::optional<std::u16string> line = CatalogueLineOf(lineBytes);
  if (!line) return stop("refused: not a catalogue line");
  // Only the staged file a run made and checked takes the name: a sibling
  // temporary in the installation folder, holding what the run hashed.
  const std::u16string exePath = InstallationFolder(ownPath);
  const std::u16string ownName = exePath.empty() ? std::u16string() : ownPath.substr(exePath.size());
  const std::u16string_view target = RelativePathOf(*line);
  if (ownName.empty() || !os::IsSiblingTemporaryName(ownName)) {
    return stop("refused: " + RunLog::Text(ownPath) + " is no staged program");
  }
  if (target.empty() || !IsSafeRelativePath(target) || !IsUpdaterProgram(target)) {
    return stop("refused: " + RunLog::Text(target) + " names no updater program");
  }
  std::string reason;
  const std::optional<std::string> held = HashOwnFile(ownPath, kMaxProgramBytes, reason);
  if (!held) return stop("refused: the staged program cannot be read: " + reason);
  if (*held != sha256) return stop("refused: the staged program changed since it was checked");

  const std::u16string targetPath = InstallPath(exePath, target);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kProgramNameFreeMs);
  for (;;) {
    try {
      // One replacing rename, written through, the folder synced: the name
      // holds the old program until it holds the new one.
      os::ReplaceWithFile(ownPath, targetPath, os::FolderSync::Now);
      break;
    } catch (const os::Error& e) {
      if (!e.held() || std::chrono::steady_clock::now() >= deadline) {
        return stop("cannot take the name " + RunLog::Text(target) + ": " + e.what());
      }
      os::SleepMilliseconds(100);
    }
  }
  RunLog::Write("self-update", RunLog::Text(target) + " replaced by version " + version + " ms=" +
                                   Milliseconds(started));
  const std::string recorded = RecordProgramLine(exePath, *line);
  if (!recorded.empty()) {
    RunLog::Write("self-update", "the new program is in place but not recorded in FilesDB (" + recorded +
                                     "); the next run fetches it again");
  } else {
    RunLog::Write("self-update", "recorded in FilesDB");
  }
  return true;
}

int RunSelfReplacement(const std::vector<std::u16string>& arguments, const std::string& version) {
  try {
    const auto stop = [](const std::string& why) {
      RunLog::Write("self-update", why + "; the old program stays, the next run tries again");
      return 0;
    };
    // flag, lock handle, end handle, SHA-256, the catalogue line as hex.
    if (arguments.size() != 5) return stop("refused: not the arguments of a swap");
    if (!os::TakeOverSingleInstance(arguments[1])) return stop("refused: no single-instance lock was handed over");
    if (!os::WaitForStarterToEnd(arguments[2], kOldProgramEndMs)) {
      return stop("the old updater did not end within " + std::to_string(kOldProgramEndMs / 1000) + " s");
    }
    const std::optional<std::string> lineBytes = BytesOfHex(arguments[4]);
    if (!IsSha256Hex(arguments[3]) || !lineBytes) return stop("refused: not the arguments of a swap");
    SwapIntoPlace(os::ExecutablePath(), Narrow(arguments[3]), *lineBytes, version);
  } catch (const std::exception& e) {
    RunLog::Write("self-update", std::string("ended by an exception: ") + e.what() +
                                     "; the next run tries again if the old program stays");
  }
  return 0;
}

}  // namespace updater
