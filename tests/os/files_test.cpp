#include "platform/os/files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/os/unicode.h"
#include "tests/os/probe.h"
#include "tests/support/planted_files.h"
#include "tests/support/process_runner.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::PlantEndlessDeviceLink;
using testing_support::PlantFifo;
using testing_support::PlantSymlink;
using testing_support::ProcessOptions;
using testing_support::ReadBytes;
using testing_support::RunningProcess;
using testing_support::TempDir;
using testing_support::WriteBytes;

class FilesTest : public ::testing::Test {
 protected:
  // A path as the program forms it: folder, "\", name (a doubled separator).
  std::u16string ProgramPath(const std::string& name) const {
    return dir_.ProgramPath() + u"\\" + std::u16string(name.begin(), name.end());
  }
  fs::path Native(const std::string& name) const { return dir_ / name; }

  // Another process that keeps the file open for reading ("r") or appending ("w").
  std::unique_ptr<RunningProcess> HoldInOtherProcess(const std::string& name, const char* mode) {
    ProcessOptions options;
    options.arguments = {"hold", os_test::Utf8(Native(name)), mode, "60000"};
    auto probe = std::make_unique<RunningProcess>(os_test::ProbePath(), options);
    EXPECT_TRUE(os_test::WaitUntilHolding(*probe)) << probe->StandardErrorSoFar();
    return probe;
  }

