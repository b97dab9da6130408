// Signed publishing: the key pair, and a release document that binds exactly
// what the web server folder serves, checked with the updater's own reader
// and verifier.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "platform/crypto/crypto.h"
#include "platform/os/codepage.h"
#include "platform/os/unicode.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/tools_fixture.h"
#include "update/trust/accepted_sequence.h"
#include "update/trust/release_document.h"
#include "update/trust/release_verification.h"

namespace {

namespace fs = std::filesystem;
using tools_testing::PublishFixture;

constexpr std::time_t kNoon = 1797076800;  // 2026-12-12 12:00:00 UTC

// Paths of one private and public key file pair, written together by NewKeys.
struct KeyPair {
  fs::path privateKey;
  fs::path publicKey;
};

// Runs the command line's --new-key mode, so for the default name the folder gains release.pem and
// release.pub. A failed exit code is recorded but the paths are still returned, so the test goes
// on and reports its own failures.
KeyPair NewKeys(const fs::path& folder, const std::string& name = "release") {
  KeyPair keys{folder / (name + ".pem"), folder / (name + ".pub")};
  std::ostringstream out, err;
  EXPECT_EQ(tools::PublishCommand({"--new-key", keys.privateKey.string(), keys.publicKey.string()}, out, err), 0)
      << err.str();
  return keys;
}

// Publishes in process rather than through the command line so the clock can be fixed. An unset
// validDays is expected to leave the document without an expiry. Exceptions become test failures
// and the log written so far is still returned for the caller's checks.
std::string PublishSigned(PublishFixture& fixture, const KeyPair& keys, std::time_t now,
                          std::optional<int> validDays = std::nullopt) {
  tools::PublishOptions options;
  options.releaseDir = fixture.release();
  options.docRoot = fixture.docRoot();
  // Every time the publisher reads during this run is now, so tests can compare published and
  // expires with exact numbers.
  options.clock = [now] { return now; };
  options.privateKey = keys.privateKey;
  options.validDays = validDays;
  std::ostringstream log;
  try {
    tools::Publish(options, log);
  } catch (const std::exception& error) {
    ADD_FAILURE() << "publishing failed: " << error.what();
  }
  return log.str();
}

// The release document exactly as the web server would hand it out from the served folder.
std::string ServedDocument(const PublishFixture& fixture) {
  return testing_support::ReadBytes(fixture.docRoot() / std::string(updater::kReleaseDocumentFileName));
}

// Checks the served document against everything served beside it.
updater::ReleaseDocument ExpectBindsWhatIsServed(const PublishFixture& fixture, const KeyPair& keys,
                                                 std::time_t now) {
  // Checks the signature against the public key at time now. The nullopt floor means no accepted
  // sequence is enforced here. On failure an empty document is returned, so the caller's later
  // field checks fail instead of reading a missing value.
  const updater::VerifiedRelease verified = updater::VerifyReleaseDocument(
      ServedDocument(fixture), testing_support::ReadBytes(keys.publicKey), now, std::nullopt);
  EXPECT_TRUE(verified.document) << verified.reason;
  if (!verified.document) return {};
  const updater::ReleaseDocument& document = *verified.document;
  // The catalogue bytes as served must match what the signed document records for them.
  const auto catalogue = updater::VerifyCatalogueTransfer(
      document, testing_support::ReadBytes(fixture.docRoot() / std::string(tools::kCatalogueFileName)));
  EXPECT_TRUE(catalogue.ok) << catalogue.reason;
  const updater::SignedFileIndex index(document);
  const std::vector<std::string> lines = fixture.CatalogueLines();
  // With the counts equal and every catalogue line found, the document has no entries beyond the
  // catalogue's.
  EXPECT_EQ(document.files.size(), lines.size());
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    const updater::SignedFile* signedFile = index.Find(line);
    EXPECT_NE(signedFile, nullptr);
    if (!signedFile) continue;
    // The catalogue path before '|' is in code page 936; it is converted to UTF-8 and mapped to
    // the name the Linux layout serves it under.
    const std::string serverName =
        tools::TransferFileName(os::FromCodePage936(line.substr(0, line.find('|'))), tools::Layout::kLinux);
    const std::string served = testing_support::ReadBytes(fixture.docRoot() / serverName);
    // Transfer size and hash are over the compressed bytes as served; the unpacked size is over
    // the same file inflated.
    EXPECT_EQ(signedFile->transferSize, served.size());
    EXPECT_EQ(signedFile->transferSha256, crypto::ToHex(crypto::Sha256Of(served)));
    EXPECT_EQ(signedFile->unpackedSize, fixture.Unpacked(serverName).size());
  }
  return document;
}

