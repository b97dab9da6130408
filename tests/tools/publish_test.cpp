// Publishing: server names in both layouts, the catalogue, the transfer
// files as the updater unpacks them, and incremental stamps.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "platform/os/unicode.h"
#include "tests/support/process_runner.h"
#include "tests/tools/tools_fixture.h"
#include "transfer/unpack_file.h"
#include "update/download/http_form_encode.h"

namespace {

namespace fs = std::filesystem;
using tools::Layout;
using tools_testing::PublishFixture;

constexpr std::time_t kNoon = 1797076800;  // 2026-12-12 12:00:00 UTC

struct NameCase {
  const char* releasePath;  // on disk, UTF-8
  const char* catalogue;    // catalogue path in code page 936
  const char* linuxName;    // raw bytes of the one file name
  const char* windowsName;  // "/" between folders, UTF-8
};

const NameCase kNameCases[] = {
    {"a.dll", "a.dll", "a.dll.html", "a.dll.html"},
    {"sub/a.dll", "sub\\a.dll", "sub\\a.dll.html", "sub/a.dll.html"},
    // The blank travels as "+", which a static server leaves as it is.
    {"bin/my file.dll", "bin\\my file.dll", "bin\\my+file.dll.html", "bin/my+file.dll.html"},
    {"a+b&c=d#e.txt", "a+b&c=d#e.txt", "a+b&c=d#e.txt.html", "a+b&c=d#e.txt.html"},
    {"x~y.txt", "x~y.txt", "x~y.txt.html", "x~y.txt.html"},
    {"插件/报表.dll", "\xB2\xE5\xBC\xFE\\\xB1\xA8\xB1\xED.dll", "\xB2\xE5\xBC\xFE\\\xB1\xA8\xB1\xED.dll.html",
     "插件/报表.dll.html"},
    {"deep/er/still 1.bin", "deep\\er\\still 1.bin", "deep\\er\\still+1.bin.html", "deep/er/still+1.bin.html"},
};

std::string ContentFor(const char* releasePath) { return std::string("content of ") + releasePath + "\n"; }

// What the updater makes of a transfer file, through its own unpacker. Like
// the updater, it first stores the download under a name of its own (its
// paths take "\" for a separator).
std::string UnpackedByUpdater(const PublishFixture& fixture, const std::string& serverName) {
  const fs::path file = fixture.docRoot() / serverName;
  const fs::path local = fixture.release().parent_path() / "download.tmp";
  std::error_code copyError;
  fs::copy_file(file, local, fs::copy_options::overwrite_existing, copyError);
  if (copyError) {
    ADD_FAILURE() << file << ": " << copyError.message();
    return "";
  }
  try {
    return transfer::UnpackFile(os::Utf8ToUtf16(local.string()));
  } catch (const std::exception& error) {
    ADD_FAILURE() << file << ": " << error.what();
    return "";
  }
}

TEST(PublishLayout, EveryFileLiesWhereTheServerLooksAndUnpacksToItsBytes) {
  for (const Layout layout : {Layout::kLinux, Layout::kWindows}) {
    SCOPED_TRACE(layout == Layout::kLinux ? "linux layout" : "windows layout");
    PublishFixture fixture;
    for (const NameCase& c : kNameCases) fixture.WriteRelease(c.releasePath, ContentFor(c.releasePath));
    fixture.WriteRelease("empty.txt", "");
    fixture.WriteRelease("big.bin", tools_testing::Incompressible(300000));
    fixture.Publish(kNoon, layout);

    std::set<std::string> expected = {"SFilesDB.rer.html", "index.html", ".publish-manifest",
                                      "empty.txt.html", "big.bin.html"};
    for (const NameCase& c : kNameCases) {
      SCOPED_TRACE(c.releasePath);
      const std::string name = layout == Layout::kLinux ? c.linuxName : c.windowsName;
      expected.insert(name);
      EXPECT_EQ(UnpackedByUpdater(fixture, name), ContentFor(c.releasePath));
      if (layout == Layout::kLinux) {
        // The updater's URL, undone as a static server does, is the file's name.
        EXPECT_EQ(updater::PercentDecode(updater::HttpFormEncode(c.catalogue)) + ".html", name);
      }
    }
    EXPECT_EQ(UnpackedByUpdater(fixture, "empty.txt.html"), "");
    EXPECT_EQ(UnpackedByUpdater(fixture, "big.bin.html"), tools_testing::Incompressible(300000));

    std::set<std::string> files;
    for (const auto& [path, content] : tools_testing::Snapshot(fixture.docRoot())) {
      if (content != "<dir>") files.insert(path);
    }
    EXPECT_EQ(files, expected);
    EXPECT_EQ(testing_support::ReadBytes(fixture.docRoot() / "index.html"), "{}");

    std::vector<std::string> lines = fixture.CatalogueLines();
    std::vector<std::string> paths;
    for (const std::string& line : lines) {
      EXPECT_EQ(line.substr(line.find('|')), "|20261212T120000Z-0000") << line;
      paths.push_back(line.substr(0, line.find('|')));
    }
    std::vector<std::string> expectedPaths = {"empty.txt", "big.bin"};
    for (const NameCase& c : kNameCases) expectedPaths.push_back(c.catalogue);
    std::sort(expectedPaths.begin(), expectedPaths.end());
    EXPECT_EQ(paths, expectedPaths);  // sorted; code page 936 sorts like UTF-16 for these
  }
}

TEST(PublishIncremental, StampsGrowOnlyForChangedFilesAndRemovedFilesGo) {
  PublishFixture fixture;
  fixture.WriteRelease("a.txt", "a1");
  fixture.WriteRelease("b.txt", "b1");
  fixture.WriteRelease("sub/c.txt", "c1");
  fixture.Publish(kNoon);
  const auto first = fixture.Stamps();
  const auto firstCatalogue = testing_support::ReadBytes(fixture.docRoot() / "SFilesDB.rer.html");
  const auto firstState = tools_testing::Snapshot(fixture.docRoot());

  // Unchanged: nothing at all changes, the compressed catalogue included.
  EXPECT_EQ(fixture.Publish(kNoon + 60).unchanged, 3);
  EXPECT_EQ(tools_testing::Snapshot(fixture.docRoot()), firstState);

  // Changed within the same second: the counter makes the stamp greater.
  fixture.WriteRelease("b.txt", "b2");
  fixture.Publish(kNoon);
  const auto second = fixture.Stamps();
  EXPECT_EQ(second.at("a.txt"), first.at("a.txt"));
  EXPECT_EQ(second.at("sub\\c.txt"), first.at("sub\\c.txt"));
  EXPECT_GT(second.at("b.txt"), first.at("b.txt"));
  EXPECT_EQ(fixture.Unpacked("b.txt.html"), "b2");

  // The clock went back an hour, and the new content has the old size: still
  // a change, and a stamp greater than anything handed out.
  fixture.WriteRelease("a.txt", "a2");
  fixture.Publish(kNoon - 3600);
  const auto third = fixture.Stamps();
  EXPECT_GT(third.at("a.txt"), second.at("b.txt"));
  EXPECT_EQ(third.at("b.txt"), second.at("b.txt"));

  fixture.WriteRelease("sub/c.txt", "c2");
  fixture.Publish(kNoon + 1);
  const auto fourth = fixture.Stamps();
  EXPECT_GT(fourth.at("sub\\c.txt"), third.at("a.txt"));
  EXPECT_EQ(fixture.Unpacked("sub\\c.txt.html"), "c2");

  // Removed: its line and its transfer file go.
  fixture.RemoveRelease("b.txt");
  EXPECT_EQ(fixture.Publish(kNoon + 2).removed, 1);
  const auto fifth = fixture.Stamps();
  EXPECT_EQ(fifth.count("b.txt"), 0u);
  EXPECT_EQ(fifth.size(), 2u);
  EXPECT_FALSE(fs::exists(fixture.docRoot() / "b.txt.html"));

  // Back again with its old content: an installation that still records the
  // old stamp must not take it for current if the content had differed.
  fixture.WriteRelease("b.txt", "b2");
  fixture.Publish(kNoon + 3);
  EXPECT_GT(fixture.Stamps().at("b.txt"), fourth.at("sub\\c.txt"));
}

TEST(PublishIncremental, ChangingTheLayoutMovesTheFilesAndKeepsTheStamps) {
  PublishFixture fixture;
  fixture.WriteRelease("sub/a b.txt", "a");
  fixture.Publish(kNoon);
  const auto stamps = fixture.Stamps();
  ASSERT_TRUE(fs::exists(fixture.docRoot() / "sub\\a+b.txt.html"));

  fixture.Publish(kNoon + 60, Layout::kWindows);
  EXPECT_EQ(fixture.Stamps(), stamps);
  EXPECT_EQ(fixture.Unpacked("sub/a+b.txt.html"), "a");
  EXPECT_FALSE(fs::exists(fixture.docRoot() / "sub\\a+b.txt.html"));

  fixture.Publish(kNoon + 120, Layout::kLinux);
  EXPECT_EQ(fixture.Unpacked("sub\\a+b.txt.html"), "a");
  EXPECT_FALSE(fs::exists(fixture.docRoot() / "sub")) << "the emptied folder was not removed";
}

TEST(PublishIncremental, AMissingTransferFileIsWrittenAgainWithItsStamp) {
  PublishFixture fixture;
  fixture.WriteRelease("a.txt", "a");
  fixture.Publish(kNoon);
  const auto stamps = fixture.Stamps();
  fs::remove(fixture.docRoot() / "a.txt.html");
  fixture.Publish(kNoon + 60);
  EXPECT_EQ(fixture.Stamps(), stamps);
  EXPECT_EQ(fixture.Unpacked("a.txt.html"), "a");
}

TEST(PublishIncremental, LeftoversOfAnInterruptedRunGoButLookalikeReleaseFilesStay) {
  PublishFixture fixture;
  fixture.WriteRelease(".publish-tmp-1-0", "a release file with an unlucky name");
  fixture.Publish(kNoon);
  const auto published = tools_testing::Snapshot(fixture.docRoot());
  testing_support::WriteBytes(fixture.docRoot() / ".publish-tmp-4242-7", "half written");
  fixture.Publish(kNoon + 60);
  EXPECT_EQ(tools_testing::Snapshot(fixture.docRoot()), published);
}

TEST(PublishIncremental, ALostManifestStillGivesGreaterStamps) {
  PublishFixture fixture;
  fixture.WriteRelease("a.txt", "a");
  fixture.Publish(kNoon);
  const auto before = fixture.Stamps();
  fs::remove(fixture.docRoot() / ".publish-manifest");
  fixture.Publish(kNoon - 86400);  // and the clock is a day behind
  EXPECT_GT(fixture.Stamps().at("a.txt"), before.at("a.txt"));
}

TEST(PublishGate, AGivenObjectIsServedAndKeptUntilReplaced) {
  PublishFixture fixture;
  fixture.WriteRelease("a.txt", "a");
  const fs::path gate = fixture.release().parent_path() / "gate.json";
  testing_support::WriteBytes(gate, "  {\"RANDOM\": 5, \"URL\": \"http://127.0.0.1:1\"}\n");
  std::ostringstream out, err;
  ASSERT_EQ(tools::PublishCommand({"--gate", gate.string(), fixture.release().string(), fixture.docRoot().string()},
                                  out, err),
            0)
      << err.str();
  EXPECT_EQ(testing_support::ReadBytes(fixture.docRoot() / "index.html"),
            "  {\"RANDOM\": 5, \"URL\": \"http://127.0.0.1:1\"}\n");
  // A later publication without --gate leaves the gate as it was set.
  fixture.Publish(kNoon);
  EXPECT_EQ(testing_support::ReadBytes(fixture.docRoot() / "index.html"),
            "  {\"RANDOM\": 5, \"URL\": \"http://127.0.0.1:1\"}\n");
}

// The real program, and a write that fails half way: a file size limit
// stands in for a full disk and works for root too.
TEST(PublishProgram, AWriteFailureNamesTheFileAndLeavesThePublishedStateAsItWas) {
  PublishFixture fixture;
  fixture.WriteRelease("a.txt", "a");
  fixture.WriteRelease("data/big.bin", "small for now");
  testing_support::ProcessOptions options;
  options.arguments = {fixture.release().string(), fixture.docRoot().string()};
  const auto first = testing_support::RunProcess(UPDATER_PUBLISH_PROGRAM, options);
  ASSERT_EQ(first.exitCode, 0) << first.standardError;
  EXPECT_NE(first.standardOutput.find("new      data\\big.bin"), std::string::npos) << first.standardOutput;
  const auto before = tools_testing::Snapshot(fixture.docRoot());

  fixture.WriteRelease("a.txt", "a changed");
  fixture.WriteRelease("data/big.bin", tools_testing::Incompressible(200000));
  options.arguments = {"-c", "ulimit -f 64 && exec \"$0\" \"$@\"", UPDATER_PUBLISH_PROGRAM,
                       fixture.release().string(), fixture.docRoot().string()};
  const auto failed = testing_support::RunProcess("/bin/sh", options);
  EXPECT_EQ(failed.exitCode, 1) << failed.standardError;
  EXPECT_NE(failed.standardError.find("\"data/big.bin\""), std::string::npos) << failed.standardError;
  EXPECT_NE(failed.standardError.find("File too large"), std::string::npos) << failed.standardError;
  EXPECT_EQ(tools_testing::Snapshot(fixture.docRoot()), before);
}

}  // namespace
