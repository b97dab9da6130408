// A helper program for the OS layer tests: each command does one thing a
// test needs from a second process and reports on its standard streams.
//   acquire [holdMs]            take the instance lock, print "acquired" or
//                               "refused"; when holding, print "holding" to
//                               stderr and sleep
//   acquire-start <words...>    take the lock, then start the command line
//                               made of the words and end at once
//   start <words...>            start the command line made of the words
//   hold <path> r|w <ms>        keep the file open for reading or appending
//   hold-until <path> <stop>    keep the file open for reading until stop
//                               appears (at most a minute)
//   wait <marker> <stop>        create marker, wait for stop to appear (at
//                               most a minute), remove marker
//   touch <path>                create the file
//   sleep <ms>                  print "hello" and, to stderr, "holding"; sleep
//   args                        print each argument after "args" on a line
//   end <code>                  end at once with the code, skipping clean-up
//   successor-start <stop|-> <report> <successor-stop> <first-wait-ms>
//                               take the lock, start this program as its
//                               successor (the "successor" command), print
//                               "started" or why not, then end, or first
//                               wait for stop to appear (at most a minute)
//   successor <report> <lock> <end> <stop> <first-wait-ms>
//                               the successor: take over the lock, wait for
//                               the starter to end (first for the given
//                               time, then up to a minute), each outcome an
//                               empty file in the report folder (took-over-1,
//                               first-wait-0, ...), then "waiting"; ends once
//                               stop appears (at most a minute)
//   take-over <lock> <end>      print whether each handed text is accepted
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "platform/os/files.h"
#include "platform/os/process.h"
#include "platform/os/single_instance.h"
#include "platform/os/unicode.h"

namespace {

std::filesystem::path PathOf(const std::u16string& text) { return std::filesystem::path(text); }

std::u16string JoinFrom(const std::vector<std::u16string>& words, std::size_t first) {
  std::u16string line;
  for (std::size_t i = first; i < words.size(); ++i) {
    if (i > first) line += u" ";
    line += words[i];
  }
  return line;
}

bool WaitForFile(const std::u16string& path) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!os::FileExists(path)) {
    if (std::chrono::steady_clock::now() >= limit) return false;
    os::SleepMilliseconds(10);
  }
  return true;
}

void Say(const char* text) {
  std::fputs(text, stdout);
  std::fputs("\n", stdout);
  std::fflush(stdout);
}

struct CleanUpWitness {
  ~CleanUpWitness() { Say("destructor ran"); }
};

int Run(const std::vector<std::u16string>& words) {
  if (words.empty()) return 2;
  const std::u16string& command = words[0];
  if (command == u"acquire" || command == u"acquire-start") {
    Say(os::AcquireSingleInstance() ? "acquired" : "refused");
    if (command == u"acquire-start") {
      os::StartCommandLine(JoinFrom(words, 1));
    } else if (words.size() > 1) {
      std::fputs("holding\n", stderr);
      std::fflush(stderr);
      os::SleepMilliseconds(std::stoi(os::Utf16ToUtf8(words[1])));
    }
    return 0;
  }
  if (command == u"successor-start" && words.size() == 5) {
    Say(os::AcquireSingleInstance() ? "acquired" : "refused");
    const std::string failure =
        os::StartSuccessor(os::ExecutablePath(), {u"successor", words[2]}, {words[3], words[4]});
    Say(failure.empty() ? "started" : ("not started: " + failure).c_str());
    if (words[1] != u"-") WaitForFile(words[1]);
    return 0;
  }
  if (command == u"successor" && words.size() == 6) {
    // No console streams: each outcome is an empty file in the report
    // folder, so that a reader never sees half of one.
    const auto note = [&](const std::u16string& name) { os::WriteWholeFile(words[1] + u"/" + name, ""); };
    note(os::TakeOverSingleInstance(words[2]) ? u"took-over-1" : u"took-over-0");
    const bool first = os::WaitForStarterToEnd(words[3], std::stoi(os::Utf16ToUtf8(words[5])));
    note(first ? u"first-wait-1" : u"first-wait-0");
    if (!first) note(os::WaitForStarterToEnd(words[3], 60000) ? u"second-wait-1" : u"second-wait-0");
    note(u"waiting");
    WaitForFile(words[4]);
    return 0;
  }
  if (command == u"take-over" && words.size() == 3) {
    Say(os::TakeOverSingleInstance(words[1]) ? "lock accepted" : "lock refused");
    Say(os::WaitForStarterToEnd(words[2], 100) ? "end accepted" : "end refused");
    return 0;
  }
  if (command == u"start") {
    os::StartCommandLine(JoinFrom(words, 1));
    return 0;
  }
  if (command == u"hold" && words.size() == 4) {
    const bool write = words[2] == u"w";
    std::fstream file(PathOf(words[1]), write ? std::ios::out | std::ios::app | std::ios::binary
                                              : std::ios::in | std::ios::binary);
    if (!file) return 3;
    std::fputs("holding\n", stderr);
    std::fflush(stderr);
    os::SleepMilliseconds(std::stoi(os::Utf16ToUtf8(words[3])));
    return 0;
  }
  if (command == u"hold-until" && words.size() == 3) {
    std::ifstream file(PathOf(words[1]), std::ios::binary);
    if (!file) return 3;
    std::fputs("holding\n", stderr);
    std::fflush(stderr);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!os::FileExists(words[2]) && std::chrono::steady_clock::now() < limit) {
      os::SleepMilliseconds(10);
    }
    return 0;
  }
  if (command == u"wait" && words.size() == 3) {
    os::WriteWholeFile(words[1], "ready");
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!os::FileExists(words[2]) && std::chrono::steady_clock::now() < limit) {
      os::SleepMilliseconds(20);
    }
    os::DeleteFileAt(words[1]);
    return 0;
  }
  if (command == u"sleep" && words.size() == 2) {
    Say("hello");
    std::fputs("holding\n", stderr);
    std::fflush(stderr);
    os::SleepMilliseconds(std::stoi(os::Utf16ToUtf8(words[1])));
    return 0;
  }
  if (command == u"touch" && words.size() == 2) {
    os::WriteWholeFile(words[1], "touched");
    return 0;
  }
  if (command == u"args") {
    for (std::size_t i = 1; i < words.size(); ++i) Say(os::Utf16ToUtf8(words[i]).c_str());
    return 0;
  }
  if (command == u"end" && words.size() == 2) {
    static CleanUpWitness witness;
    std::atexit([] { Say("atexit ran"); });
    Say("ending");
    os::EndProcessNow(std::stoi(os::Utf16ToUtf8(words[1])));
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  os::SetProgramArguments(argc, argv);
  try {
    return Run(os::ProgramArguments());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 4;
  }
}
