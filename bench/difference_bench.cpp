// Times the catalogue difference against the existence tests it needs, and
// the cost of recording installed files in FilesDB as the catalogue grows.
// Usage: difference_bench [lines] [folder]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/os/files.h"
#include "platform/os/unicode.h"
#include "update/records/difference.h"
#include "update/records/installed_records.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults to 100000 catalogue lines and a folder under the system temporary directory.
  const int lines = argc > 1 ? std::stoi(argv[1]) : 100000;
  const std::filesystem::path folder =
      argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::temp_directory_path() / "difference-bench";
  // Starts from an empty folder so that earlier runs leave nothing behind.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder / "sub");
  const std::u16string exePath = os::Utf8ToUtf16(folder.string() + "/");

  updater::TextList server;
  updater::TextList local;
  // Server and local lines are identical and each file exists, so Difference should find every
  // line current.
  for (int i = 0; i < lines; ++i) {
    const std::string name = "sub\\file" + std::to_string(i) + ".dll";
    std::FILE* f = std::fopen((folder / ("sub/file" + std::to_string(i) + ".dll")).c_str(), "wb");
    if (f) std::fclose(f);
    server.Append(os::Utf8ToUtf16(name + "|20261212000000"));
    local.Append(os::Utf8ToUtf16(name + "|20261212000000"));
  }

  // Warm the file system cache once, then time the existence tests alone.
  for (int i = 0; i < lines; ++i) os::FileExists(exePath + u"\\" + server.FullLine(i).substr(0, server.FullLine(i).find(u'|')));
  auto start = Clock::now();
  int found = 0;
  for (int i = 0; i < lines; ++i) {
    // Each test takes the text before the first bar, which is the file's path relative to the
    // folder.
    found += os::FileExists(exePath + u"\\" + server.FullLine(i).substr(0, server.FullLine(i).find(u'|')));
  }
  const double existence = Seconds(start);

  updater::TextList current;
  start = Clock::now();
  updater::Difference(server, local, current, exePath, [](const std::u16string& p) { return os::FileExists(p); });
  const double difference = Seconds(start);
  std::printf("difference: %d server x %d local lines, all current (%d found)\n", lines, lines, found);
  std::printf("  existence tests alone: %.3f s\n  difference:            %.3f s  (ratio %.2f, goal <= 2)\n",
              existence, difference, difference / existence);
  // Difference is expected to move every line into current and leave server empty; anything else
  // fails with exit status 1.
  if (current.Count() != lines || server.Count() != 0) {
    std::printf("  WRONG RESULT: %d current, %d left\n", current.Count(), server.Count());
    return 1;
  }

  // Recording: the first save rewrites, later ones append.
  updater::FormData data;
  data.NewLFileDB = current;
  const int records = 200;
  start = Clock::now();
  // Each round adds one line and saves, so 200 saves run against a catalogue of lines plus up to
  // 200 entries; 0.5 s in all prints as 2.50 ms each.
  for (int i = 0; i < records; ++i) {
    data.NewLFileDB.Append(u"new\\file" + os::Utf8ToUtf16(std::to_string(i)) + u".dll|1");
    updater::SaveLocalCatalogue(data, exePath);
  }
  const double recording = Seconds(start);
  std::printf("recording %d installed files into a %d-line FilesDB: %.3f s (%.2f ms each)\n", records, lines,
              recording, recording * 1000 / records);
  // The folder is removed only on success; a wrong result returns before this.
  std::filesystem::remove_all(folder);
  return 0;
}
