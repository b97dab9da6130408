// The updater's checks of a signed release, on documents, catalogues and
// transfer files made by the real publishing tool (signed_release_fixtures.h):
// every refusal names its reason, and only the exact signed bytes pass.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>

#include "tests/support/temp_dir.h"
#include "tests/update/signed_release_fixtures.h"
#include "update/trust/release_verification.h"

namespace {

namespace fx = signed_release_fixtures;

using testing_support::FromHex;

updater::ReleaseDocument Read(const std::string& text) {
  const updater::ReleaseDocumentRead read = updater::ReadReleaseDocument(text);
  EXPECT_TRUE(read.document) << read.reason;
  return read.document.value_or(updater::ReleaseDocument{});
}

std::string Replace(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The line that begins with `prefix` replaced by `line`.
std::string ReplaceLine(std::string text, std::string_view prefix, std::string_view line) {
  const std::size_t at = text.find(std::string("\n").append(prefix)) + 1;
  EXPECT_NE(at, 0u) << prefix;
  if (at == 0) return text;
  return text.substr(0, at) + std::string(line) + text.substr(text.find('\n', at));
}

class SignedReleaseTest : public testing::Test {
 protected:
  const std::string doc1_ = FromHex(fx::k_doc1);
  const std::string doc2_ = FromHex(fx::k_doc2);
  const std::string docB_ = FromHex(fx::k_docb);
  const updater::ReleaseDocument release1_ = Read(doc1_);
  const updater::ReleaseDocument release2_ = Read(doc2_);
};

TEST_F(SignedReleaseTest, DocumentIsAcceptedOnlyWhenSignedCurrentAndNotOlder) {
  ASSERT_LT(release1_.sequence, release2_.sequence);
  ASSERT_TRUE(release2_.expires);
  const std::int64_t now = release2_.published + 60;
  struct Case {
    const char* title;
    std::string document;
    const char* key;
    std::int64_t now;
    std::optional<std::uint64_t> highestAccepted;
    const char* refusal;  // nullptr: accepted
  };
  const Case cases[] = {
      {"first signed release", doc2_, fx::kKeyA, now, std::nullopt, nullptr},
      {"newer than the one accepted", doc2_, fx::kKeyA, now, release1_.sequence, nullptr},
      {"the accepted one again", doc2_, fx::kKeyA, now, release2_.sequence, nullptr},
      {"older release replayed", doc1_, fx::kKeyA, now, release2_.sequence, "replayed"},
      {"expired", doc2_, fx::kKeyA, *release2_.expires, std::nullopt, "expired"},
      {"never expires", doc1_, fx::kKeyA, release1_.published + 100LL * 365 * 86400, std::nullopt, nullptr},
      {"signed by another key", docB_, fx::kKeyA, now, std::nullopt, "does not match"},
      {"a transfer size changed", Replace(doc2_, "\nfile ", "\nfile 1"), fx::kKeyA, now, std::nullopt,
       "does not match"},
      {"a sequence raised", Replace(doc2_, "sequence 1", "sequence 2"), fx::kKeyA, now, std::nullopt,
       "does not match"},
      {"expiry removed", ReplaceLine(doc2_, "expires ", "expires never"), fx::kKeyA, now, std::nullopt,
       "does not match"},
      {"another format version", Replace(doc2_, "rer-release 1", "rer-release 4"), fx::kKeyA, now, std::nullopt,
       "unknown format version"},
      {"cut off", doc2_.substr(0, doc2_.size() / 2), fx::kKeyA, now, std::nullopt, "cut off"},
      {"cut off in the signature", doc2_.substr(0, doc2_.size() - 3), fx::kKeyA, now, std::nullopt, "signature"},
      {"empty answer", "", fx::kKeyA, now, std::nullopt, "line 1"},
      {"an HTML page instead", "<html>gone</html>\n", fx::kKeyA, now, std::nullopt, "not a release document"},
      {"text after the signature", doc2_ + "file 1", fx::kKeyA, now, std::nullopt, "after the signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const updater::VerifiedRelease result =
        updater::VerifyReleaseDocument(c.document, c.key, c.now, c.highestAccepted);
    if (!c.refusal) {
      EXPECT_TRUE(result.document) << result.reason;
    } else {
      EXPECT_FALSE(result.document);
      EXPECT_NE(result.reason.find(c.refusal), std::string::npos) << result.reason;
    }
  }
}

// A release to be installed whole is format 3 with its "install whole" line
// and each file's unpacked hash; the mark can be neither dropped nor added
// without the version, and format 2 (the mark without those hashes) is
// refused.
TEST_F(SignedReleaseTest, WholeReleaseMarkGoesWithFormatThree) {
  updater::ReleaseDocument whole = release2_;
  whole.installWhole = true;
  for (updater::SignedFile& file : whole.files) file.unpackedSha256 = std::string(64, 'c');
  const std::string text = updater::FormatReleaseDocument(updater::FormatSignedPart(whole), release2_.signature);
  ASSERT_TRUE(text.starts_with("rer-release 3\n")) << text.substr(0, 20);
  const updater::ReleaseDocument read = Read(text);
  EXPECT_TRUE(read.installWhole);
  EXPECT_EQ(read.format, 3);
  ASSERT_EQ(read.files.size(), release2_.files.size());
  EXPECT_EQ(read.files[0].unpackedSha256, std::string(64, 'c'));
  EXPECT_EQ(read.files[0].catalogueLine, release2_.files[0].catalogueLine);
  EXPECT_FALSE(release2_.installWhole);
  EXPECT_EQ(updater::FormatSignedPart(release2_).find("install"), std::string::npos);

  const std::string fileLine = " " + std::to_string(release2_.files[0].unpackedSize) + " " + std::string(64, 'c') + " ";
  struct Case {
    const char* title;
    std::string document;
    const char* reason;
  };
  const Case refused[] = {
      {"format 3 without its mark", Replace(text, "install whole\n", ""), "\"install whole\" expected"},
      {"another install mode", Replace(text, "install whole", "install each"), "\"install whole\" expected"},
      {"the mark in format 1", Replace(text, "rer-release 3", "rer-release 1"), "\"catalogue SIZE SHA256\" expected"},
      {"format 2", Replace(text, "rer-release 3", "rer-release 2"), "no longer accepted"},
      {"a file without its unpacked hash",
       Replace(text, fileLine, " " + std::to_string(release2_.files[0].unpackedSize) + " "),
       "\"file SIZE SHA256 SIZE SHA256 LINE\" expected"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.title);
    const updater::ReleaseDocumentRead result = updater::ReadReleaseDocument(c.document);
    EXPECT_FALSE(result.document);
    EXPECT_NE(result.reason.find(c.reason), std::string::npos) << result.reason;
  }
}

TEST_F(SignedReleaseTest, CatalogueMustBeTheSignedOneByteForByte) {
  const std::string catalogue1 = FromHex(fx::k_catalogue1);
  const std::string catalogue2 = FromHex(fx::k_catalogue2);
  EXPECT_TRUE(updater::VerifyCatalogueTransfer(release2_, catalogue2).ok);
  EXPECT_TRUE(updater::VerifyCatalogueTransfer(release1_, catalogue1).ok);
  struct Case {
    const char* title;
    std::string catalogue;
    const char* reason;
  };
  std::string flipped = catalogue2;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x20);
  const Case cases[] = {
      {"the previous release's catalogue", catalogue1, "catalogue"},
      {"one byte changed", flipped, "SHA-256"},
      {"cut off", catalogue2.substr(0, catalogue2.size() - 1), "bytes"},
      {"longer", catalogue2 + '\0', "bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const updater::ReleaseCheck check = updater::VerifyCatalogueTransfer(release2_, c.catalogue);
    EXPECT_FALSE(check.ok);
    EXPECT_NE(check.reason.find(c.reason), std::string::npos) << check.reason;
  }
}

TEST_F(SignedReleaseTest, OnlySignedLinesFindTheirSizesAndHash) {
  const updater::SignedFileIndex index(release2_);
  ASSERT_EQ(release2_.files.size(), 3u);
  for (const updater::SignedFile& file : release2_.files) {
    EXPECT_EQ(index.Find(file.catalogueLine), &file) << file.catalogueLine;
  }
  // a.dll of release 1 carries an older stamp: that line is not in release 2.
  const updater::SignedFile* oldLine = nullptr;
  for (const updater::SignedFile& file : release1_.files) {
    if (file.catalogueLine.starts_with("a.dll|")) oldLine = &file;
  }
  ASSERT_NE(oldLine, nullptr);
  EXPECT_EQ(index.Find(oldLine->catalogueLine), nullptr);
  const std::string& line = release2_.files.front().catalogueLine;
  for (const std::string& other : {line + "0", line.substr(0, line.size() - 1), line + "\r", std::string("evil.dll|9")}) {
    EXPECT_EQ(index.Find(other), nullptr) << other;
  }
}

TEST_F(SignedReleaseTest, TransferBodyIsCheckedWhileItArrivesAndStopsPastTheSignedSize) {
  const updater::SignedFileIndex index(release2_);
  const updater::SignedFile* aDll = nullptr;
  for (const updater::SignedFile& file : release2_.files) {
    if (file.catalogueLine.starts_with("a.dll|")) aDll = &file;
  }
  ASSERT_NE(aDll, nullptr);
  const std::string current = FromHex(fx::k_adll2);
  const std::string earlier = FromHex(fx::k_adll1);  // the same path in the release before
  ASSERT_EQ(current.size(), aDll->transferSize);
  struct Case {
    const char* title;
    std::string body;
    std::size_t piece;
    const char* refusal;
    std::size_t takenBeforeStop;  // bytes accepted before Take said no (refused early only)
  };
  const Case cases[] = {
      {"the signed file in one piece", current, current.size(), nullptr, 0},
      {"the signed file byte by byte", current, 1, nullptr, 0},
      {"the file of the earlier release", earlier, 7, "SHA-256", 0},
      {"cut off", current.substr(0, current.size() - 1), 5, "bytes", 0},
      {"longer than signed", current + std::string(1 << 20, 'x'), 4096, "longer", current.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    updater::SignedBodyCheck check(*aDll);
    std::size_t offered = 0;
    bool stopped = false;
    for (std::size_t at = 0; at < c.body.size(); at += c.piece) {
      const std::string_view piece = std::string_view(c.body).substr(at, c.piece);
      if (!check.Take(piece)) {
        stopped = true;
        break;
      }
      offered += piece.size();
    }
    const updater::ReleaseCheck result = check.Finish();
    EXPECT_EQ(result.ok, c.refusal == nullptr) << result.reason;
    if (c.refusal) {
      EXPECT_NE(result.reason.find(c.refusal), std::string::npos) << result.reason;
    }
    if (c.takenBeforeStop != 0) {
      // Stopped at the first piece past the signed size, not read to the end.
      EXPECT_TRUE(stopped);
      EXPECT_LE(offered, c.takenBeforeStop);
    }
  }
}

TEST_F(SignedReleaseTest, ReaderTakesOnlyTheExactForm) {
  // What the reader accepts, it writes back byte for byte.
  EXPECT_EQ(updater::FormatSignedPart(release2_), release2_.signedPart);
  EXPECT_EQ(updater::FormatReleaseDocument(release2_.signedPart, release2_.signature), doc2_);
  struct Case {
    const char* title;
    std::function<std::string(std::string)> edit;
  };
  const Case cases[] = {
      {"CR LF line ends", [](std::string d) {
         std::string out;
         for (char ch : d) out += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
         return out;
       }},
      {"no LF after the signature", [](std::string d) { return d.substr(0, d.size() - 1); }},
      {"a leading zero", [](std::string d) { return Replace(d, "sequence ", "sequence 0"); }},
      {"a sign", [](std::string d) { return Replace(d, "sequence ", "sequence +"); }},
      {"two blanks", [](std::string d) { return Replace(d, "sequence ", "sequence  "); }},
      {"upper-case hex", [](std::string d) {
         const std::size_t at = d.find("\ncatalogue ");
         const std::size_t hash = d.find(' ', at + 11) + 1;
         for (std::size_t i = hash; i < hash + 64; ++i) d[i] = static_cast<char>(std::toupper(d[i]));
         return d;
       }},
      {"a day that does not exist",
       [](std::string d) { return ReplaceLine(d, "published ", "published 2026-02-30T00:00:00Z"); }},
      {"lines in another order", [](std::string d) {
         const std::size_t a = d.find("published ");
         const std::size_t b = d.find("expires ");
         const std::size_t e = d.find('\n', b);
         return d.substr(0, a) + d.substr(b, e + 1 - b) + d.substr(a, b - a) + d.substr(e + 1);
       }},
      {"a file line twice", [](std::string d) {
         const std::size_t a = d.find("\nfile ") + 1;
         const std::size_t e = d.find('\n', a);
         return d.substr(0, e + 1) + d.substr(a, e + 1 - a) + d.substr(e + 1);
       }},
      {"an unknown line", [](std::string d) { return Replace(d, "\nfile ", "\nnote hello\nfile "); }},
      {"a sequence past 64 bits", [](std::string d) { return Replace(d, "sequence ", "sequence 99999999999999999999"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const updater::ReleaseDocumentRead read = updater::ReadReleaseDocument(c.edit(doc2_));
    EXPECT_FALSE(read.document);
    EXPECT_FALSE(read.reason.empty());
  }
}

}  // namespace
