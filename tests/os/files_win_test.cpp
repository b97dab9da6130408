/*
 * Windows-only checks of the file helpers. NativePath must hand a path back unchanged. IsFileInUse
 * is probed while a handle without sharing is open and while the read-only attribute is set, and
 * must turn false once each is undone. SameFileName is run over a table of name pairs.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/os/files.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::TempDir;
using testing_support::WriteBytes;

TEST(NativePathWindows, PathIsKept) {
  // The doubled backslash survives, so NativePath does no normalizing of separators.
  EXPECT_EQ(os::NativePath(u"C:\\Shop\\\\AutoUpdate.ini"), "C:\\Shop\\\\AutoUpdate.ini");
}

// Another handle without sharing blocks the probe even inside this process.
TEST(IsFileInUseWindows, HandleWithoutSharingInThisProcess) {
  TempDir dir;
  WriteBytes(dir / "ZEDIVE.exe", "MZ");
  const std::u16string path = dir.ProgramPath() + u"\\ZEDIVE.exe";
  // A share mode of 0 denies every other open of the file, including a second open from this same
  // process, which is what makes the probe report the file as in use.
  HANDLE handle = CreateFileW(reinterpret_cast<const wchar_t*>(path.c_str()), GENERIC_READ, 0,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(os::IsFileInUse(path));
  CloseHandle(handle);
  // Closing the only conflicting handle must be enough for the probe to report the file as free
  // again.
  EXPECT_FALSE(os::IsFileInUse(path));
}

TEST(IsFileInUseWindows, ReadOnlyAttribute) {
  TempDir dir;
  WriteBytes(dir / "ZORIdedir.exe", "MZ");
  const std::u16string path = dir.ProgramPath() + u"\\ZORIdedir.exe";
  const auto* wide = reinterpret_cast<const wchar_t*>(path.c_str());
  ASSERT_TRUE(SetFileAttributesW(wide, FILE_ATTRIBUTE_READONLY));
  // This write open tests whether the system honours the read-only attribute at all; it is a
  // precondition for this test, not for IsFileInUse.
  HANDLE writable = CreateFileW(wide, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (writable != INVALID_HANDLE_VALUE) {
    CloseHandle(writable);
    // The attribute is cleared again before skipping, so the file is left writable as in the
    // normal path.
    SetFileAttributesW(wide, FILE_ATTRIBUTE_NORMAL);
    GTEST_SKIP() << "this system lets us write a read-only file (Wine run as root)";
  }
  EXPECT_TRUE(os::IsFileInUse(path));
  // Clearing the attribute alone must turn the result back to false, so the read-only attribute by
  // itself is what made the file count as in use.
  SetFileAttributesW(wide, FILE_ATTRIBUTE_NORMAL);
  EXPECT_FALSE(os::IsFileInUse(path));
}

// Windows names compare by the system's own case table, and a name's
// trailing dots and blanks are dropped when a file is opened.
TEST(SameFileNameWindows, CaseFoldedByTheSystemAndTrailingDotsAndBlanksDropped) {
  const struct {
    std::u16string a, b;
    bool same;
  } cases[] = {
      {u"client-updater.exe", u"client-updater.exe", true},
      {u"client-updater.exe", u"CLIENT-Updater.EXE", true},
      {u"client-updater.exe", u"client-updater.exe.", true},
      {u"client-updater.exe", u"client-updater.exe . .", true},
      {u"client-updater.exe.", u"client-updater.exe ", true},
      {u"\u00E4\u03C3\u0444.exe", u"\u00C4\u03A3\u0424.EXE", true},  // Latin, Greek, Cyrillic
      {u"\u63D2\u4EF6.exe", u"\u63D2\u4EF6.EXE", true},
      {u"client-updater.exe", u"client-updater.ex", false},
      {u"client-updater.exe", u"client-updater.exe.bak", false},
      {u"client-updater.exe", u" client-updater.exe", false},
      {u"client-updater.exe", u"client-updater.exe\u3000", false},  // an ideographic blank is kept
      {u"stra\u00DFe.exe", u"STRASSE.EXE", false},  // folding is one to one, never expands
  };
  for (const auto& c : cases) {
    // `&c - cases` is the case's index in the table, so a failure names which row broke.
    EXPECT_EQ(os::SameFileName(c.a, c.b), c.same) << "case " << (&c - cases);
    // Each pair is also checked with its arguments swapped, so the comparison must be symmetric,
    // for example a trailing dot on either side.
    EXPECT_EQ(os::SameFileName(c.b, c.a), c.same) << "case " << (&c - cases);
  }
}

}  // namespace
