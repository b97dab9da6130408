#pragma once
// A release folder and a web server folder per test, and what the tests read
// back from a published folder.
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tools/publish.h"

namespace tools_testing {

// Every file below `root` (hidden ones included), by relative path as raw
// bytes, with its content; folders appear with the content "<dir>".
std::map<std::string, std::string> Snapshot(const std::filesystem::path& root);

// A content of `size` bytes that zlib cannot shrink.
std::string Incompressible(std::size_t size, unsigned seed = 1);

class PublishFixture {
 public:
  PublishFixture();

  const std::filesystem::path& release() const { return release_; }
  const std::filesystem::path& docRoot() const { return docRoot_; }

  // `relative` is "/" separated raw bytes (UTF-8 unless a test wants otherwise).
  void WriteRelease(std::string_view relative, std::string_view content);
  void RemoveRelease(std::string_view relative);

  // Publishes in-process with the clock at `now`; fails the test on an error.
  tools::PublishSummary Publish(std::time_t now, tools::Layout layout = tools::Layout::kLinux);

  // The server catalogue unpacked; fails the test when it is no zlib stream
  // or a line does not end in CR LF.
  std::vector<std::string> CatalogueLines() const;
  // path (code page 936 bytes) -> stamp
  std::map<std::string, std::string> Stamps() const;
  // A transfer file unpacked ("" with a test failure when it is not a zlib stream).
  std::string Unpacked(std::string_view serverName) const;

 private:
  testing_support::TempDir temp_;
  std::filesystem::path release_;
  std::filesystem::path docRoot_;
};

}  // namespace tools_testing
