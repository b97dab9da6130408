// The kept copies of the last verified release: which server validators
// become a conditional header, and which kept files are used.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"
#include "tests/update/signed_release_fixtures.h"
#include "update/run/installation.h"
#include "update/trust/kept_release.h"
#include "update/trust/release_document.h"

namespace {

namespace fs = std::filesystem;
namespace fx = signed_release_fixtures;
using updater::HeaderLine;

http::ResponseHead HeadWith(std::vector<std::pair<std::string, std::string>> headers) {
  http::ResponseHead head;
  head.status = 200;
  head.headers = std::move(headers);
  return head;
}

TEST(KeptReleaseTest, OnlyAWellFormedValidatorBecomesACondition) {
  const std::string date = "Mon, 14 Dec 2026 00:44:52 GMT";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<HeaderLine> condition;
  };
  const Case cases[] = {
      {"entity tag", {{"Last-Modified", date}, {"ETag", "\"6940d3c4-bd63f\""}}, HeaderLine{"If-Range", "\"6940d3c4-bd63f\""}},
      {"date alone", {{"Last-Modified", date}}, HeaderLine{"If-Range", date}},
      {"weak tag, then the date", {{"etag", "W/\"x\""}, {"Last-Modified", date}}, HeaderLine{"If-Range", date}},
      {"unquoted tag, then the date", {{"ETag", "abc"}, {"Last-Modified", date}}, HeaderLine{"If-Range", date}},
      {"weak tag alone", {{"ETag", "W/\"x\""}}, std::nullopt},
      {"tag with a quote inside", {{"ETag", "\"a\"b\""}}, std::nullopt},
      {"tag with a line break", {{"ETag", "\"a\r\nX-Evil: 1\""}}, std::nullopt},
      {"tag with a blank", {{"ETag", "\"a b\""}}, std::nullopt},
      {"date with a line break", {{"Last-Modified", "Mon,\r\nX: 1"}}, std::nullopt},
      {"date with two blanks", {{"Last-Modified", "Mon,  14"}}, std::nullopt},
      {"date that looks like a tag", {{"Last-Modified", "\"x"}}, std::nullopt},
      {"tag too long", {{"ETag", "\"" + std::string(300, 'a') + "\""}}, std::nullopt},
      {"neither", {{"Content-Length", "5"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(updater::ConditionFor(HeadWith(c.headers)), c.condition);
  }
}

TEST(KeptReleaseTest, KeptDocumentIsUsedOnlyForItsOwnUrlAndWhenWellFormed) {
  testing_support::TempDir temp;
  const fs::path file = temp.path() / "FilesDB.doc";
  const std::u16string path = temp.ProgramPath() + updater::names::kKeptReleaseDocument;
  const std::string url = "http://example.test/upd/SFilesDB.sig.html";
  const HeaderLine condition{"If-Range", "\"r1\""};
  std::string whyNot;
  EXPECT_EQ(updater::ReadKeptDocument(path, url, whyNot), std::nullopt);
  EXPECT_EQ(whyNot, "");

  const std::string document = testing_support::FromHex(fx::k_doc1);
  updater::StoreKeptDocument(path, url, condition, document);
  const std::optional<updater::KeptDocument> kept = updater::ReadKeptDocument(path, url, whyNot);
  ASSERT_TRUE(kept) << whyNot;
  EXPECT_EQ(kept->condition, condition);
  EXPECT_EQ(kept->document, document);
  const std::string stored = testing_support::ReadBytes(file);

  EXPECT_EQ(updater::ReadKeptDocument(path, "http://example.test/other/SFilesDB.sig.html", whyNot), std::nullopt);
  EXPECT_EQ(whyNot, "kept from another URL");
  const std::string urlLine = stored.substr(0, stored.find('\n') + 1);
  for (const std::string& damaged : {std::string(), std::string("If-Range: \"r1\"\n") + document,
                                    urlLine + "If-Range: \"r1\r\"\n" + document,
                                    urlLine + "If-Range: W/\"r1\"\n" + document,
                                    urlLine + "X-Other: \"r1\"\n" + document, urlLine + "no condition"}) {
    SCOPED_TRACE(damaged.substr(0, 100));
    testing_support::WriteBytes(file, damaged);
    EXPECT_EQ(updater::ReadKeptDocument(path, url, whyNot), std::nullopt);
    EXPECT_NE(whyNot, "");
  }
}

// The kept document stands only for a server whose document begins with
// exactly its first bytes (format, sequence, dates, catalogue hash) and is
// as long.
TEST(KeptReleaseTest, APartialAnswerShowsTheKeptDocumentOnlyIfItBeginsTheSame) {
  const std::string doc1 = testing_support::FromHex(fx::k_doc1);
  const std::string doc3 = testing_support::FromHex(fx::k_doc3);
  ASSERT_GT(doc1.size(), updater::kKeptDocumentHeadBytes);
  const updater::KeptDocument kept{{"If-Range", "\"r1\""}, doc1};
  const std::string head = doc1.substr(0, 256);
  const std::string whole = "bytes 0-255/" + std::to_string(doc1.size());
  struct Case {
    const char* name;
    std::string contentRange;
    std::string body;
    bool shows;
  };
  const Case cases[] = {
      {"the kept document's first bytes", whole, head, true},
      {"another release of the same size", whole, doc3.substr(0, 256), false},
      {"one byte changed", whole, head.substr(0, 100) + "x" + head.substr(101), false},
      {"another size", "bytes 0-255/" + std::to_string(doc1.size() + 1), head, false},
      {"other bytes", "bytes 1-256/" + std::to_string(doc1.size()), doc1.substr(1, 256), false},
      {"fewer bytes", "bytes 0-99/" + std::to_string(doc1.size()), head.substr(0, 100), false},
      {"size not told", "bytes 0-255/*", head, false},
      {"no range", "", head, false},
      {"body shorter than its range", whole, head.substr(0, 255), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string whyNot;
    EXPECT_EQ(updater::ShowsKeptDocument(kept, c.contentRange, c.body, whyNot), c.shows) << whyNot;
    EXPECT_EQ(whyNot.empty(), c.shows);
  }
  // A document shorter than the bytes asked for is sent whole.
  const updater::KeptDocument shortKept{{"If-Range", "\"r1\""}, doc1.substr(0, 100)};
  std::string whyNot;
  EXPECT_TRUE(updater::ShowsKeptDocument(shortKept, "bytes 0-99/100", doc1.substr(0, 100), whyNot)) << whyNot;
}

TEST(KeptReleaseTest, KeptCatalogueIsUsedOnlyWhenItIsTheSignedOne) {
  testing_support::TempDir temp;
  const fs::path file = temp.path() / "FilesDB.cat";
  const std::u16string path = temp.ProgramPath() + updater::names::kKeptCatalogue;
  const updater::ReleaseDocumentRead read = updater::ReadReleaseDocument(testing_support::FromHex(fx::k_doc1));
  ASSERT_TRUE(read.document) << read.reason;
  const std::string catalogue = testing_support::FromHex(fx::k_catalogue1);
  std::string whyNot;
  EXPECT_EQ(updater::ReadKeptCatalogue(path, *read.document, whyNot), std::nullopt);
  EXPECT_EQ(whyNot, "");

  updater::StoreKeptCatalogue(path, catalogue);
  EXPECT_EQ(updater::ReadKeptCatalogue(path, *read.document, whyNot), catalogue) << whyNot;

  std::string flipped = catalogue;
  flipped[flipped.size() / 2] ^= 0x01;
  const std::string other = testing_support::FromHex(fx::k_catalogue2);
  for (const std::string& damaged : {flipped, catalogue.substr(0, catalogue.size() - 1), catalogue + "x", other}) {
    testing_support::WriteBytes(file, damaged);
    EXPECT_EQ(updater::ReadKeptCatalogue(path, *read.document, whyNot), std::nullopt);
    EXPECT_NE(whyNot, "");
  }
}

}  // namespace