TEST(SigningKeyTest, NewPairIsOwnerOnlyAndNeverOverwritten) {
  testing_support::TempDir temp;
  const KeyPair keys = NewKeys(temp.path());
  // Only the private key's permissions are checked; masking with 0777 drops the file type bits so
  // only the read, write and execute bits of owner, group and others are compared.
  struct stat info {};
  ASSERT_EQ(::stat(keys.privateKey.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  const std::string privateBefore = testing_support::ReadBytes(keys.privateKey);
  const std::string publicBefore = testing_support::ReadBytes(keys.publicKey);
  EXPECT_TRUE(publicBefore.starts_with("-----BEGIN PUBLIC KEY-----\n")) << publicBefore;

  // Each case points one path at an existing key and the other at a fresh name. mustNotAppear is
  // that fresh path: if it exists afterwards, the tool wrote one half of a pair before refusing.
  struct Case {
    const char* title;
    fs::path privateKey, publicKey;
    fs::path mustNotAppear;
  };
  const Case cases[] = {
      {"private key exists", keys.privateKey, temp.path() / "other.pub", temp.path() / "other.pub"},
      {"public key exists", temp.path() / "other.pem", keys.publicKey, temp.path() / "other.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    std::ostringstream out, err;
    // Exit code 1 is a refusal. Both original files must stay byte for byte as they were, not just
    // exist.
    EXPECT_EQ(tools::PublishCommand({"--new-key", c.privateKey.string(), c.publicKey.string()}, out, err), 1);
    EXPECT_NE(err.str().find("never overwritten"), std::string::npos) << err.str();
    EXPECT_FALSE(fs::exists(c.mustNotAppear));
    EXPECT_EQ(testing_support::ReadBytes(keys.privateKey), privateBefore);
    EXPECT_EQ(testing_support::ReadBytes(keys.publicKey), publicBefore);
  }
}

TEST(SignedPublishTest, DocumentBindsTheServedCatalogueAndEveryFile) {
  PublishFixture fixture;
  // Keys go beside the release folder, in the temporary root, so they are neither published nor
  // served.
  const KeyPair keys = NewKeys(fixture.release().parent_path());
  fixture.WriteRelease("a.dll", "first");
  // A nested non-ASCII name with a space exercises the code page 936 conversion and subfolders;
  // 300000 incompressible bytes give a transfer file that stays large after compression.
  fixture.WriteRelease("插件/报表 1.txt", "报表");
  fixture.WriteRelease("big.bin", tools_testing::Incompressible(300000));
  const std::string log = PublishSigned(fixture, keys, kNoon, 10);
  EXPECT_EQ(log.find("unsigned"), std::string::npos) << log;
  const updater::ReleaseDocument first = ExpectBindsWhatIsServed(fixture, keys, kNoon);
  EXPECT_EQ(first.published, kNoon);
  // With validDays 10: expires = kNoon + 10 * 86400 = kNoon + 864000.
  EXPECT_EQ(first.expires, kNoon + 10 * 86400);
  // The first sequence is at least the publish time in seconds, so later ones can be compared
  // against clock values.
  EXPECT_GE(first.sequence, static_cast<std::uint64_t>(kNoon));

  // A served transfer file changed behind the tool's back is written anew,
  // not signed as it stands; the sequence grows even with the clock set back.
  fixture.WriteRelease("a.dll", "second");
  // Overwrites big.bin's served transfer file directly; the binding check below then shows it was
  // replaced.
  testing_support::WriteBytes(fixture.docRoot() / "big.bin.html", "tampered");
  // One hour earlier than the first run and without validDays; verification still uses kNoon,
  // after this publish time.
  PublishSigned(fixture, keys, kNoon - 3600);
  const updater::ReleaseDocument second = ExpectBindsWhatIsServed(fixture, keys, kNoon);
  EXPECT_GT(second.sequence, first.sequence);
  // No validDays given, so no expiry is written.
  EXPECT_FALSE(second.expires.has_value());

  // Without the manifest the published document still keeps the count.
  fs::remove(fixture.docRoot() / ".publish-manifest");
  // Two hours back, with no manifest left in the served folder to carry the previous sequence.
  PublishSigned(fixture, keys, kNoon - 7200);
  const updater::ReleaseDocument third = ExpectBindsWhatIsServed(fixture, keys, kNoon);
  EXPECT_GT(third.sequence, second.sequence);
}

// Web servers derive a document's validators (Last-Modified; nginx's ETag)
// from its modification time in whole seconds, and updaters ask for the
// document again only if those changed: each new document is dated after
// the one it replaces, however fast releases follow each other.
TEST(SignedPublishTest, EachNewDocumentIsDatedAfterTheOneItReplaces) {
  PublishFixture fixture;
  const KeyPair keys = NewKeys(fixture.release().parent_path());
  // The served document's path, whose modification time is compared across the three runs.
  const fs::path document = fixture.docRoot() / std::string(updater::kReleaseDocumentFileName);
  std::optional<std::time_t> previous;
  // Three publishes in quick succession with the clock fixed at kNoon each time, so strictly later
  // whole seconds cannot come from the wall clock alone.
  for (const char* content : {"first", "second", "third"}) {
    SCOPED_TRACE(content);
    fixture.WriteRelease("a.dll", content);
    PublishSigned(fixture, keys, kNoon);
    struct stat status {};
    ASSERT_EQ(::stat(document.c_str(), &status), 0);
    if (previous) {
      // st_mtim is the POSIX modification time; only its whole-second part is compared, the same
      // resolution as the validators.
      EXPECT_GT(status.st_mtim.tv_sec, *previous);
    }
    previous = status.st_mtim.tv_sec;
  }
}

TEST(SignedPublishTest, ManifestOfTheEarlierVersionIsTakenAndTransferFilesVouchedFor) {
  PublishFixture fixture;
  const KeyPair keys = NewKeys(fixture.release().parent_path());
  fixture.WriteRelease("a.dll", "first");
  fixture.WriteRelease("b.dll", "second");
  PublishSigned(fixture, keys, kNoon);
  // Path to stamp mapping from the catalogue written by the first publish, compared after
  // republishing.
  const auto stamps = fixture.Stamps();
  // The same manifest as the tool's earlier version wrote it: no transfer
  // file records, no sequence.
  std::istringstream manifest(testing_support::ReadBytes(fixture.docRoot() / ".publish-manifest"));
  // Rebuilds the manifest in version 1 form: the header line, each file record with stamp, size,
  // hash and path but without its two transfer fields, the layout and highest-stamp lines kept,
  // and every other line, such as a sequence, dropped.
  std::string version1 = "updater-publish manifest 1\n";
  for (std::string line; std::getline(manifest, line);) {
    if (line.starts_with("file ")) {
      std::istringstream fields(line);
      std::string keyword, stamp, size, sha256, transferSize, transferSha256, path;
      // Fields are read one whitespace-separated word at a time; these test paths contain no
      // spaces.
      fields >> keyword >> stamp >> size >> sha256 >> transferSize >> transferSha256 >> path;
      version1 += "file " + stamp + " " + size + " " + sha256 + " " + path + "\n";
    } else if (line.starts_with("layout") || line.starts_with("highest-stamp")) {
      version1 += line + "\n";
    }
  }
  testing_support::WriteBytes(fixture.docRoot() / ".publish-manifest", version1);
  // One minute after the first publish, with nothing in the release changed.
  const std::string log = PublishSigned(fixture, keys, kNoon + 60);
  // Unchanged stamps mean the version 1 records were accepted and no file was treated as new.
  EXPECT_EQ(fixture.Stamps(), stamps) << log;
  // The transfer files had no records in the rewritten manifest, yet the document must still bind
  // them correctly.
  ExpectBindsWhatIsServed(fixture, keys, kNoon + 60);
}

TEST(SignedPublishTest, UnsignedPublishingSaysSoOnceAndIsRefusedOverASignedRelease) {
  PublishFixture fixture;
  fixture.WriteRelease("a.dll", "first");
  std::ostringstream out, err;
  // Two positional arguments with no key select unsigned publishing.
  ASSERT_EQ(tools::PublishCommand({fixture.release().string(), fixture.docRoot().string()}, out, err), 0)
      << err.str();
  const std::string said = out.str();
  const std::size_t first = said.find("unsigned release");
  EXPECT_NE(first, std::string::npos) << said;
  // Searching again from just past the first hit finds no second "unsigned", so the notice appears
  // exactly once.
  EXPECT_EQ(said.find("unsigned", first + 1), std::string::npos) << said;
  // An unsigned publish leaves no release document behind.
  EXPECT_FALSE(fs::exists(fixture.docRoot() / std::string(updater::kReleaseDocumentFileName)));

  const KeyPair keys = NewKeys(fixture.release().parent_path());
  // The signed publish leaves a release document in the served folder; the unsigned attempt below
  // must refuse because of it.
  PublishSigned(fixture, keys, kNoon);
  fixture.WriteRelease("a.dll", "second");
  // A changed release is used so that a successful publish would have had something to write.
  const auto before = tools_testing::Snapshot(fixture.docRoot());
  std::ostringstream out2, err2;
  EXPECT_EQ(tools::PublishCommand({fixture.release().string(), fixture.docRoot().string()}, out2, err2), 1);
  EXPECT_NE(err2.str().find(std::string(updater::kReleaseDocumentFileName)), std::string::npos) << err2.str();
  // The refusal touches nothing: every served file and folder is unchanged.
  EXPECT_EQ(tools_testing::Snapshot(fixture.docRoot()), before);
}

// --whole marks the signed document (format 3, with each file's unpacked
// hash) and nothing else; the next publication without it is format 1 again,
// above the marked one's sequence. The updater's own files are refused.
TEST(SignedPublishTest, WholeReleaseIsFormat3OnlyWhenAskedForAndOnlyWithAKey) {
  PublishFixture fixture;
  const KeyPair keys = NewKeys(fixture.release().parent_path());
  fixture.WriteRelease("a.dll", "first");
  fixture.WriteRelease("data/b.bin", tools_testing::Incompressible(5000));
  const std::string release = fixture.release().string(), docRoot = fixture.docRoot().string();
  const std::string privateKey = keys.privateKey.string();
  const fs::path otherKey = fixture.release().parent_path() / "other.pem";
  // Both invalid combinations are usage errors, exit code 2, and the usage text shows the --whole
  // option.
  const struct {
    const char* title;
    std::vector<std::string> arguments;
  } refusals[] = {
      {"without a key", {"--whole", release, docRoot}},
      {"with --new-key", {"--new-key", "--whole", otherKey.string(), otherKey.string() + ".pub"}},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.title);
    std::ostringstream out, err;
    EXPECT_EQ(tools::PublishCommand(c.arguments, out, err), 2);
    EXPECT_TRUE(err.str().starts_with("usage:")) << err.str();
    EXPECT_NE(err.str().find("[--whole]"), std::string::npos) << err.str();
    // Nothing was published and no key was written, so the arguments are checked before any file
    // is touched.
    EXPECT_TRUE(fs::is_empty(fixture.docRoot()));
    EXPECT_FALSE(fs::exists(otherKey));
  }

  std::ostringstream out, err;
  // Through the command line, so the real clock is used; verification below uses std::time
  // accordingly.
  ASSERT_EQ(tools::PublishCommand({"--key", privateKey, "--whole", release, docRoot}, out, err), 0) << err.str();
  EXPECT_NE(out.str().find(", to be installed whole"), std::string::npos) << out.str();
  const std::string wholeText = ServedDocument(fixture);
  const updater::ReleaseDocumentRead wholeRead = updater::ReadReleaseDocument(wholeText);
  ASSERT_TRUE(wholeRead.document) << wholeRead.reason;
  EXPECT_TRUE(wholeRead.document->installWhole);
  // Format 3 is named on the first line.
  EXPECT_TRUE(wholeText.starts_with("rer-release 3\n")) << wholeText;
  for (const updater::SignedFile& file : wholeRead.document->files) {
    // The release holds only a.dll and data/b.bin, and Incompressible with the same size gives the
    // same bytes again, so each expected unpacked hash can be recomputed here.
    const std::string content = file.catalogueLine.starts_with("a.dll|") ? "first"
                                                                          : tools_testing::Incompressible(5000);
    EXPECT_EQ(file.unpackedSha256, crypto::ToHex(crypto::Sha256Of(content))) << file.catalogueLine;
  }
  // A whole-release document carries an install whole line between the expiry and the catalogue
  // record; here there is no expiry.
  EXPECT_NE(wholeText.find("\nexpires never\ninstall whole\ncatalogue "), std::string::npos) << wholeText;
  const updater::ReleaseDocument whole = ExpectBindsWhatIsServed(fixture, keys, std::time(nullptr));
  EXPECT_TRUE(whole.installWhole);

  // A key or settings file in a release installed whole: refused, nothing served changes.
  fixture.WriteRelease("AutoUpdate.key", "a key");
  {
    const auto before = tools_testing::Snapshot(fixture.docRoot());
    std::ostringstream out2, err2;
    EXPECT_EQ(tools::PublishCommand({"--key", privateKey, "--whole", release, docRoot}, out2, err2), 1);
    EXPECT_NE(err2.str().find("\"AutoUpdate.key\" is the updater's own"), std::string::npos) << err2.str();
    EXPECT_EQ(tools_testing::Snapshot(fixture.docRoot()), before);
  }
  // Removed so the next publish is not refused again.
  fs::remove(fixture.release() / "AutoUpdate.key");

  // In-process, the clock behind the real one and the manifest gone:
  // only the marked document read back keeps the sequence growing.
  fixture.WriteRelease("a.dll", "second");
  fs::remove(fixture.docRoot() / ".publish-manifest");
  // No --whole in the options, so the document reverts to format 1.
  const std::string log = PublishSigned(fixture, keys, kNoon);
  EXPECT_EQ(log.find("installed whole"), std::string::npos) << log;
  const updater::ReleaseDocument single = ExpectBindsWhatIsServed(fixture, keys, kNoon);
  EXPECT_FALSE(single.installWhole);
  // The whole release's sequence came from a real-clock run, above kNoon, and the manifest is
  // gone, so only the served format 3 document could have supplied a value to exceed.
  EXPECT_GT(single.sequence, whole.sequence);
  // The exact format 1 header: sequence, published time in UTC, expires never, then the catalogue
  // record with no install whole line.
  EXPECT_TRUE(ServedDocument(fixture).starts_with("rer-release 1\nsequence " + std::to_string(single.sequence) +
                                                  "\npublished 2026-12-12T12:00:00Z\nexpires never\ncatalogue "))
      << ServedDocument(fixture);
}

// A release installed whole may bring the updater's programs (the running
// one swaps itself at exit), never its key, settings, records or log.
TEST(SignedPublishTest, WholeReleaseTakesTheUpdatersProgramsButNoOtherOwnFile) {
  PublishFixture fixture;
  const KeyPair keys = NewKeys(fixture.release().parent_path());
  fixture.WriteRelease("a.dll", "first");
  const std::string release = fixture.release().string(), docRoot = fixture.docRoot().string();
  const std::string privateKey = keys.privateKey.string();
  // Expected outcomes per name: the program names in other letter cases, without an extension, and
  // with a .bak suffix are published, as is AutoUpdate.ini inside a subfolder; AutoUpdate.ini at
  // the top level, FilesDB.seq and autoupdate.log are refused.
  const struct {
    const char* name;
    bool published;
  } cases[] = {
      {"client-updater.exe", true}, {"POS-Updater.EXE", true},    {"pos-updater", true},
      {"data/AutoUpdate.ini", true}, {"AutoUpdate.ini", false},   {"FilesDB.seq", false},
      {"autoupdate.log", false},     {"client-updater.exe.bak", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture.WriteRelease(c.name, std::string("new ") + c.name);
    // Taken anew in each case because a published case changes the served folder.
    const auto before = tools_testing::Snapshot(fixture.docRoot());
    std::ostringstream out, err;
    const int code = tools::PublishCommand({"--key", privateKey, "--whole", release, docRoot}, out, err);
    if (c.published) {
      EXPECT_EQ(code, 0) << err.str();
      const updater::ReleaseDocument whole = ExpectBindsWhatIsServed(fixture, keys, std::time(nullptr));
      EXPECT_TRUE(whole.installWhole);
      std::string path = c.name;
      // Catalogue paths use backslashes, so the name is converted before matching its prefix up to
      // the '|'.
      std::replace(path.begin(), path.end(), '/', '\\');
      EXPECT_TRUE(std::any_of(whole.files.begin(), whole.files.end(), [&](const updater::SignedFile& file) {
        return file.catalogueLine.starts_with(path + "|");
      })) << ServedDocument(fixture);
    } else {
      EXPECT_EQ(code, 1);
      EXPECT_NE(err.str().find("is the updater's own"), std::string::npos) << err.str();
      EXPECT_EQ(tools_testing::Snapshot(fixture.docRoot()), before);
    }
    // Each case removes its file so the next case sees only a.dll and its own file.
    fs::remove(fixture.release() / c.name);
  }
  // Both programs: an installation runs one and would refuse the other.
  fixture.WriteRelease("client-updater.exe", "new client");
  fixture.WriteRelease("pos-updater.exe", "new pos");
  const auto before = tools_testing::Snapshot(fixture.docRoot());
  std::ostringstream out, err;
  EXPECT_EQ(tools::PublishCommand({"--key", privateKey, "--whole", release, docRoot}, out, err), 1);
  EXPECT_NE(err.str().find("are both updater programs"), std::string::npos) << err.str();
  EXPECT_EQ(tools_testing::Snapshot(fixture.docRoot()), before);
}

// The sequence file shipped in an installer is the floor the updater reads
// from FilesDB.seq: every release published before is refused, the one it
// was written for is taken. A command line that cannot give it writes nothing.
TEST(SignedPublishTest, SequenceFileMakesANewInstallationRefuseOlderReleases) {
  PublishFixture fixture;
  const KeyPair keys = NewKeys(fixture.release().parent_path());
  const std::string publicKey = testing_support::ReadBytes(keys.publicKey);
  fixture.WriteRelease("a.dll", "first");
  PublishSigned(fixture, keys, kNoon);
  // The first signed document is kept to be presented later as a replay.
  const std::string older = ServedDocument(fixture);

  fixture.WriteRelease("a.dll", "second");
  const fs::path installer = fixture.release().parent_path() / "installer";
  fs::create_directory(installer);
  // The installer folder sits outside both the release and the served folder, next to the keys.
  const fs::path sequenceFile = installer / "FilesDB.seq";
  const std::string release = fixture.release().string(), docRoot = fixture.docRoot().string();
  const std::string privateKey = keys.privateKey.string(), target = sequenceFile.string();
  const struct {
    const char* title;
    std::vector<std::string> arguments;
    int exitCode;
    const char* said;
  } refusals[] = {
      {"without a key", {"--sequence-file", target, release, docRoot}, 2, "usage:"},
      {"with --new-key", {"--new-key", "--sequence-file", target, privateKey + ".2", target + ".pub"}, 2, "usage:"},
      {"into a missing folder",
       {"--key", privateKey, "--sequence-file", (installer / "missing" / "FilesDB.seq").string(), release, docRoot},
       1,
       "folder of the sequence file"},
      {"into the release folder",
       {"--key", privateKey, "--sequence-file", (fixture.release() / "FilesDB.seq").string(), release, docRoot},
       1,
       "lies inside the release folder"},
  };
  // One snapshot covers all refusals: each must leave the served folder as it is and write nothing
  // into the installer folder.
  const auto before = tools_testing::Snapshot(fixture.docRoot());
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.title);
    std::ostringstream out, err;
    EXPECT_EQ(tools::PublishCommand(c.arguments, out, err), c.exitCode);
    EXPECT_NE(err.str().find(c.said), std::string::npos) << err.str();
    EXPECT_EQ(tools_testing::Snapshot(fixture.docRoot()), before);
    EXPECT_TRUE(fs::is_empty(installer));
  }

  std::ostringstream out, err;
  ASSERT_EQ(tools::PublishCommand({"--key", privateKey, "--sequence-file", target, release, docRoot}, out, err), 0)
      << err.str();
  const std::string current = ServedDocument(fixture);
  const std::time_t now = std::time(nullptr);
  // Read back with the updater's own reader, which takes a UTF-16 path.
  const auto floor = updater::ReadAcceptedSequence(os::Utf8ToUtf16(target));
  ASSERT_TRUE(floor.has_value());
  const updater::VerifiedRelease accepted = updater::VerifyReleaseDocument(current, publicKey, now, floor);
  ASSERT_TRUE(accepted.document) << accepted.reason;
  // The floor equals the new document's sequence, so a document at the floor itself is accepted.
  EXPECT_EQ(accepted.document->sequence, *floor);
  // The earlier document's sequence lies below the floor, so it is refused as a replay even though
  // its signature is valid.
  const updater::VerifiedRelease refused = updater::VerifyReleaseDocument(older, publicKey, now, floor);
  EXPECT_FALSE(refused.document);
  EXPECT_NE(refused.reason.find("an older release replayed"), std::string::npos) << refused.reason;
  // The updater's own record, nothing beside it.
  EXPECT_EQ(testing_support::ReadBytes(sequenceFile), std::to_string(*floor) + "\n");
  // Exactly one entry in the installer folder: the sequence file, with no temporary or other files
  // left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(installer), fs::directory_iterator()), 1);
}

}  // namespace
