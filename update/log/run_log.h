#pragma once
// The run log, AutoUpdate.log in the installation folder: one UTF-8 line per
// event, "<local time> <process id> <thread tag> <event> <details>" and CR LF, appended
// by every run and moved aside to AutoUpdate.log.1 once it passes 1 MiB.
//
// Writing never changes the run: when the folder cannot be written there is
// no log and nothing else; the same when the name is taken by anything but
// a regular file (a link is never written through, a FIFO never waited
// for). Any thread may write; each line reaches the file whole. A URL's
// user-info and any Authorization value are removed from every line before
// it is written.
#include <cstdint>
#include <string>
#include <string_view>

namespace updater {

class RunLog {
 public:
  // The size past which the log is moved aside.
  static constexpr std::int64_t kLimitBytes = 1024 * 1024;

  // Where the lines go from now on; until the first call nothing is written.
  static void Open(std::u16string path);
  // Stops writing (tests).
  static void Close();

  // Any thread. Never throws; a line that cannot be written is lost.
  static void Write(std::string_view event, std::string_view details = {}) noexcept;

  // The calling thread's tag: "main" unless set ("w1" for the first worker).
  static void SetThreadTag(std::string_view tag);

  // Details in the log's encoding.
  static std::string Text(std::u16string_view text);
  // A URL without the user-info of its authority.
  static std::string Url(std::u16string_view url);
  // " via=<route>", and where the route came from unless there are no proxy
  // settings: the end of every request's line.
  static std::string Via(std::string_view route, std::string_view source);
  // The same rule on UTF-8 text: every "scheme://user@host" in it loses "user@",
  // and whatever follows "Authorization" on the line is dropped.
  static std::string Scrub(std::string_view text);
};

}  // namespace updater
