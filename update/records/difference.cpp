#include "update/records/difference.h"

#include <unordered_map>
#include <vector>

namespace updater {

std::u16string_view CatalogueKey(std::u16string_view line) {
  const std::size_t bar = line.find(u'|');
  if (bar == std::u16string_view::npos) return {};
  return line.substr(0, bar + 1);
}

std::u16string_view RelativePathOf(std::u16string_view line) {
  const std::size_t bar = line.find(u'|');
  if (bar == std::u16string_view::npos) return {};
  return line.substr(0, bar);
}

void Difference(TextList& server, const TextList& local, TextList& current,
                const std::u16string& exePath,
                const std::function<bool(const std::u16string&)>& fileExists) {
  // Lines are read as the list gives them back (at most 4096 characters);
  // views keep the index free of copies.
  auto readBack = [](const std::u16string& line) {
    return std::u16string_view(line).substr(0, TextList::kMaxLineRead);
  };
  std::unordered_map<std::u16string_view, std::u16string_view> greatest;
  greatest.reserve(static_cast<std::size_t>(local.Count()));
  for (const auto& full : local.lines()) {
    const std::u16string_view line = readBack(full);
    auto [it, inserted] = greatest.try_emplace(CatalogueKey(line), line);
    if (!inserted && it->second < line) it->second = line;
  }

  const int count = server.Count();
  std::vector<bool> isCurrent(static_cast<std::size_t>(count), false);
  for (int i = count - 1; i >= 0; --i) {
    const std::u16string_view line = readBack(server.FullLine(i));
    const std::u16string_view key = CatalogueKey(line);
    const auto it = greatest.find(key);
    if (it == greatest.end() || line > it->second) continue;
    // The key without its "|" is the relative path; an empty key names the
    // installation folder itself, which is no file.
    if (!fileExists(exePath + u"\\" + std::u16string(RelativePathOf(key)))) continue;
    current.Append(std::u16string(line));
    isCurrent[static_cast<std::size_t>(i)] = true;
  }

  std::vector<std::u16string>& lines = server.lines();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (isCurrent[i]) continue;
    if (kept != i) lines[kept] = std::move(lines[i]);
    ++kept;
  }
  lines.resize(kept);
}

}  // namespace updater
