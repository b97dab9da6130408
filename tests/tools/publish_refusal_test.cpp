// Refusals: whatever the updater could not install faithfully, or the server
// could not serve, stops the publication before anything visible changes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <sstream>

#include "tests/tools/tools_fixture.h"

namespace {

namespace fs = std::filesystem;
using tools_testing::PublishFixture;

// One refusal: arrange adds what must be refused to a fresh fixture and may be null; a null
// arguments means Standard.
struct RefusalCase {
  const char* title;
  std::function<void(PublishFixture&)> arrange;
  // Arguments of the run; the release and web server folders when empty.
  std::function<std::vector<std::string>(const PublishFixture&)> arguments;
  std::string mention;  // the message must say this (the file concerned)
};

// Options come first, then the release and web server folders as the two positional arguments.
std::vector<std::string> Standard(const PublishFixture& f, std::vector<std::string> options = {}) {
  options.push_back(f.release().string());
  options.push_back(f.docRoot().string());
  return options;
}

// Adds one release file at the given path, holding "x".
std::function<void(PublishFixture&)> Add(std::string path) {
  return [path](PublishFixture& f) { f.WriteRelease(path, "x"); };
}

// Lies beside the release folder, so it is not itself a release file.
fs::path GateFile(const PublishFixture& f) { return f.release().parent_path() / "gate.json"; }

// Three 100-character folders: each fits a file name, but joined into one server name of over 300
// bytes they exceed the usual 255-byte limit.
const std::string kLong = std::string(100, 'd') + "/" + std::string(100, 'e') + "/" + std::string(100, 'f');

// Names the updater or server could not handle, entries that are not regular files, bad gate
// files, bad folders and a damaged manifest; mention is what the error message must contain.
const RefusalCase kRefusals[] = {
    {"device name", Add("CON.txt"), nullptr, "\"CON.txt\""},
    {"device name in a folder", Add("sub/NUL"), nullptr, "\"sub/NUL\""},
    {"name of only dots", Add("sub/..."), nullptr, "\"sub/...\""},
    {"drive or stream colon", Add("a:b.txt"), nullptr, "\"a:b.txt\""},
    {"not in code page 936", Add("smile\xF0\x9F\x98\x80.txt"), nullptr, "\"smile\xF0\x9F\x98\x80.txt\""},
    {"not UTF-8", Add("bad\xFF.txt"), nullptr, "\"bad\xFF.txt\""},
    {"bar ends the catalogue path", Add("a|b.txt"), nullptr, "\"a|b.txt\""},
    {"backslash inside a name", Add("back\\slash.txt"), nullptr, "\"back\\slash.txt\""},
    {"takes the catalogue's name", Add("SFilesDB.rer"), nullptr, "\"SFilesDB.rer\""},
    {"takes the gate's name", Add("index"), nullptr, "\"index\""},
    {"blank and plus collide",
     [](PublishFixture& f) {
       // The blank travels as "+", so both would land on the server as "x+y.txt.html".
       f.WriteRelease("x y.txt", "1");
       f.WriteRelease("x+y.txt", "2");
     },
     nullptr, "\"x y.txt\" and \"x+y.txt\""},
    {"case collides on a Windows server",
     [](PublishFixture& f) {
       // The two paths differ only in letter case, which a Windows server does not tell apart.
       f.WriteRelease("sub/readme.TXT", "1");
       f.WriteRelease("SUB/readme.txt", "2");
     },
     [](const PublishFixture& f) { return Standard(f, {"--layout", "windows"}); }, "\"sub/readme.TXT\""},
    {"file where a Windows folder must go",
     [](PublishFixture& f) {
       // In the Windows layout "k" becomes the file "k.html", while "k.html/inner" needs a folder
       // of that same name.
       f.WriteRelease("k", "1");
       f.WriteRelease("k.html/inner", "2");
     },
     [](const PublishFixture& f) { return Standard(f, {"--layout", "windows"}); }, "\"k\""},
    {"server name too long for a file name", Add(kLong), nullptr, "\"" + kLong + "\""},
    {"pipe", [](PublishFixture& f) { ASSERT_EQ(::mkfifo((f.release() / "pipe").c_str(), 0644), 0); }, nullptr,
     "\"pipe\""},
    {"symbolic link",
     [](PublishFixture& f) { fs::create_symlink(f.release() / "ok.txt", f.release() / "link.txt"); }, nullptr,
     "\"link.txt\""},
    {"gate that is no object",
     [](PublishFixture& f) { testing_support::WriteBytes(GateFile(f), "[{}]"); },
     [](const PublishFixture& f) { return Standard(f, {"--gate", GateFile(f).string()}); }, "gate.json"},
    {"gate that is no JSON",
     [](PublishFixture& f) { testing_support::WriteBytes(GateFile(f), "{\"RANDOM\": }"); },
     [](const PublishFixture& f) { return Standard(f, {"--gate", GateFile(f).string()}); }, "gate.json"},
    {"missing release folder", nullptr,
     [](const PublishFixture& f) {
       return std::vector<std::string>{(f.release().parent_path() / "no-release").string(), f.docRoot().string()};
     },
     "no-release"},
    {"missing web server folder", nullptr,
     [](const PublishFixture& f) {
       return std::vector<std::string>{f.release().string(), (f.release().parent_path() / "no-docroot").string()};
     },
     "no-docroot"},
    {"web server folder inside the release", [](PublishFixture& f) { fs::create_directory(f.release() / "www"); },
     [](const PublishFixture& f) {
       // A web server folder inside the release would be published into itself.
       return std::vector<std::string>{f.release().string(), (f.release() / "www").string()};
     },
     "inside the release"},
    {"damaged manifest",
     [](PublishFixture& f) {
       // A valid header followed by a line the publisher refuses; the new file means there would
       // otherwise be work to do.
       f.WriteRelease("new.txt", "new");
       testing_support::WriteBytes(f.docRoot() / ".publish-manifest", "updater-publish manifest 1\nfile x\n");
     },
     nullptr, ".publish-manifest"},
};

TEST(PublishRefusal, NamesTheFileExitsNonZeroAndChangesNothing) {
  for (const RefusalCase& c : kRefusals) {
    SCOPED_TRACE(c.title);
    PublishFixture fixture;
    fixture.WriteRelease("ok.txt", "published before");
    fixture.Publish(1797076800);
    // The release now differs from what is published, so a run that went through would change the
    // snapshot.
    fixture.WriteRelease("ok.txt", "changed since");
    if (c.arrange) c.arrange(fixture);
    const auto before = tools_testing::Snapshot(fixture.docRoot());

    std::ostringstream out, err;
    const int exitCode = tools::PublishCommand(c.arguments ? c.arguments(fixture) : Standard(fixture), out, err);
    // A refusal must exit with exactly 1.
    EXPECT_EQ(exitCode, 1) << out.str();
    EXPECT_NE(err.str().find(c.mention), std::string::npos) << err.str();
    EXPECT_EQ(tools_testing::Snapshot(fixture.docRoot()), before);
  }
}

TEST(PublishRefusal, ASecondPublicationIntoTheSameFolderIsRefusedMeanwhile) {
  PublishFixture fixture;
  fixture.WriteRelease("ok.txt", "x");
  // The test holds the exclusive lock a publication takes on the web server folder.
  const int held = ::open(fixture.docRoot().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  std::ostringstream out, err;
  EXPECT_EQ(tools::PublishCommand({fixture.release().string(), fixture.docRoot().string()}, out, err), 1);
  EXPECT_NE(err.str().find("another publication"), std::string::npos) << err.str();
  // Nothing, not even the manifest, is written before the lock is checked.
  EXPECT_TRUE(fs::is_empty(fixture.docRoot()));
  ::close(held);
  // Once the lock is released, the same run succeeds.
  EXPECT_EQ(tools::PublishCommand({fixture.release().string(), fixture.docRoot().string()}, out, err), 0) << err.str();
}

TEST(PublishRefusal, AnUnreadableFileNamesItAndChangesNothing) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file whatever its permissions";
  PublishFixture fixture;
  fixture.WriteRelease("ok.txt", "published before");
  fixture.Publish(1797076800);
  fixture.WriteRelease("secret.txt", "x");
  // No permission bits at all, so opening fails for any user but root, hence the skip above.
  fs::permissions(fixture.release() / "secret.txt", fs::perms::none);
  const auto before = tools_testing::Snapshot(fixture.docRoot());
  std::ostringstream out, err;
  EXPECT_EQ(tools::PublishCommand({fixture.release().string(), fixture.docRoot().string()}, out, err), 1);
  EXPECT_NE(err.str().find("\"secret.txt\": cannot read"), std::string::npos) << err.str();
  EXPECT_EQ(tools_testing::Snapshot(fixture.docRoot()), before);
}

}  // namespace
