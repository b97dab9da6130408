/*
 * Writes and reads the stage list, one text line per staged file after a fixed header.
 * FormatStagedLine produces the line that ParseStageList reads back, and whatever remains after
 * the three leading fields becomes the catalogue line. StageList rewrites the whole file from the
 * kept entries, then holds an appender so Add can extend it and Sync can make it durable.
 */
#include "update/whole/stage_list.h"

#include "platform/os/unicode.h"
#include "update/records/line_fields.h"

namespace updater {
std::string FormatStagedLine(const StagedFile& file) {
  return file.transferSha256 + " " + std::to_string(file.unpackedSize) + " " + os::Utf16ToUtf8(file.stagedName) +
         " " + os::Utf16ToUtf8(file.catalogueLine) + "\n";
}

std::vector<StagedFile> ParseStageList(std::string_view text, std::size_t& unreadable) {
  std::vector<StagedFile> files;
  unreadable = 0;
  // An empty text yields nothing. Any other text without the header counts as one unreadable line.
  if (!text.starts_with(kStageListHeader)) {
    if (!text.empty()) ++unreadable;
    return files;
  }
  text.remove_prefix(kStageListHeader.size());
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // Without its LF the line was cut off as it was written.
    if (end == std::string_view::npos) {
      ++unreadable;
      break;
    }
    std::string_view rest = text.substr(0, end);
    text.remove_prefix(end + 1);
    StagedFile file;
    const std::string_view sha = TakeField(rest);
    const std::string_view size = TakeField(rest);
    const std::string_view name = TakeField(rest);
    const std::optional<std::uint64_t> value = ParseDecimal(size);
    const std::u16string stagedName = os::Utf8ToUtf16(name);
    // A line is skipped and counted as unreadable if any of these holds: the hash is not SHA-256
    // hex, the size is not decimal, no catalogue text remains, or the name is not a sibling
    // temporary name.
    if (!IsSha256Hex(sha) || !value || rest.empty() || !os::IsSiblingTemporaryName(stagedName)) {
      ++unreadable;
      continue;
    }
    file.transferSha256 = std::string(sha);
    file.unpackedSize = *value;
    file.stagedName = stagedName;
    file.catalogueLine = os::Utf8ToUtf16(rest);
    files.push_back(std::move(file));
  }
  return files;
}

StageList::StageList(std::u16string path, const std::vector<StagedFile>& kept) : path_(std::move(path)) {
  std::string text(kStageListHeader);
  for (const StagedFile& file : kept) text += FormatStagedLine(file);
  os::WriteFileAtomically(path_, text);
  // The appender opens only after the atomic write, so it extends a complete list.
  appender_ = os::OpenAppender(path_);
}

bool StageList::Add(const StagedFile& file, std::string& reason) {
  try {
    // Once the appender is gone, every later Add fails with a reason.
    if (!appender_) throw os::Error("the list could not be opened for appending");
    const std::string line = FormatStagedLine(file);
    appender_->Write(line.data(), line.size());
    return true;
  } catch (const std::exception& e) {
    // A half-written line would make the ones after it unreadable: stop here.
    appender_.reset();
    reason = e.what();
    return false;
  }
}

bool StageList::Sync(std::string& reason) {
  try {
    // With no appender there is nothing to flush, so Sync reports success.
    if (appender_) appender_->Sync();
    return true;
  } catch (const std::exception& e) {
    reason = e.what();
    return false;
  }
}

}  // namespace updater
