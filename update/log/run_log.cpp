/*
 * Writes the run log through one process-wide state. Open names the file and its ".1" companion;
 * Write forms one line per event under a mutex. It scrubs and flattens the details, appends the
 * line and moves the file aside once it has grown past the limit. Each thread carries its own tag.
 * Lines that fail to form are counted and reported at the end of the next line that is written.
 */
#include "update/log/run_log.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include "platform/os/log_support.h"
#include "platform/os/unicode.h"

namespace updater {
namespace {

struct LogState {
  std::mutex lock;
  std::u16string path;
  std::u16string olderPath;
  // Lines that could not even be formed (out of memory), told on the next line.
  std::atomic<std::uint64_t> lost{0};
};

// A function-local static, so the state exists before its first use from any thread.
LogState& State() {
  static LogState state;
  return state;
}

// Per thread, so each worker's lines carry its own tag without taking the lock.
thread_local std::string threadTag = "main";

// Marks where a URL's authority stops: a path, query or fragment, or the end of a word or of
// quoted text.
bool IsAuthorityEnd(char c) { return c == '/' || c == '\\' || c == '?' || c == '#' || c == ' ' || c == '"'; }

// Line breaks become spaces so that details never start a second log line.
std::string OneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\r', ' ');
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

}  // namespace

void RunLog::Open(std::u16string path) {
  LogState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  state.olderPath = path + u".1";
  state.path = std::move(path);
}

void RunLog::Close() {
  LogState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  state.path.clear();
  state.olderPath.clear();
}

void RunLog::SetThreadTag(std::string_view tag) { threadTag = std::string(tag); }

std::string RunLog::Text(std::u16string_view text) { return os::Utf16ToUtf8(text); }

std::string RunLog::Via(std::string_view route, std::string_view source) {
  std::string text = " via=";
  text += route;
  // The source "none" means there are no proxy settings, so nothing is added in parentheses.
  if (source != "none") {
    text += " (";
    text += source;
    text += ")";
  }
  return text;
}

std::string RunLog::Url(std::u16string_view url) { return Scrub(Text(url)); }

std::string RunLog::Scrub(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t scheme = text.find("://", pos);
    if (scheme == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    const std::size_t authority = scheme + 3;
    out.append(text.substr(pos, authority - pos));
    std::size_t end = authority;
    while (end < text.size() && !IsAuthorityEnd(text[end])) ++end;
    const std::string_view host = text.substr(authority, end - authority);
    const std::size_t at = host.rfind('@');
    out.append(at == std::string_view::npos ? host : host.substr(at + 1));
    pos = end;
  }
  // The lower-cased copy has the same length, so a position found in it cuts `out` at the same
  // place; e.g. "AUTHORIZATION: Bearer x" becomes "AUTHORIZATION [removed]".
  std::string lower = out;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (const std::size_t auth = lower.find("authorization"); auth != std::string::npos) {
    out.resize(auth + 13);
    out += " [removed]";
  }
  return out;
}

void RunLog::Write(std::string_view event, std::string_view details) noexcept {
  LogState& state = State();
  try {
    std::lock_guard<std::mutex> guard(state.lock);
    // A log that is not open, or closed, drops the line without counting it as lost.
    if (state.path.empty()) return;
    std::string line = os::LocalTimestamp();
    line += ' ';
    line += std::to_string(os::CurrentProcessId());
    line += ' ';
    line += threadTag;
    line += ' ';
    line += event;
    if (!details.empty()) {
      line += ' ';
      line += OneLine(Scrub(details));
    }
    if (const auto lost = state.lost.load(); lost != 0) {
      line += " (" + std::to_string(lost) + " earlier lines lost)";
    }
    // CR LF, as the installation's other text files: Notepad of older Windows shows no bare LF.
    line += "\r\n";
    // The size of the file just written, not of whatever the name leads to.
    const std::optional<std::uint64_t> size = os::AppendShared(state.path, line);
    // A failed append leaves the lost count in place for the next line to report.
    if (!size) return;
    state.lost.store(0);
    // Moved aside after the write, so the line that crossed the limit ends up in the older file.
    if (*size > static_cast<std::uint64_t>(kLimitBytes)) os::RenameReplacing(state.path, state.olderPath);
  } catch (const std::exception&) {
    // Only memory can run out here; the line is counted and told later.
    state.lost.fetch_add(1);
  }
}

}  // namespace updater