  TempDir dir_;
};

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// Runs `call` aside. A call on a FIFO that does not come back is the fault
// itself: after a generous bound the FIFO is opened from the other side,
// which lets a blocked open go on (and takes what a writer then writes),
// and closed again, which ends a blocked read; so the test fails instead of
// hanging. True when the call came back by itself.
bool ReturnsByItself(const std::function<void()>& call, const fs::path& fifo) {
  auto done = std::async(std::launch::async, call);
  if (done.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return true;
  {
    std::fstream other(fifo, std::ios::in | std::ios::out | std::ios::binary);
    done.wait_for(std::chrono::seconds(5));
  }
  done.wait();
  return false;
}

// What a fixed name of the installation may hold, planted by someone else:
// only a regular file of its own is read, and only within the bound; the
// rest is refused at once with the reason, nothing is followed.
TEST_F(FilesTest, ReadRegularFileTakesOnlyARegularFileWithinItsBound) {
  TempDir elsewhere;
  WriteBytes(elsewhere / "outside.txt", "outside");
  const fs::path fixed = Native("fixed");
  using Plant = std::function<std::optional<std::string>()>;
  const auto regular = [&](std::string content) -> Plant {
    return [&, content] {
      WriteBytes(fixed, content);
      return std::nullopt;
    };
  };
  const char* const kLink = "is a link, not followed";
  const char* const kNotRegular = "not a regular file";
  struct Case {
    const char* name;
    Plant plant;
    bool plain;  // a regular file of its own, as IsPlainFile tells
    std::size_t maxBytes;
    std::optional<std::string> content;  // nullopt: refused
    std::string reason;                  // in the error; empty: any os::Error
  };
  // A program of this build that sees the linked file itself cannot show this.
  const auto linkToAFile = [&](const fs::path& at, const fs::path& target) {
    if (auto cannot = testing_support::LinkToAFileLooksLikeTheFile()) return cannot;
    return PlantSymlink(at, target);
  };
  const Case cases[] = {
      {"a regular file", regular("12345"), true, 10, "12345", ""},
      {"a file at the bound", regular("12345"), true, 5, "12345", ""},
      {"an empty file, nothing allowed", regular(""), true, 0, "", ""},
      {"a file past the bound", regular("123456"), true, 5, std::nullopt, "larger than 5 bytes"},
      {"a link to a regular file", [&] { return linkToAFile(fixed, elsewhere / "outside.txt"); }, false, 100,
       std::nullopt, kLink},
      // Wine finds no file behind the link: refused all the same.
      {"a dangling link", [&] { return PlantSymlink(fixed, elsewhere / "nowhere"); }, false, 100, std::nullopt,
       kWindows ? "" : kLink},
      {"a FIFO", [&] { return PlantFifo(fixed); }, false, 100, std::nullopt, kNotRegular},
      // Windows sees the device the link leads to, no file on a disk.
      {"a link to /dev/zero", [&] { return PlantEndlessDeviceLink(fixed); }, false, 100, std::nullopt,
       kWindows ? kNotRegular : kLink},
      // Windows refuses to open a folder as a file at all.
      {"a folder",
       [&]() -> std::optional<std::string> {
         fs::create_directory(fixed);
         return std::nullopt;
       },
       false, 100, std::nullopt, kWindows ? "" : kNotRegular},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::RemovePlanted(fixed);
    if (const std::optional<std::string> cannot = c.plant()) {
      std::cout << "case skipped, " << c.name << ": " << *cannot << "\n";
      continue;
    }
    EXPECT_EQ(os::IsPlainFile(ProgramPath("fixed")), c.plain);
    std::optional<std::string> read;
    std::string error;
    const bool returned = ReturnsByItself(
        [&] {
          try {
            read = os::ReadRegularFile(ProgramPath("fixed"), c.maxBytes);
          } catch (const os::Error& e) {
            error = e.what();
          }
        },
        fixed);
    EXPECT_TRUE(returned) << "the read waited";
    EXPECT_EQ(read, c.content) << error;
    if (!c.content) {
      EXPECT_NE(error.find(os::Utf16ToUtf8(ProgramPath("fixed"))), std::string::npos) << error;
      EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
  }
  testing_support::RemovePlanted(fixed);
  EXPECT_EQ(ReadBytes(elsewhere / "outside.txt"), "outside");
  EXPECT_FALSE(fs::exists(elsewhere / "nowhere"));
}

// The appending and the replacing opens of a fixed name write only a
// regular file that is the name itself: a link there is refused and what it
// leads to keeps its content (or stays missing); a FIFO is refused at once.
TEST_F(FilesTest, WritersRefuseANameThatIsNoRegularFileOfItsOwn) {
  TempDir elsewhere;
  WriteBytes(elsewhere / "outside.txt", "outside");
  const fs::path fixed = Native("FilesDB");
  const std::u16string path = ProgramPath("FilesDB");
  struct Case {
    const char* name;
    std::function<std::optional<std::string>()> plant;
  };
  const Case cases[] = {
      {"a link to a file outside",
       [&] {
         // A program of this build that sees the linked file itself cannot show this.
         if (auto cannot = testing_support::LinkToAFileLooksLikeTheFile()) return cannot;
         return PlantSymlink(fixed, elsewhere / "outside.txt");
       }},
      {"a dangling link", [&] { return PlantSymlink(fixed, elsewhere / "nowhere"); }},
      {"a FIFO", [&] { return PlantFifo(fixed); }},
  };
  const std::vector<std::pair<const char*, std::function<void()>>> writes = {
      {"OpenAppender", [&] { os::OpenAppender(path)->Write("x|1\r\n", 5); }},
      {"CreateWriter", [&] { os::CreateWriter(path)->Write("x|1\r\n", 5); }},
      {"WriteWholeFile", [&] { os::WriteWholeFile(path, "x|1\r\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (const std::optional<std::string> cannot = c.plant()) {
      std::cout << "case skipped, " << c.name << ": " << *cannot << "\n";
      continue;
    }
    for (const auto& entry : writes) {
      SCOPED_TRACE(entry.first);
      const std::function<void()>& write = entry.second;
      bool refused = false;
      const bool returned = ReturnsByItself(
          [&] {
            try {
              write();
            } catch (const os::Error&) {
              refused = true;
            }
          },
          fixed);
      EXPECT_TRUE(returned) << "the open waited";
      EXPECT_TRUE(refused);
    }
    EXPECT_EQ(ReadBytes(elsewhere / "outside.txt"), "outside");
    EXPECT_FALSE(fs::exists(elsewhere / "nowhere"));
    testing_support::RemovePlanted(fixed);
  }
}

TEST_F(FilesTest, ExistenceAndSizeProbes) {
  WriteBytes(Native("file.txt"), "12345");
  fs::create_directory(Native("folder"));
  struct Case {
    std::string name;
    bool file;
    bool folder;
    std::int64_t size;
  };
  const std::vector<Case> cases = {
      {"file.txt", true, false, 5},
      {"folder", false, true, -1},
      {"missing.txt", false, false, -1},
      {"missing/file.txt", false, false, -1},
      {"file.txt/below", false, false, -1},
      {"?.txt", false, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(os::FileExists(ProgramPath(c.name)), c.file);
    EXPECT_EQ(os::DirectoryExists(ProgramPath(c.name)), c.folder);
    EXPECT_EQ(os::FileSize(ProgramPath(c.name)), c.size);
  }
  EXPECT_FALSE(os::FileExists(u""));
}

TEST_F(FilesTest, IsFileInUse) {
  struct Case {
    const char* name;
    // Prepares "probe.bin" and returns whatever must stay alive while probing.
    std::function<std::shared_ptr<void>()> setUp;
    bool inUse;
  };
  const std::string content = "content\r\n";
  const std::vector<Case> cases = {
      {"Missing", [&] { return nullptr; }, false},
      {"Plain", [&] { WriteBytes(Native("probe.bin"), content); return nullptr; }, false},
      {"OpenInThisProcess",
       [&] {
         WriteBytes(Native("probe.bin"), content);
         return std::make_shared<std::ifstream>(Native("probe.bin"), std::ios::binary);
       },
       true},
      {"OpenInOtherProcess",
       [&] {
         WriteBytes(Native("probe.bin"), content);
         return std::shared_ptr<void>(HoldInOtherProcess("probe.bin", "r"));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Native("probe.bin"));
    auto keepAlive = c.setUp();
    EXPECT_EQ(os::IsFileInUse(ProgramPath("probe.bin")), c.inUse);
    EXPECT_EQ(os::FilesInUse({ProgramPath("probe.bin")}), std::vector<bool>{c.inUse});
    keepAlive.reset();
    if (fs::exists(Native("probe.bin"))) {
      EXPECT_EQ(ReadBytes(Native("probe.bin")), content);
    } else {
      EXPECT_FALSE(fs::exists(Native("probe.bin")));
    }
  }
}

// Many files in one call, more than one batch of probes: exactly the held
// and the read-only one are in use. (Wine does not map a file's permissions
// to the read-only attribute: there the last one is held too.)
TEST_F(FilesTest, FilesInUseFindsTheHeldOnesAmongMany) {
#ifdef _WIN32
  constexpr bool kPermissionsAreTheAttribute = false;
#else
  constexpr bool kPermissionsAreTheAttribute = true;
#endif
  std::vector<std::u16string> paths;
  std::vector<bool> expected;
  for (int i = 0; i < 600; ++i) {
    // Appended, not "f" + text + ".bin": GCC 12 at -O3 takes that for an
    // overlapping copy (-Wrestrict) once this file grows.
    std::string name = "f";
    name += std::to_string(i);
    name += ".bin";
    if (i != 7) WriteBytes(Native(name), "x");  // f7 is missing
    paths.push_back(ProgramPath(name));
    expected.push_back(i == 300 || i == 599);
  }
  std::shared_ptr<void> lastHolder;
  if (kPermissionsAreTheAttribute) {
    fs::permissions(Native("f599.bin"), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
  } else {
    lastHolder = HoldInOtherProcess("f599.bin", "r");
  }
  auto holder = HoldInOtherProcess("f300.bin", "r");
  EXPECT_EQ(os::FilesInUse(paths), expected);
  holder.reset();
  lastHolder.reset();
  fs::permissions(Native("f599.bin"), fs::perms::owner_write, fs::perm_options::add);
  expected[300] = expected[599] = false;
  EXPECT_EQ(os::FilesInUse(paths), expected);
}

TEST_F(FilesTest, IsFileInUseIsFalseAgainOnceTheOtherProcessHasEnded) {
  WriteBytes(Native("held.bin"), "x");
  auto holder = HoldInOtherProcess("held.bin", "r");
  EXPECT_TRUE(os::IsFileInUse(ProgramPath("held.bin")));
  holder.reset();
  EXPECT_FALSE(os::IsFileInUse(ProgramPath("held.bin")));
}

TEST_F(FilesTest, RunningProgramFileIsInUse) {
  const std::string programName = os_test::Utf8(os_test::ProbePath().filename());
  fs::copy_file(os_test::ProbePath(), Native(programName));
  ProcessOptions options;
  options.arguments = {"wait", os_test::Utf8(Native("ready")), os_test::Utf8(Native("stop"))};
  RunningProcess running(Native(programName), options);
  ASSERT_TRUE(os_test::WaitUntil([&] { return fs::exists(Native("ready")); }))
      << running.StandardErrorSoFar();
  EXPECT_TRUE(os::IsFileInUse(ProgramPath(programName)));
  WriteBytes(Native("stop"), "");
  EXPECT_EQ(running.Wait().exitCode, 0);
}

// Which opens another process's open file refuses, and that a refused
// write leaves the old content.
TEST_F(FilesTest, OpeningRulesAgainstAnotherProcess) {
  struct Case {
    const char* name;
    const char* holderMode;  // nullptr: nobody holds the file
    bool readDenyWrite;
    bool exclusiveRead;
    bool replaceWhole;
  };
  const Case cases[] = {
      {"NobodyElse", nullptr, true, true, true},
      {"OtherReads", "r", true, false, false},
      {"OtherWrites", "w", false, false, false},
  };
  const std::string old = "old content";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(Native("shared.txt"), old);
    std::unique_ptr<RunningProcess> holder;
    if (c.holderMode != nullptr) holder = HoldInOtherProcess("shared.txt", c.holderMode);
    const std::u16string path = ProgramPath("shared.txt");

    if (c.readDenyWrite) {
      EXPECT_EQ(os::ReadFileDenyWrite(path), old);
      EXPECT_EQ(os::ReadRegularFile(path, old.size()), old);
    } else {
      EXPECT_THROW(os::ReadFileDenyWrite(path), os::Error);
      EXPECT_THROW(os::ReadRegularFile(path, old.size()), os::Error);
    }
    if (c.exclusiveRead) {
      EXPECT_NO_THROW(os::OpenExclusiveReader(path));
    } else {
      EXPECT_THROW(os::OpenExclusiveReader(path), os::Error);
    }
    if (c.replaceWhole) {
      EXPECT_NO_THROW(os::WriteWholeFile(path, "new"));
      EXPECT_NO_THROW(os::CreateWriter(path)->Close());
      EXPECT_NO_THROW(os::OpenAppender(path)->Close());
    } else {
      EXPECT_THROW(os::WriteWholeFile(path, "new"), os::Error);
      EXPECT_THROW(os::CreateWriter(path), os::Error);
      EXPECT_THROW(os::OpenAppender(path), os::Error);
      EXPECT_EQ(ReadBytes(Native("shared.txt")), old);
    }
  }
}

TEST_F(FilesTest, ExclusiveReaderReadsEverythingAndExcludesOtherOpens) {
  std::string content(200000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  WriteBytes(Native("data.bin"), content);
  auto reader = os::OpenExclusiveReader(ProgramPath("data.bin"));
  EXPECT_TRUE(os::IsFileInUse(ProgramPath("data.bin")));
  EXPECT_THROW(os::OpenExclusiveReader(ProgramPath("data.bin")), os::Error);
  std::string read;
  char buffer[65536];
  while (std::size_t got = reader->Read(buffer, sizeof buffer)) read.append(buffer, got);
  EXPECT_EQ(read, content);
  EXPECT_EQ(reader->Read(buffer, sizeof buffer), 0u);
}

TEST_F(FilesTest, OpeningAMissingFileFailsWithItsPathAndCreatesNothing) {
  const std::u16string path = ProgramPath("absent.rer");
  const std::vector<std::function<void()>> opens = {
      [&] { os::OpenExclusiveReader(path); },
      [&] { os::ReadFileDenyWrite(path); },
      [&] { os::OpenAppender(path); },
  };
  for (const auto& open : opens) {
    try {
      open();
      ADD_FAILURE() << "no error";
    } catch (const os::Error& error) {
      // The full path as given, then the system's reason.
      const std::string text = error.what();
      const std::string shown = os::Utf16ToUtf8(path) + ": ";
      const auto at = text.find(shown);
      ASSERT_NE(at, std::string::npos) << text;
      EXPECT_GT(text.size(), at + shown.size() + 3) << text;
    }
    EXPECT_FALSE(fs::exists(Native("absent.rer")));
  }
}

TEST_F(FilesTest, WritersCreateTruncateAndAppend) {
  WriteBytes(Native("list.txt"), "a much longer old content");
  auto writer = os::CreateWriter(ProgramPath("list.txt"));
  writer->Write("x|1\r\n", 5);
  writer->Sync();
  writer->Close();
  EXPECT_EQ(ReadBytes(Native("list.txt")), "x|1\r\n");

  auto appender = os::OpenAppender(ProgramPath("list.txt"));
  appender->Write("y|2\r\n", 5);
  appender->Close();
  EXPECT_EQ(ReadBytes(Native("list.txt")), "x|1\r\ny|2\r\n");

  os::WriteWholeFile(ProgramPath("fresh.txt"), std::string("\0\xFF", 2));
  EXPECT_EQ(ReadBytes(Native("fresh.txt")), std::string("\0\xFF", 2));
}

TEST_F(FilesTest, ReplaceWithFilePutsTheNewContentInPlace) {
  WriteBytes(Native("target.dll"), "old");
  os::SiblingTemporary created = os::CreateSiblingTemporary(ProgramPath("target.dll"));
  const std::u16string temporary = created.path;
  created.writer->Write("new", 3);
  created.writer->Close();
  os::ReplaceWithFile(temporary, ProgramPath("target.dll"));
  EXPECT_EQ(ReadBytes(Native("target.dll")), "new");
  EXPECT_FALSE(os::FileExists(temporary));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);

  EXPECT_THROW(os::ReplaceWithFile(ProgramPath("gone.tmp"), ProgramPath("target.dll")), os::Error);
  EXPECT_EQ(ReadBytes(Native("target.dll")), "new");
}

TEST_F(FilesTest, SiblingTemporariesAreShortAndDistinctAcrossThreads) {
  // The shortest name an install path can have: the temporary must still be
  // no longer than that path + ".html".
  const std::u16string path = ProgramPath("a");
  const std::u16string folder = path.substr(0, path.size() - 1);
  std::vector<std::vector<std::u16string>> made(4);
  std::vector<std::thread> threads;
  for (auto& list : made) {
    threads.emplace_back([&list, &path] {
      for (int i = 0; i < 200; ++i) {
        os::SiblingTemporary created = os::CreateSiblingTemporary(path);
        created.writer->Close();
        list.push_back(created.path);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::u16string> distinct;
  for (const auto& list : made) {
    for (const auto& name : list) {
      EXPECT_LE(name.size(), path.size() + 5);
      ASSERT_EQ(name.compare(0, folder.size(), folder), 0);
      EXPECT_TRUE(os::IsSiblingTemporaryName(name.substr(folder.size())));
      distinct.insert(name);
    }
  }
  EXPECT_EQ(distinct.size(), 800u);
  EXPECT_EQ(os::ListFiles(folder).size(), 800u);
}

// Every name taken but one: that one is created, anything else is left as
// it was; with none left the call fails instead of opening a taken name. A
// one-letter name allows only two characters after the prefix.
TEST_F(FilesTest, SiblingTemporaryNeverOpensATakenName) {
  const std::u16string path = ProgramPath("t");
  const std::u16string folder = ProgramPath("");
  std::set<std::u16string> taken;
  for (int i = 0; i < 1296; ++i) {
    os::SiblingTemporary created = os::CreateSiblingTemporary(path);
    created.writer->Write("other file", 10);
    created.writer->Close();
    taken.insert(created.path);
    if (taken.size() == 1295) break;
  }
  ASSERT_EQ(taken.size(), 1295u);
  os::SiblingTemporary free = os::CreateSiblingTemporary(path);
  EXPECT_EQ(taken.count(free.path), 0u);
  free.writer->Write("other file", 10);
  free.writer->Close();
  EXPECT_THROW(os::CreateSiblingTemporary(path), os::Error);
  for (const auto& name : os::ListFiles(folder)) EXPECT_EQ(ReadBytes(dir_.path() / fs::path(name)), "other file");
  EXPECT_EQ(os::ListFiles(folder).size(), 1296u);
}

// A folder crowded with temporaries (a whole release staged beside its
// files) still gets new ones, wider but never longer than path + ".html".
TEST_F(FilesTest, SiblingTemporaryGoesWiderInACrowdedFolder) {
  const std::u16string folder = ProgramPath("");
  for (const std::u16string leaf : {u"ab", u"target.dll"}) {
    SCOPED_TRACE(os::Utf16ToUtf8(leaf));
    std::set<std::u16string> made;
    for (int i = 0; i < 1400; ++i) {
      os::SiblingTemporary created = os::CreateSiblingTemporary(folder + leaf);
      created.writer->Close();
      EXPECT_LE(created.path.size(), folder.size() + leaf.size() + 5);
      EXPECT_TRUE(os::IsSiblingTemporaryName(created.path.substr(folder.size())));
      made.insert(created.path);
    }
    EXPECT_EQ(made.size(), 1400u);
    for (const auto& name : made) os::DeleteFileAt(name);
  }
}

TEST_F(FilesTest, CreateNewFileTakesOnlyAFreeName) {
  WriteBytes(Native("present.dll"), "kept");
  fs::create_directory(dir_.path() / "folder");
  EXPECT_EQ(os::CreateNewFile(ProgramPath("present.dll")), nullptr);
  EXPECT_EQ(os::CreateNewFile(ProgramPath("folder")), nullptr);
  EXPECT_EQ(ReadBytes(Native("present.dll")), "kept");
  auto writer = os::CreateNewFile(ProgramPath("fresh.dll"));
  ASSERT_NE(writer, nullptr);
  writer->Write("new", 3);
  writer->Close();
  EXPECT_EQ(ReadBytes(Native("fresh.dll")), "new");
  EXPECT_THROW(os::CreateNewFile(ProgramPath("missing\\fresh.dll")), os::Error);
}

TEST(SiblingTemporaryName, OnlyTheUpdatersOwnForm) {
  const struct {
    std::u16string name;
    bool ours;
  } cases[] = {
      {u"~rer00", true},      {u"~rerz9", true},  {u"~rer0", false},   {u"~rer000", true},
      {u"~rerzz9a", true},    {u"~rer00000", false},  {u"~rer0a.", false},
      {u"~RER00", false},     {u"x~rer00", false}, {u"~rer0A", false}, {u"~rer00.dll", false},
      {u"a.dll.html", false}, {u"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(os::IsSiblingTemporaryName(c.name), c.ours);
}

TEST_F(FilesTest, CreateOneDirectoryAndDeleteFileAt) {
  EXPECT_TRUE(os::CreateOneDirectory(ProgramPath("plugins")));
  EXPECT_TRUE(fs::is_directory(Native("plugins")));
  EXPECT_FALSE(os::CreateOneDirectory(ProgramPath("plugins")));
  EXPECT_FALSE(os::CreateOneDirectory(ProgramPath("a\\b")));
  EXPECT_FALSE(fs::exists(Native("a")));

  WriteBytes(Native("plugins/old.dll"), "x");
  EXPECT_FALSE(os::CreateOneDirectory(ProgramPath("plugins\\old.dll")));
  EXPECT_TRUE(os::DeleteFileAt(ProgramPath("plugins\\old.dll")));
  EXPECT_FALSE(fs::exists(Native("plugins/old.dll")));
  EXPECT_FALSE(os::DeleteFileAt(ProgramPath("plugins\\old.dll")));
  EXPECT_FALSE(os::DeleteFileAt(ProgramPath("plugins")));
}

}  // namespace
