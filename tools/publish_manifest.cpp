/*
 * Turns a PublishManifest into its line-based text and back. FormatManifest writes the version 2
 * header, the layout, the highest stamp and sequence, then one "file" line per entry.
 * ParseManifest takes a version 1 or version 2 header as the first line. For each later line it
 * reads the first blank-separated keyword and branches on it. Any field it cannot read raises a
 * runtime_error that names the line number. TakeField is the splitter shared by the keyword and
 * every entry field.
 */
#include "tools/publish_manifest.h"

#include <charconv>
#include <stdexcept>

namespace tools {
namespace {

constexpr std::string_view kHeader = "updater-publish manifest 2";
// Still read: it lacks the transfer file records and the sequence.
constexpr std::string_view kHeaderVersion1 = "updater-publish manifest 1";

// Splits off the text before the next blank.
std::string_view TakeField(std::string_view& rest) {
  const std::size_t blank = rest.find(' ');
  std::string_view field = rest.substr(0, blank);
  // With no blank left, the whole rest is the field and rest becomes empty; "ab cd" yields "ab"
  // and leaves "cd", and two blanks in a row yield an empty field.
  rest.remove_prefix(blank == std::string_view::npos ? rest.size() : blank + 1);
  return field;
}

}  // namespace

std::string FormatManifest(const PublishManifest& manifest) {
  std::string out(kHeader);
  out += "\nlayout ";
  out += manifest.layout == Layout::kLinux ? "linux" : "windows";
  out += "\nhighest-stamp " + FormatStamp(manifest.highestStamp) + "\n";
  out += "highest-sequence " + std::to_string(manifest.highestSequence) + "\n";
  for (const ManifestEntry& entry : manifest.entries) {
    // The path goes last: it may hold blanks.
    const bool known = entry.transferSize && entry.transferSha256.size() == 64;
    out += "file " + entry.stamp + " " + std::to_string(entry.size) + " " + entry.sha256 + " " +
           (known ? std::to_string(*entry.transferSize) + " " + entry.transferSha256 : std::string("- -")) + " " +
           entry.path + "\n";
  }
  return out;
}

PublishManifest ParseManifest(std::string_view text) {
  PublishManifest manifest;
  std::size_t lineNumber = 0;
  bool sawHeader = false;
  bool version1 = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A final "\n" leaves text empty, so no trailing empty line is parsed; a blank line in the
    // middle has an empty keyword and ends in "unknown entry".
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++lineNumber;
    const auto damaged = [&](const char* why) {
      return std::runtime_error("line " + std::to_string(lineNumber) + ": " + why);
    };
    if (!sawHeader) {
      // Only the first line may be the header; version1 then turns off the highest-sequence
      // keyword and the two transfer fields, so a "highest-sequence" line in a version 1 file is
      // an unknown entry.
      version1 = line == kHeaderVersion1;
      if (line != kHeader && !version1) throw damaged("not a manifest of this tool");
      sawHeader = true;
      continue;
    }
    std::string_view rest = line;
    const std::string_view keyword = TakeField(rest);
    if (keyword == "layout") {
      if (rest == "linux") manifest.layout = Layout::kLinux;
      else if (rest == "windows") manifest.layout = Layout::kWindows;
      else throw damaged("unknown layout");
    } else if (keyword == "highest-stamp") {
      const auto value = ParseStamp(rest);
      if (!value) throw damaged("bad stamp");
      manifest.highestStamp = *value;
    } else if (keyword == "highest-sequence" && !version1) {
      const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), manifest.highestSequence);
      // from_chars must consume all of rest: "12x" or an empty value is refused.
      if (ec != std::errc() || ptr != rest.data() + rest.size()) throw damaged("bad sequence");
    } else if (keyword == "file") {
      ManifestEntry entry;
      entry.stamp = std::string(TakeField(rest));
      const std::string_view size = TakeField(rest);
      const auto [ptr, ec] = std::from_chars(size.data(), size.data() + size.size(), entry.size);
      if (ec != std::errc() || ptr != size.data() + size.size()) throw damaged("bad size");
      entry.sha256 = std::string(TakeField(rest));
      if (!version1) {
        const std::string_view transferSize = TakeField(rest);
        const std::string_view transferSha256 = TakeField(rest);
        // Only "- -" means unknown; a lone "-" next to a number fails from_chars, so "20 -" or "-
        // <hash>" is a damaged record.
        if (transferSize != "-" || transferSha256 != "-") {
          std::uint64_t value = 0;
          const auto [end, error] =
              std::from_chars(transferSize.data(), transferSize.data() + transferSize.size(), value);
          if (error != std::errc() || end != transferSize.data() + transferSize.size() ||
              transferSha256.size() != 64) {
            throw damaged("bad transfer file record");
          }
          entry.transferSize = value;
          entry.transferSha256 = std::string(transferSha256);
        }
      }
      // Everything after the hashes is the path, blanks included; an empty path, an empty stamp or
      // a short hash is refused, while the stamp's shape is not checked here.
      if (entry.stamp.empty() || entry.sha256.size() != 64 || rest.empty()) {
        throw damaged("incomplete file entry");
      }
      entry.path = std::string(rest);
      manifest.entries.push_back(std::move(entry));
    } else {
      throw damaged("unknown entry");
    }
  }
  // Empty text carries no line number because no line was read.
  if (!sawHeader) throw std::runtime_error("empty");
  return manifest;
}

}  // namespace tools
