#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "platform/os/files.h"
#include "platform/os/unicode.h"

#include "tests/support/temp_dir.h"
#include "update/records/installed_records.h"

namespace {

// FilesDB as others see it once the download phase has let it go.
std::string ReadFilesDb(updater::FormData& data, const std::filesystem::path& file) {
  data.FilesDBState.appender.reset();
  return testing_support::ReadBytes(file);
}

TEST(LocalCatalogueSave, EverySaveLeavesExactlyTheList) {
  testing_support::TempDir dir;
  updater::FormData data;
  const auto filesDb = dir / "FilesDB";
  testing_support::WriteBytes(filesDb, "stale line from an earlier run\r\n");
  data.NewLFileDB.Append(u"current\\a.dll|1");

  const std::u16string lines[] = {u"b.dll|2", u"插件\\c.dll|3", u"d.dll|4"};
  for (const auto& line : lines) {
    data.NewLFileDB.Append(line);
    updater::SaveLocalCatalogue(data, dir.ProgramPath());
    EXPECT_EQ(ReadFilesDb(data, filesDb), data.NewLFileDB.SaveToBytes());
  }
  EXPECT_EQ(ReadFilesDb(data, filesDb),
            "current\\a.dll|1\r\nb.dll|2\r\n\xB2\xE5\xBC\xFE\\c.dll|3\r\nd.dll|4\r\n");
}

TEST(LocalCatalogueSave, AFailedSaveMakesTheNextOneRewrite) {
  testing_support::TempDir dir;
  updater::FormData data;
  const auto filesDb = dir / "FilesDB";
  data.NewLFileDB.Append(u"a|1");
  updater::SaveLocalCatalogue(data, dir.ProgramPath());

  // Someone changes the file behind our back, then a save fails.
  data.FilesDBState.appender.reset();
  testing_support::WriteBytes(filesDb, "garbage\r\n");
  std::filesystem::remove(filesDb);
  std::filesystem::create_directory(filesDb);
  data.NewLFileDB.Append(u"b|2");
  EXPECT_ANY_THROW(updater::SaveLocalCatalogue(data, dir.ProgramPath()));
  std::filesystem::remove(filesDb);

  data.NewLFileDB.Append(u"c|3");
  updater::SaveLocalCatalogue(data, dir.ProgramPath());
  EXPECT_EQ(ReadFilesDb(data, filesDb), "a|1\r\nb|2\r\nc|3\r\n");
  // No temporary files are left beside it.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

namespace records {

// FilesDB opened for appending by the real call, with every fifth sync of
// any opened this way failing, as a full or failing disk would.
class FlakySyncs {
 public:
  std::unique_ptr<os::Writer> Open(std::u16string_view path) {
    return std::make_unique<Writer>(os::OpenAppender(path), syncs_);
  }
  int syncs() const { return syncs_.load(); }

 private:
  class Writer : public os::Writer {
   public:
    Writer(std::unique_ptr<os::Writer> inner, std::atomic<int>& syncs) : inner_(std::move(inner)), syncs_(syncs) {}
    void Write(const char* data, std::size_t size) override { inner_->Write(data, size); }
    void Sync() override {
      if (++syncs_ % 5 == 0) throw os::Error("injected sync failure");
      inner_->Sync();
    }
    void Close() override { inner_->Close(); }

   private:
    std::unique_ptr<os::Writer> inner_;
    std::atomic<int>& syncs_;
  };
  std::atomic<int> syncs_{0};
};

// Three workers record their files at once, as fast as they can, while
// some writes of FilesDB fail. Each worker learns its own line's outcome:
// told "recorded", the line is in FilesDB at that moment; told "failed", it
// records the line again (its second attempt). In the end every line is in
// FilesDB exactly once and FilesDB is exactly the list, so no line was
// reported failed although written, nor recorded twice.
TEST(InstalledRecords, ThreeWorkersLearnTheirOwnOutcomeAndNoLineIsWrittenTwice) {
  testing_support::TempDir dir;
  updater::FormData data;
  const auto filesDb = dir / "FilesDB";
  testing_support::WriteBytes(filesDb, "stale\r\n");
  data.NewLFileDB.Append(u"current.dll|1");
  FlakySyncs flaky;
  data.FilesDBState.openAppender = [&](std::u16string_view path) { return flaky.Open(path); };
  const std::u16string exePath = dir.ProgramPath();

  constexpr int kPerWorker = 40;
  std::atomic<int> failures{0};
  std::atomic<int> missing{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < kPerWorker; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "w%d-%d.dll|2", w, i);
        const std::string line = name;
        for (int attempt = 0; attempt < 10; ++attempt) {
          if (updater::RecordInstalledFile(data, exePath, std::u16string(line.begin(), line.end()), exePath)
                  .empty()) {
#ifndef _WIN32
            // (On Windows no one else may open FilesDB while the run appends to it.)
            if (testing_support::ReadBytes(filesDb).find(line + "\r\n") == std::string::npos) ++missing;
#endif
            break;
          }
          ++failures;
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();

  EXPECT_GT(failures.load(), 0) << "no write failed: the test shows nothing";
  EXPECT_EQ(missing.load(), 0);
  const std::string written = ReadFilesDb(data, filesDb);
  EXPECT_EQ(written, data.NewLFileDB.SaveToBytes());
  ASSERT_EQ(data.NewLFileDB.Count(), 1 + 3 * kPerWorker);
  EXPECT_EQ(data.NewLFileDB.Line(0), u"current.dll|1");
  std::set<std::u16string> distinct(data.NewLFileDB.lines().begin(), data.NewLFileDB.lines().end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(data.NewLFileDB.Count()));
}

// The same with each worker recording several files in one call, as a
// worker does with the files it held: a call's lines share one commit, so
// they all succeed or all fail, and each failed group is recorded again.
TEST(InstalledRecords, GroupsOfSeveralLinesLearnOneOutcomeAndNoLineIsWrittenTwice) {
  testing_support::TempDir dir;
  updater::FormData data;
  const auto filesDb = dir / "FilesDB";
  data.NewLFileDB.Append(u"current.dll|1");
  FlakySyncs flaky;
  data.FilesDBState.openAppender = [&](std::u16string_view path) { return flaky.Open(path); };
  const std::u16string exePath = dir.ProgramPath();

  constexpr int kGroups = 20;
  std::atomic<int> failures{0};
  std::atomic<int> mixed{0};
  std::atomic<int> missing{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w) {
    workers.emplace_back([&, w] {
      for (int g = 0; g < kGroups; ++g) {
        std::vector<updater::InstalledFile> files;
        for (int i = 0; i <= w + 1; ++i) {
          char name[40];
          std::snprintf(name, sizeof name, "w%d-%d-%d.dll|2", w, g, i);
          const std::string line = name;
          files.push_back({std::u16string(line.begin(), line.end()), exePath});
        }
        for (int attempt = 0; attempt < 10; ++attempt) {
          const std::vector<std::string> outcomes = updater::RecordInstalledFiles(data, exePath, files);
          std::size_t ok = 0;
          for (const auto& outcome : outcomes) ok += outcome.empty() ? 1 : 0;
          if (outcomes.size() != files.size() || (ok != 0 && ok != files.size())) ++mixed;
          if (ok == files.size()) {
#ifndef _WIN32
            const std::string now = testing_support::ReadBytes(filesDb);
            for (const auto& file : files) {
              if (now.find(os::Utf16ToUtf8(file.line) + "\r\n") == std::string::npos) ++missing;
            }
#endif
            break;
          }
          ++failures;
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();

  EXPECT_GT(failures.load(), 0) << "no write failed: the test shows nothing";
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(ReadFilesDb(data, filesDb), data.NewLFileDB.SaveToBytes());
  ASSERT_EQ(data.NewLFileDB.Count(), 1 + kGroups * (2 + 3 + 4));
  std::set<std::u16string> distinct(data.NewLFileDB.lines().begin(), data.NewLFileDB.lines().end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(data.NewLFileDB.Count()));
  EXPECT_FALSE(data.FilesDBState.committing);
  EXPECT_TRUE(data.FilesDBState.pending.empty());
}

// A lone record is written when its call returns, whatever else is pending:
// it does not wait for a group to fill.
TEST(InstalledRecords, ALoneRecordIsDurableWhenItsCallReturns) {
  testing_support::TempDir dir;
  updater::FormData data;
  const std::u16string exePath = dir.ProgramPath();
  ASSERT_EQ(updater::RecordInstalledFile(data, exePath, u"a.dll|1", exePath), "");
  EXPECT_EQ(testing_support::ReadBytes(dir / "FilesDB"), "a.dll|1\r\n");
  ASSERT_EQ(updater::RecordInstalledFile(data, exePath, u"b.dll|1", exePath), "");
  EXPECT_EQ(ReadFilesDb(data, dir / "FilesDB"), "a.dll|1\r\nb.dll|1\r\n");
}

}  // namespace records

}  // namespace
