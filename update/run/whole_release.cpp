#include "update/run/whole_release.h"

#include <chrono>
#include <map>
#include <unordered_map>

#include "platform/os/codepage.h"
#include "platform/os/files.h"
#include "update/download/held_file_retry.h"
#include "update/log/run_log.h"
#include "update/records/difference.h"
#include "update/records/leftovers.h"
#include "update/records/path_guard.h"
#include "update/run/installation.h"
#include "update/run/self_update.h"
#include "update/run/settings.h"
#include "update/whole/install_journal.h"
#include "update/whole/own_file_hash.h"

namespace updater {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

std::u16string DecimalText(std::uint64_t value) {
  const std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

std::u16string StagedPath(const std::u16string& exePath, const StagedFile& file) {
  const std::u16string installed = InstallPath(exePath, RelativePathOf(file.catalogueLine));
  return installed.substr(0, installed.find_last_of(u"\\/") + 1) + file.stagedName;
}

std::u16string StagedRelativePath(const StagedFile& file) {
  const std::u16string_view path = RelativePathOf(file.catalogueLine);
  const std::size_t slash = path.find_last_of(u"\\/");
  return std::u16string(path.substr(0, slash == std::u16string_view::npos ? 0 : slash + 1)) + file.stagedName;
}

// The held-file wait of the install step: about 2 s per file, as for a
// file installed on its own.
class HeldWaits {
 public:
  bool operator()(const std::u16string& relativePath, const std::string& why) {
    HeldFileRetry retry(relativePath, used_[relativePath]);
    return retry.PauseAfter(why);
  }

 private:
  std::map<std::u16string, std::size_t> used_;
};

PhaseOutcome FileFailure(const std::u16string& path, std::string reason) {
  PhaseOutcome outcome = PhaseOutcome::End(std::move(reason));
  outcome.message = u"部分文件更新失败: " + path;
  return outcome;
}

std::string Milliseconds(std::chrono::steady_clock::time_point since) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

}  // namespace

PhaseOutcome FinishInterruptedInstall(FormData& data) {
  if (!os::FileExists(LocalPath(data.ExePath, names::kInstallJournal))) return PhaseOutcome::GoOn();
  // Its files may be the application's own: never moved under it.
  for (const char16_t* name : {names::kClientTarget, names::kPosTarget}) {
    if (os::IsFileInUse(AnsiLocalPath(data.ExePath, name))) {
      return PhaseOutcome::End("target in use: " + RunLog::Text(name) + "; an interrupted install waits");
    }
  }
  HeldWaits held;
  // The key is never among the files a journal moves: read now, it is the
  // one the interrupted step's release was checked with.
  const TrustAnchor anchor = ReadTrustAnchor(data.ExePath);
  const RecoveryOutcome recovered =
      RecoverInterruptedInstall(data.ExePath, anchor.publicKeyPem,
                                [&held](const std::u16string& path, const std::string& why) { return held(path, why); });
  switch (recovered.kind) {
    case RecoveryOutcome::Kind::Nothing:
      break;
    case RecoveryOutcome::Kind::Refused:
      RunLog::Write("install", "install journal refused, nothing moved: " + recovered.reason);
      break;
    case RecoveryOutcome::Kind::Undone:
      RunLog::Write("install", "an interrupted install of " + std::to_string(recovered.files) +
                                   " files was undone: the old release is whole again");
      break;
    case RecoveryOutcome::Kind::Finished:
      RunLog::Write("install", "an interrupted install of " + std::to_string(recovered.files) +
                                   " files was finished: the new release is whole");
      break;
    case RecoveryOutcome::Kind::Failed:
      RunLog::Write("install", "an interrupted install could not be brought to an end: " +
                                   RunLog::Text(recovered.failedPath) + ": " + recovered.reason);
      return FileFailure(recovered.failedPath, "interrupted install not recovered: " + recovered.reason);
  }
  return PhaseOutcome::GoOn();
}

void ForgetStagedFiles(const std::u16string& exePath) {
  const std::u16string listPath = LocalPath(exePath, names::kStageList);
  if (!os::FileExists(listPath)) return;
  // Its files may lie in folders the clean-up of leftovers never visits.
  std::size_t removed = 0;
  try {
    std::size_t unreadable = 0;
    for (const StagedFile& file : ParseStageList(os::ReadRegularFile(listPath, kMaxInstallJournalBytes), unreadable)) {
      const std::u16string_view relative = RelativePathOf(file.catalogueLine);
      if (!relative.empty() && IsSafeRelativePath(relative) && os::DeleteFileAt(StagedPath(exePath, file))) ++removed;
    }
  } catch (const std::exception& e) {
    RunLog::Write("stage", std::string("the list of staged files is unreadable: ") + e.what());
  }
  if (!os::DeleteFileAt(listPath)) RunLog::Write("stage", "the list of staged files could not be removed");
  RunLog::Write("stage", "staged files of an earlier release removed: " + std::to_string(removed));
}

PhaseOutcome PrepareWholeRelease(FormData& data, std::set<std::u16string>& spared) {
  // The updater's own files go file by file only: a journal never moves
  // them (see install_journal.h), so no step could install them. The
  // running program's own is staged with the rest and swapped at exit.
  for (const std::u16string& line : data.SFileDB.lines()) {
    const std::u16string path(RelativePathOf(line));
    if (IsUpdaterOwnFile(path) && !IsOwnProgramPath(data, path)) {
      RunLog::Write("whole", "refused: the release installs the updater's own file " + RunLog::Text(path) +
                                 " whole; nothing is fetched");
      return FileFailure(path, "whole release holds the updater's own file");
    }
  }
  auto whole = std::make_unique<WholeReleaseState>();
  for (int i = 0; i < data.SFileDB.Count(); ++i) whole->needed.push_back(data.SFileDB.Line(i));
  const std::u16string listPath = LocalPath(data.ExePath, names::kStageList);

  std::vector<StagedFile> previous;
  if (os::FileExists(listPath)) {
    try {
      std::size_t unreadable = 0;
      previous = ParseStageList(os::ReadRegularFile(listPath, kMaxInstallJournalBytes), unreadable);
      if (unreadable != 0) RunLog::Write("stage", std::to_string(unreadable) + " unreadable line(s) of the list ignored");
    } catch (const std::exception& e) {
      RunLog::Write("stage", std::string("the list of staged files is unreadable, every file is fetched: ") + e.what());
    }
  }
  // A staged file is used only for a line still to be fetched that the
  // document signs with the same hash and size, and only once.
  std::unordered_map<std::u16string, int> work;
  for (int i = 0; i < data.SFileDB.Count(); ++i) work.emplace(data.SFileDB.Line(i), i);
  std::vector<bool> reused(static_cast<std::size_t>(data.SFileDB.Count()), false);
  std::size_t dropped = 0;
  // Each reused staged file is replaced by a checked copy (below); the one
  // it was copied from goes only once the list names the copy, and the copy
  // only when no list does, so a kill between leaves a list that names
  // files that are there.
  std::vector<std::pair<std::u16string, std::u16string>> copied;  // (copied from, copy)
  std::set<std::u16string> copyFolders;
  const auto settleCopies = [&copied](bool listed) {
    for (const auto& [from, copy] : copied) os::DeleteFileAt(listed ? from : copy);
    copied.clear();
  };
  for (StagedFile& file : previous) {
    const auto found = work.find(file.catalogueLine);
    const SignedFile* signedFile = data.SignedFiles ? data.SignedFiles->Find(os::ToAnsi(file.catalogueLine)) : nullptr;
    const std::u16string_view relative = RelativePathOf(file.catalogueLine);
    const bool safe = !relative.empty() && IsSafeRelativePath(relative);
    const std::u16string path = safe ? StagedPath(data.ExePath, file) : std::u16string();
    bool usable = safe && found != work.end() && !reused[static_cast<std::size_t>(found->second)] && signedFile &&
                  !signedFile->unpackedSha256.empty() && signedFile->transferSha256 == file.transferSha256 &&
                  signedFile->unpackedSize == file.unpackedSize &&
                  os::FileSize(path) == static_cast<std::int64_t>(file.unpackedSize);
    if (usable) {
      // Its list says what it should hold, the disk what it does: only the
      // signed content is installed, and only from a copy made now (whoever
      // created the file could still write to it once installed).
      std::string why;
      std::optional<std::u16string> copy =
          CopyOwnFileChecked(path, InstallPath(data.ExePath, relative), signedFile->unpackedSha256,
                             signedFile->unpackedSize, why);
      if (copy) {
        const std::size_t slash = copy->find_last_of(u"\\/");
        copyFolders.insert(copy->substr(0, slash + 1));
        file.stagedName = copy->substr(slash + 1);
        copied.emplace_back(path, std::move(*copy));
      } else {
        RunLog::Write("stage", "staged file of " + RunLog::Text(relative) + " not used, fetched again: " + why);
        usable = false;
      }
    }
    if (!usable) {
      if (safe) os::DeleteFileAt(path);
      ++dropped;
      continue;
    }
    reused[static_cast<std::size_t>(found->second)] = true;
    spared.insert(ComparablePath(StagedRelativePath(file)));
    whole->staged.push_back(std::move(file));
  }
  if (!whole->staged.empty()) {
    std::vector<std::u16string>& lines = data.SFileDB.lines();
    std::vector<std::u16string> rest;
    rest.reserve(lines.size() - whole->staged.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (!reused[i]) rest.push_back(std::move(lines[i]));
    }
    lines.swap(rest);
  }

  // What the rest needs once unpacked, plus room for the records (FilesDB
  // and the journal that holds them), plus a twentieth and 16 MiB so that
  // the volume is not left full.
  std::uint64_t needed = 0;
  std::uint64_t records = 0;
  for (const std::u16string& line : data.SFileDB.lines()) {
    if (data.SignedFiles) {
      if (const SignedFile* signedFile = data.SignedFiles->Find(os::ToAnsi(line))) needed += signedFile->unpackedSize;
    }
    records += 2 * line.size() + 2;
  }
  for (const std::u16string& line : data.NewLFileDB.lines()) records += 2 * line.size() + 2;
  for (const StagedFile& file : whole->staged) records += 2 * file.catalogueLine.size() + 2;
  const std::uint64_t withMargin = needed + 2 * records + needed / 20 + 16 * kMiB;
  const std::optional<std::uint64_t> free = os::FreeBytesAvailable(data.ExePath);
  RunLog::Write("whole", "the release is installed whole: files=" + std::to_string(whole->needed.size()) +
                             " staged before=" + std::to_string(whole->staged.size()) +
                             " dropped=" + std::to_string(dropped) + " to fetch=" +
                             std::to_string(data.SFileDB.Count()) + " unpacked bytes=" + std::to_string(needed) +
                             " needs with margin=" + std::to_string(withMargin) +
                             " free=" + (free ? std::to_string(*free) : std::string("unknown")));
  if (free && *free < withMargin) {
    PhaseOutcome outcome = PhaseOutcome::End("not enough free space: " + std::to_string(withMargin) +
                                             " bytes needed, " + std::to_string(*free) + " free");
    outcome.message = u"磁盘空间不足，无法更新: 需要 " + DecimalText((withMargin + kMiB - 1) / kMiB) + u" MB，可用 " +
                      DecimalText(*free / kMiB) + u" MB";
    // What is staged stays for a run with more room; with nothing staged,
    // no list either: a refused run leaves the installation as it was.
    if (whole->staged.empty()) {
      ForgetStagedFiles(data.ExePath);
      return outcome;
    }
    try {
      whole->list = std::make_unique<StageList>(listPath, whole->staged);
      settleCopies(true);
    } catch (const std::exception& e) {
      settleCopies(false);
      RunLog::Write("stage", std::string("the list of staged files was not written: ") + e.what());
    }
    return outcome;
  }
  try {
    // The copies' names reach the disk before the list that names them.
    for (const std::u16string& folder : copyFolders) os::SyncDirectory(folder);
    whole->list = std::make_unique<StageList>(listPath, whole->staged);
    settleCopies(true);
  } catch (const std::exception& e) {
    settleCopies(false);
    // Nowhere to remember what arrives: the release would be fetched again
    // and again. Nothing is fetched, nothing installed.
    RunLog::Write("stage", std::string("the list of staged files cannot be written: ") + e.what());
    return FileFailure(names::kStageList, std::string("stage list not written: ") + e.what());
  }
  data.Whole = std::move(whole);
  return PhaseOutcome::GoOn();
}

void RecordStagedFile(FormData& data, StagedFile file) {
  std::lock_guard<std::mutex> lock(data.UpdateLock);
  try {
    std::string reason;
    if (!data.Whole->list->Add(file, reason)) {
      RunLog::Write("stage", RunLog::Text(file.catalogueLine) + " not listed (" + reason +
                                 "); a later run fetches it again");
    }
    data.Whole->staged.push_back(std::move(file));
  } catch (const std::exception& e) {
    // Out of memory: the file cannot join the install; the step sees it missing.
    RunLog::Write("stage", RunLog::Text(file.catalogueLine) + " lost: " + e.what());
  }
}

PhaseOutcome FinishWholeRelease(FormData& data, PhaseOutcome downloads) {
  WholeReleaseState& whole = *data.Whole;
  std::string reason;
  const bool listed = whole.list->Sync(reason);
  if (!listed) RunLog::Write("stage", "the list of staged files is not durable: " + reason);
  if (!downloads.message.empty() || whole.staged.size() != whole.needed.size()) {
    RunLog::Write("whole", "nothing installed: " + std::to_string(whole.staged.size()) + " of " +
                               std::to_string(whole.needed.size()) + " files staged and kept for the next run");
    if (downloads.message.empty()) {
      // Every failure names its file; a file that is neither staged nor
      // failed is one a worker never finished.
      std::set<std::u16string> staged;
      for (const StagedFile& file : whole.staged) staged.insert(file.catalogueLine);
      std::u16string missing;
      for (const std::u16string& line : whole.needed) {
        if (staged.count(line) == 0) missing = std::u16string(RelativePathOf(line));
      }
      return FileFailure(missing, "downloads done, not every file staged");
    }
    return downloads;
  }
  if (!listed) {
    // The install step may need to put the files back under their staged
    // names, which the next run then finds only through the list.
    return FileFailure(names::kStageList, "stage list not durable: " + reason);
  }
  // Closed now: on Windows its open handle would keep the install step from
  // removing the list at its end.
  whole.list.reset();

  const auto started = std::chrono::steady_clock::now();
  InstallJournal journal;
  journal.releaseDocument = FormatReleaseDocument(data.Release->signedPart, data.Release->signature);
  TextList records = data.NewLFileDB;
  // Which staged file each move installs.
  std::vector<std::size_t> moveSources;
  // The running program's new version: never moved by the step, it takes
  // its name once this process has ended, and only then is recorded.
  std::optional<std::size_t> ownProgram;
  try {
    // Two lines for one file (its name in two cases, say): the later
    // arrival is installed, as it would have been installed last; both
    // lines are recorded, as file by file.
    std::map<std::u16string, std::size_t> byPath;
    for (std::size_t i = 0; i < whole.staged.size(); ++i) {
      const StagedFile& file = whole.staged[i];
      const std::u16string path(RelativePathOf(file.catalogueLine));
      if (IsOwnProgramPath(data, path)) {
        if (ownProgram) os::DeleteFileAt(StagedPath(data.ExePath, whole.staged[*ownProgram]));
        ownProgram = i;
        continue;
      }
      const auto [at, fresh] = byPath.emplace(ComparablePath(path), journal.moves.size());
      const SignedFile* signedFile = data.SignedFiles->Find(os::ToAnsi(file.catalogueLine));
      if (!signedFile) throw std::runtime_error("a staged line the release does not sign");
      JournalMove move{path, file.stagedName, {}, signedFile->unpackedSha256, {}};
      if (fresh) {
        journal.moves.push_back(std::move(move));
        moveSources.push_back(i);
      } else {
        os::DeleteFileAt(StagedPath(data.ExePath, whole.staged[moveSources[at->second]]));
        journal.moves[at->second] = std::move(move);
        moveSources[at->second] = i;
      }
      records.Append(file.catalogueLine);
    }
    journal.filesDb = records.SaveToBytes();
  } catch (const std::exception& e) {
    return FileFailure(names::kInstallJournal, std::string("install step not prepared: ") + e.what());
  }
  HeldWaits held;
  const InstallOutcome installed = InstallWhole(
      data.ExePath, std::move(journal), [&held](const std::u16string& path, const std::string& why) { return held(path, why); });
  if (!installed.ok) {
    RunLog::Write("whole", "install step failed after " + Milliseconds(started) + " ms: " +
                               RunLog::Text(installed.failedPath) + ": " + installed.reason);
    data.Totals.failed.fetch_add(1);
    return FileFailure(installed.failedPath, "install step failed: " + installed.reason);
  }
  data.NewLFileDB = std::move(records);
  // The program counts once it is kept for the swap.
  const std::size_t installedNow = whole.staged.size() - (ownProgram ? 1 : 0);
  data.Totals.installed.fetch_add(static_cast<long long>(installedNow));
  RunLog::Write("whole", "installed whole: files=" + std::to_string(installedNow) + " ms=" + Milliseconds(started));
  if (ownProgram) {
    const StagedFile& file = whole.staged[*ownProgram];
    const std::string kept = KeepStagedProgram(data, StagedPath(data.ExePath, file), file.catalogueLine);
    if (!kept.empty()) {
      // The rest is installed; the program's line stays unrecorded and
      // the next run fetches it again.
      RunLog::Write("whole", "the new updater program cannot be kept: " + kept);
      data.Totals.failed.fetch_add(1);
      return FileFailure(std::u16string(RelativePathOf(file.catalogueLine)), "the new program cannot be kept: " + kept);
    }
    data.Totals.installed.fetch_add(1);
    RunLog::Write("whole", "the updater takes its new program at exit: " + RunLog::Text(RelativePathOf(file.catalogueLine)));
  }
  return downloads;
}

}  // namespace updater
