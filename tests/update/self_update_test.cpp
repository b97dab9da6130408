// The swap run's record of the new program: its line takes the place of the
// program's earlier lines in FilesDB, and a FilesDB that cannot be read as
// one is left as it is.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>

#include "platform/os/unicode.h"
#include "tests/support/planted_files.h"
#include "tests/support/temp_dir.h"
#include "update/run/installation.h"
#include "update/run/self_update.h"

namespace updater {
namespace {

namespace fs = std::filesystem;
using testing_support::ReadBytes;
using testing_support::WriteBytes;

std::string Utf16Le(std::u16string_view text) { return "\xFF\xFE" + os::Utf16ToUtf16Le(text); }

TEST(RecordProgramLine, ReplacesOnlyTheProgramsLinesInTheFilesEncoding) {
  const struct {
    const char* name;
    std::optional<std::string> before;  // nullopt: no FilesDB
    std::string after;
  } cases[] = {
      {"no FilesDB yet", std::nullopt, "client-updater.exe|2|9\r\n"},
      {"ANSI, two earlier lines and look-alikes",
       "a.dll|1\r\nclient-updater.exe|1|5\r\nclient-updater.exe.bak|1\r\nsub\\client-updater.exe|1\r\n"
       "client-updater.exe|0|4\r\nclient-updater.exe2|1\r\n",
       "a.dll|1\r\nclient-updater.exe.bak|1\r\nsub\\client-updater.exe|1\r\nclient-updater.exe2|1\r\n"
       "client-updater.exe|2|9\r\n"},
      {"the same line already there", "client-updater.exe|2|9\r\nb.dll|3\r\n",
       "b.dll|3\r\nclient-updater.exe|2|9\r\n"},
      {"UTF-8 with its mark, LF endings", "\xEF\xBB\xBF" "数据\\a.dll|1\nclient-updater.exe|1\n",
       "\xEF\xBB\xBF" "数据\\a.dll|1\r\nclient-updater.exe|2|9\r\n"},
      {"UTF-16 with its mark", Utf16Le(u"数据\\a.dll|1\r\nclient-updater.exe|1\r\n"),
       Utf16Le(u"数据\\a.dll|1\r\nclient-updater.exe|2|9\r\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    const fs::path filesDb = dir / "FilesDB";
    if (c.before) WriteBytes(filesDb, *c.before);
    EXPECT_EQ(RecordProgramLine(dir.ProgramPath(), u"client-updater.exe|2|9"), "");
    EXPECT_EQ(ReadBytes(filesDb), c.after);
  }
}

// A FilesDB that is not a regular file within its bound is not replaced by
// a FilesDB of one line: nothing is written, the reason comes back, and the
// next run fetches the program again.
TEST(RecordProgramLine, RefusesAnUnreadableFilesDbAndWritesNothing) {
  testing_support::TempDir dir;
  const fs::path filesDb = dir / "FilesDB";
  const fs::path outside = dir / "outside.txt";
  const struct {
    const char* name;
    std::function<std::optional<std::string>()> plant;
  } cases[] = {
      {"a link to a file",
       [&] {
         WriteBytes(outside, "a.dll|1\r\n");
         return testing_support::PlantSymlink(filesDb, outside);
       }},
      {"a FIFO", [&] { return testing_support::PlantFifo(filesDb); }},
      {"a link to an endless device", [&] { return testing_support::PlantEndlessDeviceLink(filesDb); }},
      {"a folder",
       [&] {
         fs::create_directory(filesDb);
         return std::optional<std::string>();
       }},
      {"past its bound",
       [&] {
         // Sparse: refused by its size before a byte is read.
         { std::ofstream(filesDb, std::ios::binary) << "a.dll|1\r\n"; }
         fs::resize_file(filesDb, kMaxLocalCatalogueBytes + 1);
         return std::optional<std::string>();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::RemovePlanted(filesDb);
    fs::remove_all(filesDb);
    if (const auto cannot = c.plant()) {
      std::cout << "skipped, this system cannot plant " << c.name << ": " << *cannot << "\n";
      continue;
    }
    const fs::file_status planted = fs::symlink_status(filesDb);
    const auto plantedSize = fs::is_regular_file(planted) ? fs::file_size(filesDb) : 0;
    EXPECT_NE(RecordProgramLine(dir.ProgramPath(), u"client-updater.exe|2|9"), "");
    EXPECT_EQ(fs::symlink_status(filesDb).type(), planted.type());
    if (fs::is_regular_file(planted)) {
      EXPECT_EQ(fs::file_size(filesDb), plantedSize);
    }
    if (fs::exists(outside)) {
      EXPECT_EQ(ReadBytes(outside), "a.dll|1\r\n");
    }
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "FilesDB" || name == "outside.txt") << "left behind: " << name;
    }
  }
  testing_support::RemovePlanted(filesDb);
  fs::remove_all(filesDb);
}

}  // namespace
}  // namespace updater
