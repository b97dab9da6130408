#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/os/files.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::WriteBytes;

TEST(NativePathPosix, BackslashesBecomeSlashesAndTextUtf8) {
  EXPECT_EQ(os::NativePath(u"/opt/shop/\\AutoUpdate.ini"), "/opt/shop//AutoUpdate.ini");
  EXPECT_EQ(os::NativePath(u"/opt/\u63D2\u4EF6\\a.dll"), "/opt/\xE6\x8F\x92\xE4\xBB\xB6/a.dll");
}

TEST(FileExistsPosix, SymbolicLinksCountByTheirTarget) {
  TempDir dir;
  WriteBytes(dir / "real.exe", "x");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "real.exe", dir / "to-file");
  fs::create_symlink(dir / "folder", dir / "to-folder");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  const std::u16string base = dir.ProgramPath();
  EXPECT_TRUE(os::FileExists(base + u"to-file"));
  EXPECT_FALSE(os::FileExists(base + u"to-folder"));
  EXPECT_FALSE(os::FileExists(base + u"dangling"));
  EXPECT_FALSE(os::IsFileInUse(base + u"dangling"));
  EXPECT_FALSE(os::IsFileInUse(base + u"to-file"));
}

// Even for root, who may open any file for writing, a file that nobody may
// write counts as in use, as a read-only file does on Windows.
TEST(IsFileInUsePosix, FileWithoutWritePermissionIsInUse) {
  TempDir dir;
  WriteBytes(dir / "locked.dll", "x");
  ::chmod((dir / "locked.dll").c_str(), 0444);
  EXPECT_TRUE(os::IsFileInUse(dir.ProgramPath() + u"locked.dll"));
  ::chmod((dir / "locked.dll").c_str(), 0644);
  EXPECT_FALSE(os::IsFileInUse(dir.ProgramPath() + u"locked.dll"));
}

}  // namespace
