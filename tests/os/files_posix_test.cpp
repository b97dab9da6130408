#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

// Links planted under the replacement's names, dangling or pointing at a
// file outside the folder, are names taken: the replacement is a new regular
// file under the one name left, and no link nor its target changes. (A
// one-letter name allows only two characters after the prefix.)
TEST(SiblingTemporaryPosix, PlantedLinksAreNeverFollowed) {
  TempDir dir;
  TempDir elsewhere;
  WriteBytes(elsewhere / "victim.dll", "outside");
  fs::create_directory(dir / "install");
  const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string freeName;
  for (int n = 0; n < 36 * 36; ++n) {
    const std::string name = std::string("~rer") + digits[n / 36] + digits[n % 36];
    if (n == 36 * 36 - 1) {
      freeName = name;
    } else if (n % 2 == 0) {
      fs::create_symlink(elsewhere / ("dangling-" + name), dir / "install" / name);
    } else {
      fs::create_symlink(elsewhere / "victim.dll", dir / "install" / name);
    }
  }
  const std::u16string installed = dir.ProgramPath() + u"install\\t";

  os::SiblingTemporary created = os::CreateSiblingTemporary(installed, os::WriteUse::Synced);
  EXPECT_EQ(created.path, dir.ProgramPath() + u"install\\" + std::u16string(freeName.begin(), freeName.end()));
  created.writer->Write("new", 3);
  created.writer->Close();
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "install" / freeName)));
  EXPECT_EQ(testing_support::ReadBytes(dir / "install" / freeName), "new");

  // Now every name is taken: refused, and still nothing reached through a link.
  fs::remove(dir / "install" / freeName);
  fs::create_symlink(elsewhere / ("dangling-" + freeName), dir / "install" / freeName);
  EXPECT_THROW(os::CreateSiblingTemporary(installed), os::Error);

  EXPECT_EQ(testing_support::ReadBytes(elsewhere / "victim.dll"), "outside");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(elsewhere.path())) ++entries;
  EXPECT_EQ(entries, 1u) << "a file was created through a dangling link";
  for (const auto& entry : fs::directory_iterator(dir / "install")) {
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(entry.path()))) << entry.path();
  }
}

// POSIX names are bytes: a name differing in case, or by a trailing dot or
// blank, is another file.
TEST(SameFileNamePosix, ExactOnly) {
  const struct {
    std::u16string a, b;
    bool same;
  } cases[] = {
      {u"client-updater", u"client-updater", true},
      {u"\u63D2\u4EF6.exe", u"\u63D2\u4EF6.exe", true},
      {u"client-updater", u"Client-Updater", false},
      {u"client-updater", u"client-updater.", false},
      {u"client-updater", u"client-updater ", false},
      {u"client-updater", u"client-update", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(os::SameFileName(c.a, c.b), c.same) << os::NativePath(c.a) << " / " << os::NativePath(c.b);
    EXPECT_EQ(os::SameFileName(c.b, c.a), c.same) << os::NativePath(c.b) << " / " << os::NativePath(c.a);
  }
}

// The staged program gets the running program's permission bits, so it
// can be started; a link in its place is not followed.
TEST(MakeRunnableLikePosix, CopiesTheModelsBitsOntoTheFileOnly) {
  TempDir dir;
  const std::u16string base = dir.ProgramPath();
  WriteBytes(dir / "model", "old program");
  WriteBytes(dir / "staged", "new program");
  WriteBytes(dir / "victim", "someone's file");
  const struct {
    const char* name;
    mode_t model;
  } cases[] = {{"owner only", 0700}, {"group and others", 0755}, {"odd bits", 0541}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chmod((dir / "model").c_str(), c.model), 0);
    ASSERT_EQ(::chmod((dir / "staged").c_str(), 0600), 0);
    os::MakeRunnableLike(base + u"staged", base + u"model");
    struct stat st;
    ASSERT_EQ(::stat((dir / "staged").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.model);
  }

  ::chmod((dir / "victim").c_str(), 0600);
  fs::create_symlink(dir / "victim", dir / "link");
  EXPECT_THROW(os::MakeRunnableLike(base + u"link", base + u"model"), os::Error);
  EXPECT_THROW(os::MakeRunnableLike(base + u"missing", base + u"model"), os::Error);
  EXPECT_THROW(os::MakeRunnableLike(base + u"staged", base + u"no-model"), os::Error);
  fs::create_directory(dir / "folder");
  EXPECT_THROW(os::MakeRunnableLike(base + u"folder", base + u"model"), os::Error);
  struct stat victim;
  ASSERT_EQ(::stat((dir / "victim").c_str(), &victim), 0);
  EXPECT_EQ(victim.st_mode & 07777, 0600u);
}

}  // namespace
