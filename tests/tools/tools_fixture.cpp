/*
 * Helpers for the publishing tests. PublishFixture owns a temporary folder with sibling release
 * and docroot folders; tests write release files, publish with a fixed clock, then read back the
 * served catalogue, its stamps and the unpacked transfer files. Snapshot records a whole folder
 * tree so tests can show a refused command changed nothing. Incompressible gives repeatable
 * pseudo-random bytes that compression cannot shrink much.
 */
#include "tests/tools/tools_fixture.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tools/transfer_names.h"
#include "tools/zlib_stream.h"

namespace tools_testing {

namespace fs = std::filesystem;

// Maps each relative path to its bytes, or "<dir>" for a folder, so comparing two snapshots
// catches added, removed and changed files and folders.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = entry.path().lexically_relative(root).string();
    files[relative] = entry.is_directory() ? "<dir>" : testing_support::ReadBytes(entry.path());
  }
  return files;
}

// The same size and seed always give the same bytes, which lets tests recompute expected hashes.
// Adding 1 starts seed 0 at state 1; a zero state would stay zero and give all-zero bytes.
std::string Incompressible(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // Each byte is the top 8 bits of the state after three shift-xor steps.
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

// The release and served folders are siblings, so their shared parent can hold keys and installer
// files outside both.
PublishFixture::PublishFixture() : release_(temp_.path() / "release"), docRoot_(temp_.path() / "docroot") {
  fs::create_directories(release_);
  fs::create_directories(docRoot_);
}

// Parent folders are created first so nested names work; an existing file is overwritten.
void PublishFixture::WriteRelease(std::string_view relative, std::string_view content) {
  const fs::path path = release_ / std::string(relative);
  fs::create_directories(path.parent_path());
  testing_support::WriteBytes(path, content);
}

void PublishFixture::RemoveRelease(std::string_view relative) { fs::remove(release_ / std::string(relative)); }

// Publishes unsigned, since no private key is set. A thrown error is recorded and an empty summary
// is returned.
tools::PublishSummary PublishFixture::Publish(std::time_t now, tools::Layout layout) {
  tools::PublishOptions options;
  options.releaseDir = release_;
  options.docRoot = docRoot_;
  options.layout = layout;
  options.clock = [now] { return now; };
  std::ostringstream log;
  try {
    return tools::Publish(options, log);
  } catch (const std::exception& error) {
    ADD_FAILURE() << "publishing failed: " << error.what();
    return {};
  }
}

// The catalogue is inflated, then cut into lines each ended by CR LF. Trailing text without CR LF
// is reported and dropped; a catalogue that fails to inflate yields no lines.
std::vector<std::string> PublishFixture::CatalogueLines() const {
  const auto text =
      tools::ZlibInflate(testing_support::ReadBytes(docRoot_ / std::string(tools::kCatalogueFileName)));
  EXPECT_TRUE(text.has_value()) << "the catalogue is no zlib stream";
  std::vector<std::string> lines;
  if (!text) return lines;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    if (end == std::string_view::npos) {
      ADD_FAILURE() << "catalogue line without CR LF: " << rest;
      break;
    }
    lines.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end + 2);
  }
  return lines;
}

std::map<std::string, std::string> PublishFixture::Stamps() const {
  std::map<std::string, std::string> stamps;
  for (const std::string& line : CatalogueLines()) {
    const std::size_t bar = line.find('|');
    // Each path maps to everything after its first '|'; a line without one maps the whole line to
    // an empty stamp.
    stamps[line.substr(0, bar)] = bar == std::string::npos ? "" : line.substr(bar + 1);
  }
  return stamps;
}

// The inflated content of one served transfer file, or an empty string with a recorded failure if
// it is missing or not a zlib stream.
std::string PublishFixture::Unpacked(std::string_view serverName) const {
  const fs::path path = docRoot_ / std::string(serverName);
  if (!fs::is_regular_file(path)) {
    ADD_FAILURE() << "no transfer file " << path;
    return "";
  }
  const auto content = tools::ZlibInflate(testing_support::ReadBytes(path));
  EXPECT_TRUE(content.has_value()) << path << " is no zlib stream";
  return content.value_or("");
}

}  // namespace tools_testing
