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

#include "platform/crypto/crypto.h"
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
         // A program that sees the linked file itself cannot show this.
         if (auto cannot = testing_support::LinkToAFileLooksLikeTheFile()) return cannot;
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

// The new program takes the name only as the staged file the old run
// checked, for a well-formed line naming an updater program: anything else
// leaves the old program, FilesDB and the staged file as they were.
TEST(SwapIntoPlace, TakesTheNameOnlyAsTheCheckedStagedProgram) {
  const std::string oldProgram = "old program";
  const std::string newProgram = "new program";
  const std::string newHash = crypto::ToHex(crypto::Sha256Of(newProgram));
  const std::string line = "client-updater.exe|2|9";
  const struct {
    const char* name;
    const char* ownName;
    std::string sha256;
    std::string lineBytes;
    bool link;  // the staged name is a link to a file holding the new program
    bool swapped;
  } cases[] = {
      {"the checked staged program", "~rer00", newHash, line, false, true},
      {"not a staged name", "client-updater.new", newHash, line, false, false},
      {"content other than the checked", "~rer00", crypto::ToHex(crypto::Sha256Of("other")), line, false, false},
      {"a line naming no updater program", "~rer00", newHash, "a.dll|2|9", false, false},
      {"a line naming a program in a subfolder", "~rer00", newHash, "sub\\client-updater.exe|2|9", false, false},
      {"a line with a line break", "~rer00", newHash, "client-updater.exe|2|9\r\nx.dll|1", false, false},
      {"a line of ill-formed UTF-8", "~rer00", newHash, "client-updater.exe|\xC3(|9", false, false},
      {"the staged name a link", "~rer00", newHash, line, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    const fs::path program = dir / "client-updater.exe";
    const fs::path staged = dir / c.ownName;
    const fs::path filesDb = dir / "FilesDB";
    WriteBytes(program, oldProgram);
    WriteBytes(filesDb, "a.dll|1\r\n");
    if (c.link) {
      WriteBytes(dir / "elsewhere", newProgram);
      std::optional<std::string> cannot = testing_support::LinkToAFileLooksLikeTheFile();
      if (!cannot) cannot = testing_support::PlantSymlink(staged, dir / "elsewhere");
      if (cannot) {
        std::cout << "case skipped: " << *cannot << "\n";
        continue;
      }
    } else {
      WriteBytes(staged, newProgram);
    }
    const std::u16string ownPath = dir.ProgramPath() + os::Utf8ToUtf16(c.ownName);
    EXPECT_EQ(SwapIntoPlace(ownPath, c.sha256, c.lineBytes, "9.9"), c.swapped);
    if (c.swapped) {
      EXPECT_EQ(ReadBytes(program), newProgram);
      EXPECT_FALSE(fs::exists(staged));
      EXPECT_EQ(ReadBytes(filesDb), "a.dll|1\r\n" + line + "\r\n");
    } else {
      EXPECT_EQ(ReadBytes(program), oldProgram);
      EXPECT_TRUE(fs::exists(fs::symlink_status(staged)));
      EXPECT_EQ(ReadBytes(filesDb), "a.dll|1\r\n");
    }
  }
}

}  // namespace
}  // namespace updater
