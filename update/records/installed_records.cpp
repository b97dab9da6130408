#include "update/records/installed_records.h"

#include <set>
#include <vector>

#include "platform/os/files.h"
#include "update/log/run_log.h"
#include "update/run/installation.h"

namespace updater {
namespace {

// Writes `bytes` to FilesDB: appended to it when `append` (the file holds
// every line before them), else as its whole new content. Then FilesDB holds
// the first `count` lines of the list, durably.
void WriteLocalCatalogue(CatalogueFileState& state, const std::u16string& path, const std::string& bytes,
                         bool append, std::size_t count) {
  state.matchesList = false;
  try {
    if (append) {
      // Opened once and kept for the run: every later record is one write.
      if (!state.appender) state.appender = state.openAppender(path);
      state.appender->Write(bytes.data(), bytes.size());
      state.appender->Sync();
    } else {
      state.appender.reset();
      // As for an installed file: the rename would replace a FilesDB that
      // another program holds open or that is read-only, where writing it
      // must fail. A name that is no regular file of its own (a link, a FIFO
      // put there by someone else) is nobody's FilesDB: what it leads to is
      // not asked about, and the rename replaces the name itself.
      if (os::IsPlainFile(path) && os::IsFileInUse(path)) throw os::Error("FilesDB is in use or read-only");
      os::WriteFileAtomically(path, bytes);
    }
  } catch (...) {
    // The caller records the failure. The file may now hold part of an
    // append: the next write starts over with a rewrite.
    state.appender.reset();
    throw;
  }
  state.matchesList = true;
  state.linesInFile = count;
}

std::string Outcome(const PendingRecord& record) {
  if (!record.failed) return std::string();
  return record.failure.empty() ? std::string("FilesDB could not be written") : record.failure;
}

}  // namespace

void SaveLocalCatalogue(FormData& data, const std::u16string& exePath) {
  TextList& list = data.NewLFileDB;
  CatalogueFileState& state = data.FilesDBState;
  const auto count = static_cast<std::size_t>(list.Count());
  const bool append = state.matchesList && count == state.linesInFile + 1;
  const std::string bytes = append ? list.EncodeLine(list.FullLine(list.Count() - 1)) : list.SaveToBytes();
  WriteLocalCatalogue(state, LocalPath(exePath, names::kLocalCatalogue), bytes, append, count);
}

// A group commit. Each installed file's line waits in `pending` while one
// worker, the committer, writes the lines that were waiting when it began;
// when it is done, a worker whose line arrived meanwhile commits the next
// group. No line waits longer than the commit under way and its own, and a
// lone small file costs one commit, not a window of waiting: a quit loses at
// most the lines of those two commits. The committer holds no lock during
// the syncs and writes, so the other workers go on fetching and installing.
//
// Why the order is safe: a line is queued only after its file's content is
// durable and renamed into place. The committer syncs the folders of its
// group (which makes the renames durable) and only then writes and syncs
// the lines. So the FilesDB sync that makes a line durable always comes
// after the syncs that made its file durable; a crash before it loses
// lines, not files: each file is old or new, and the next run fetches the
// unrecorded ones again.
//
// Every worker of a group learns that group's own outcome, so a FilesDB
// that cannot be written fails exactly the files whose lines it refused.
std::string RecordInstalledFile(FormData& data, const std::u16string& exePath, const std::u16string& catalogueLine,
                                const std::u16string& folder) {
  try {
    return RecordInstalledFiles(data, exePath, {InstalledFile{catalogueLine, folder}}).front();
  } catch (const std::exception& e) {
    return std::string("FilesDB: ") + e.what();
  }
}

std::vector<std::string> RecordInstalledFiles(FormData& data, const std::u16string& exePath,
                                              const std::vector<InstalledFile>& files) {
  std::vector<std::string> outcomes(files.size());
  if (files.empty()) return outcomes;
  CatalogueFileState& state = data.FilesDBState;
  std::vector<PendingRecord> records(files.size());
  std::vector<PendingRecord*> group;
  std::size_t count = 0;
  bool append = false;
  std::string bytes;
  std::string failure;
  const auto outcomesOf = [&] {
    for (std::size_t i = 0; i < records.size(); ++i) outcomes[i] = Outcome(records[i]);
    return outcomes;
  };
  std::unique_lock<std::mutex> lock(data.UpdateLock);
  try {
    for (std::size_t i = 0; i < files.size(); ++i) {
      records[i].line = files[i].line;
      records[i].folder = files[i].folder;
    }
    state.pending.reserve(state.pending.size() + records.size());
  } catch (const std::exception& e) {
    for (std::string& outcome : outcomes) outcome = std::string("FilesDB: ") + e.what();
    return outcomes;
  }
  // Queued together, so one commit takes them all.
  for (PendingRecord& record : records) state.pending.push_back(&record);
  PendingRecord& record = records.front();
  while (!record.done && state.committing) state.committed.wait(lock);
  if (record.done) return outcomesOf();

  // This worker commits every line waiting, its own among them.
  group.swap(state.pending);
  state.committing = true;
  TextList& list = data.NewLFileDB;
  const int before = list.Count();
  try {
    for (const PendingRecord* waiting : group) list.Append(waiting->line);
    count = static_cast<std::size_t>(list.Count());
    append = state.matchesList && state.linesInFile == static_cast<std::size_t>(before);
    if (append) {
      for (int i = before; i < list.Count(); ++i) bytes += list.EncodeLine(list.FullLine(i));
    } else {
      bytes = list.SaveToBytes();
    }
  } catch (const std::exception& e) {
    failure = std::string("FilesDB: ") + e.what();
  }
  lock.unlock();

  if (failure.empty()) {
    try {
      std::set<std::u16string> folders;
      for (const PendingRecord* waiting : group) folders.insert(waiting->folder);
      // A file system that cannot sync folders is no failure (as for one rename).
      for (const std::u16string& each : folders) os::SyncDirectory(each);
      WriteLocalCatalogue(state, LocalPath(exePath, names::kLocalCatalogue), bytes, append, count);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }

  lock.lock();
  // Only the committer appends to NewLFileDB during the downloads, so the
  // group's lines are still its last ones. Erasing takes no memory.
  if (!failure.empty()) {
    while (list.Count() > before) list.Delete(list.Count() - 1);
  }
  for (PendingRecord* waiting : group) {
    waiting->failed = !failure.empty();
    try {
      waiting->failure = failure;
    } catch (const std::exception& e) {
      // Its worker still learns that its line failed, without the reason.
      RunLog::Write("file", std::string("record failure's reason lost: ") + e.what());
    }
    waiting->done = true;
  }
  state.committing = false;
  lock.unlock();
  state.committed.notify_all();
  return outcomesOf();
}

}  // namespace updater
