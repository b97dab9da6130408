#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"
#include "update/download.h"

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

}  // namespace
