/*
 * Checks, from an strace log of an updater run, that each step which could leave lasting state
 * after a power cut starts only once what it depends on has been synced to disk. ParseStraceLog
 * turns the log into calls, joining each thread's unfinished and resumed halves and putting them
 * in the order their results took effect. Checker then replays every successful call through
 * Follow, which keeps per-task descriptor tables and working folders, maps paths to file objects,
 * and logs data writes and name changes as Changes and sync calls as Syncs. Calls governed by the
 * ordering rules add a Check listing the Changes that must already be durable. Evaluate runs once
 * after replay and reports each listed Change whose first covering sync had not ended before the
 * checked call began.
 */
#include "tests/support/durability_checker.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <optional>

#include "platform/os/codepage.h"
#include "platform/os/unicode.h"

namespace testing_support {

// The syscall list meant for strace's -e trace= option, naming the calls Follow handles; a leading
// "?" lets strace pass over a name the running kernel does not have instead of failing.
const char* const kDurabilityTraceCalls =
    "open,openat,?openat2,creat,close,?close_range,dup,dup2,dup3,fcntl,"
    "write,pwrite64,writev,pwritev,?pwritev2,ftruncate,truncate,"
    "rename,renameat,?renameat2,link,linkat,mkdir,mkdirat,unlink,unlinkat,rmdir,"
    "fsync,fdatasync,syncfs,sync,chdir,fchdir,clone,?clone3,fork,vfork,execve,execveat";

namespace {

using Line = std::size_t;  // line number in the trace, from 1
// Sentinel above any real line: a change that no sync covers stays durable "at" kNever, so it can
// never come before a check.
constexpr Line kNever = std::numeric_limits<Line>::max();
// The value Linux gives AT_FDCWD; IntArg maps the printed name to it so Resolve can tell "relative
// to the working folder" from a real descriptor.
constexpr long long kAtFdcwd = -100;

// ---------------------------------------------------------------------------
// Reading strace's output.

struct Call {
  // Read from a "[pid N]" prefix or a bare leading number; 0 when the line has neither, so all
  // unprefixed calls share one task.
  int tid = 0;
  std::string name;
  std::vector<std::string> args;  // top-level arguments as printed
  // Stays -1 when the call never returned ("= ?").
  long long result = -1;
  // Run replays only ok calls, so failed calls leave the tracked file system untouched.
  bool ok = false;  // finished with a result that is no error
  // For a call split over two lines, entry is the line of its "<unfinished ...>" half; otherwise
  // entry and exit are the same line.
  Line entry = 0;   // where it started and where it ended
  Line exit = 0;
  // The call rebuilt as one line, used only in report messages.
  std::string text;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Strips spaces and tabs from both ends and a trailing \r, so logs with CRLF line ends parse the
// same.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// Splits "name(a, b, c) = result" into its parts; false when it is not a call.
bool ParseCall(std::string_view text, Call& call) {
  // Needs a non-empty name before "(", so lines that start with "(" or hold no call are rejected.
  const std::size_t open = text.find('(');
  if (open == std::string_view::npos || open == 0) return false;
  call.name = std::string(text.substr(0, open));
  // Rejects any line whose text before "(" is not a lowercase syscall-style name, such as strace's
  // notes and resumed fragments.
  for (char c : call.name) {
    if (!(IsDigit(c) || (c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  // Walks to the ")" that closes the argument list, splitting only on top-level commas: commas
  // inside quotes or nested (), [] or {} stay in one argument. Example: writev(3,
  // [{iov_base="a,b", iov_len=3}], 1) gives the three arguments "3", "[{iov_base=\"a,b\",
  // iov_len=3}]" and "1".
  int depth = 0;
  bool inString = false;
  std::size_t start = open + 1;
  std::size_t i = open + 1;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // Skips the escaped character so an escaped quote does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      // A closing bracket at depth 0 is the end of the argument list.
      if (depth == 0) break;
      --depth;
    } else if (c == ',' && depth == 0) {
      call.args.emplace_back(Trim(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  // No closing bracket at all: the line was cut off, so it is not read as a call.
  if (i >= text.size()) return false;
  const std::string_view last = Trim(text.substr(start, i - start));
  // A last empty piece is kept only after earlier arguments, so "sync()" has no arguments while
  // "f(a, )" has two.
  if (!last.empty() || !call.args.empty()) call.args.emplace_back(last);
  std::string_view rest = Trim(text.substr(i + 1));
  // A call line must go on with "= result"; anything else is not a finished call.
  if (rest.empty() || rest.front() != '=') return false;
  // Without strace's padding before the result.
  call.text = std::string(text.substr(0, i + 1)) + " " + std::string(rest);
  // Drops the "=" and the blanks after it.
  rest = Trim(rest.substr(1));
  if (rest.empty() || rest.front() == '?') return true;  // never returned
  // Only the first word is the number; strace may follow it with an errno name and text, as in "-1
  // ENOENT (No such file or directory)".
  const std::string number(rest.substr(0, rest.find(' ')));
  char* end = nullptr;
  // Base 0 also reads the hexadecimal results strace prints for some calls.
  call.result = std::strtoll(number.c_str(), &end, 0);
  // ok needs a parsed number that is not negative, so "-1 ENOENT" leaves ok false.
  call.ok = end != number.c_str() && call.result >= 0;
  return true;
}

// Line numbers count every line of the log, skipped ones too, so messages point at the log as it
// is.
std::vector<Call> ParseStraceLog(std::string_view log) {
  // The first half of a call that strace printed as unfinished, waiting for its resumed half.
  struct Started {
    std::string text;
    Line entry;
  };
  // Keyed by thread: a thread is in at most one syscall at a time, so one pending half per thread
  // is enough.
  std::map<int, Started> unfinished;
  std::vector<Call> calls;
  Line number = 0;
  std::size_t position = 0;
  while (position < log.size()) {
    std::size_t end = log.find('\n', position);
    if (end == std::string_view::npos) end = log.size();
    std::string_view line = Trim(log.substr(position, end - position));
    position = end + 1;
    ++number;

    int tid = 0;
    // With several traced tasks strace prefixes "[pid N]"; a bare leading number is read as the
    // thread id as well.
    if (line.substr(0, 5) == "[pid ") {
      line.remove_prefix(5);
      line = Trim(line);
    }
    if (!line.empty() && IsDigit(line.front())) {
      std::size_t digits = 0;
      while (digits < line.size() && IsDigit(line[digits])) ++digits;
      tid = std::atoi(std::string(line.substr(0, digits)).c_str());
      line.remove_prefix(digits);
      if (!line.empty() && line.front() == ']') line.remove_prefix(1);
      line = Trim(line);
    }
    // Lines starting "---" (signals) and "+++" (exits) carry no call.
    if (line.empty() || line.substr(0, 3) == "---" || line.substr(0, 3) == "+++") continue;

    std::string whole;
    Line entry = number;
    constexpr std::string_view kUnfinished = "<unfinished ...>";
    // A resumed half such as "<... openat resumed>, O_RDONLY) = 3": its text after " resumed>" is
    // appended to the stored first half, and the call keeps the first half's line as its entry.
    if (line.substr(0, 5) == "<... ") {
      const std::size_t resumed = line.find(" resumed>");
      auto started = unfinished.find(tid);
      // A resumed half with no stored start, as when the trace began mid-call, is dropped.
      if (resumed == std::string_view::npos || started == unfinished.end()) continue;
      // 9 is the length of " resumed>".
      whole = started->second.text + std::string(line.substr(resumed + 9));
      entry = started->second.entry;
      unfinished.erase(started);
    } else if (line.size() >= kUnfinished.size() &&
               line.substr(line.size() - kUnfinished.size()) == kUnfinished) {
      // Stores the text before the marker and its line; the call is only built when its resumed
      // half arrives.
      unfinished[tid] = {std::string(Trim(line.substr(0, line.size() - kUnfinished.size()))), number};
      continue;
    } else {
      whole = std::string(line);
    }
    Call call;
    // Lines that do not read as a call are skipped.
    if (!ParseCall(whole, call)) continue;
    call.tid = tid;
    call.entry = entry;
    call.exit = number;
    calls.push_back(std::move(call));
  }
  // A close frees its descriptor before strace prints its end, so another
  // thread's open may return that number and be printed first: a close
  // counts from where it started, or the open would be forgotten.
  std::stable_sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) {
    const Line at = a.name == "close" ? a.entry : a.exit;
    const Line bt = b.name == "close" ? b.entry : b.exit;
    return at < bt;
  });
  return calls;
}

// A string argument as strace prints it ("...", C escapes, \xNN with -x).
std::optional<std::string> StringArg(std::string_view arg, bool* truncated = nullptr) {
  // Returns nothing for an argument that is not a quoted string, such as NULL or a pointer.
  arg = Trim(arg);
  if (arg.empty() || arg.front() != '"') return std::nullopt;
  std::string bytes;
  std::size_t i = 1;
  // Escapes consume the character after the backslash, so only an unescaped quote ends the loop.
  for (; i < arg.size() && arg[i] != '"'; ++i) {
    char c = arg[i];
    // A backslash that is the last character is kept as it stands.
    if (c != '\\' || i + 1 >= arg.size()) {
      bytes += c;
      continue;
    }
    // Steps onto the character after the backslash.
    c = arg[++i];
    switch (c) {
      case 'n': bytes += '\n'; break;
      case 'r': bytes += '\r'; break;
      case 't': bytes += '\t'; break;
      case 'v': bytes += '\v'; break;
      case 'f': bytes += '\f'; break;
      case 'x': {
        // Reads exactly the two hex digits strace prints after \x.
        const std::string hex(arg.substr(i + 1, 2));
        bytes += static_cast<char>(std::strtol(hex.c_str(), nullptr, 16));
        i += 2;
        break;
      }
      default:
        // Octal escapes of up to three digits, as "\0" for a NUL byte or "\12" for a newline.
        if (c >= '0' && c <= '7') {
          int value = 0;
          int digits = 0;
          while (digits < 3 && i < arg.size() && arg[i] >= '0' && arg[i] <= '7') {
            value = value * 8 + (arg[i] - '0');
            ++i;
            ++digits;
          }
          // Steps back one, because the loop stopped on the first character after the digits and
          // the for loop's ++i would otherwise skip it.
          --i;
          bytes += static_cast<char>(value);
        } else {
          bytes += c;  // \\ and \"
        }
    }
  }
  // strace prints "..." right after the closing quote when -s cut the string short; the caller
  // learns that the bytes are incomplete.
  if (truncated != nullptr) *truncated = arg.substr(std::min(arg.size(), i + 1)).substr(0, 3) == "...";
  return bytes;
}

long long IntArg(std::string_view arg) {
  arg = Trim(arg);
  // Maps the printed name to the same number a directory-descriptor argument is compared with.
  if (arg == "AT_FDCWD") return kAtFdcwd;
  // The all-ones "to" bound of close_range becomes the largest value, so every descriptor falls
  // inside the range.
  if (arg == "~0U" || arg == "4294967295") return std::numeric_limits<long long>::max();
  const std::string text(arg);
  // Base 0 reads decimal and hexadecimal numbers; text strtoll cannot read gives 0.
  return std::strtoll(text.c_str(), nullptr, 0);
}

// True when the "|"-joined flags hold `flag` as one of them.
bool HasFlag(std::string_view flags, std::string_view flag) {
  // Tokens end at "|", ",", "}" or a blank, and must match the flag exactly, so O_SYNC does not
  // match O_DSYNC.
  std::size_t start = 0;
  // The "<=" lets the last token, which runs to the end, be checked; start passes the end only
  // after it.
  while (start <= flags.size()) {
    std::size_t end = flags.find_first_of("|,} ", start);
    if (end == std::string_view::npos) end = flags.size();
    std::string_view token = flags.substr(start, end - start);
    // "flags=CLONE_VM", "clone3({flags=CLONE_VM": the flag follows the last "=", "(" or "{".
    const std::size_t lead = token.find_last_of("({=");
    if (lead != std::string_view::npos) token.remove_prefix(lead + 1);
    if (token == flag) return true;
    start = end + 1;
  }
  return false;
}

// All string literals in an argument, joined (the buffers of writev).
std::string JoinedStrings(std::string_view arg, bool* truncated) {
  std::string bytes;
  *truncated = false;
  for (std::size_t i = 0; i < arg.size(); ++i) {
    if (arg[i] != '"') continue;
    // j finds the unescaped closing quote of this literal.
    std::size_t j = i + 1;
    while (j < arg.size() && arg[j] != '"') j += arg[j] == '\\' ? 2 : 1;
    bool cut = false;
    // Passes the literal plus up to three characters after it, so StringArg can see a "..." that
    // marks a cut buffer.
    bytes += StringArg(arg.substr(i, j + 1 - i + 3), &cut).value_or("");
    *truncated = *truncated || cut;
    i = j;
  }
  return bytes;
}

std::string Normalize(std::string_view path) {
  // Resolves "." and ".." by text alone, without following symbolic links, and collapses repeated
  // slashes.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    // A ".." above the root stays at the root.
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string result;
  for (const auto part : parts) {
    result += '/';
    result += part;
  }
  // The result always starts with "/", even for relative input, which is why callers join a base
  // folder first. Example: "/opt//app/./bin/../lib" gives "/opt/app/lib".
  return result.empty() ? "/" : result;
}

std::string Parent(const std::string& path) {
  // Example: "/a/b" gives "/a"; "/a" and a name with no slash give "/".
  const std::size_t slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string Shown(const std::string& text) {
  // Keeps messages short: text longer than 160 characters becomes its first 150 and " ...".
  return text.size() <= 160 ? text : text.substr(0, 150) + " ...";
}

// ---------------------------------------------------------------------------
// Following the file system through the calls.

struct Object {
  // Set for folders made by mkdir, or for names first seen in folder roles or with O_DIRECTORY.
  bool directory = false;
  std::string path;  // its name now; empty once removed
  // The bytes as replayed from the traced writes, needed to read the catalogue and the journal.
  std::string content;
  // False once any write's shown bytes were cut off; O_TRUNC makes the content known again.
  bool contentComplete = true;
  // Indexes into changes_ of each write and truncation of this object; a check on its content
  // lists all of them.
  std::vector<std::size_t> dataChanges;
};

// Something that is durable only after a sync: data written to a file, or a
// name created or removed in a folder.
struct Change {
  int object;  // the file, or the folder holding the name
  // The line where the change's call ended; only a sync starting after it covers the change.
  Line done;
  const Call* call;
  std::string what;
  Line durableAt = kNever;  // set at once for O_SYNC writes
};

// A sync makes durable every change of its object done before its start line, from its end line
// on.
struct Sync {
  int object;  // -1: every object
  Line start;
  Line end;
  const Call* call;
};

// closeOnExec decides what execve drops; syncWrites marks descriptors opened with O_SYNC or
// O_DSYNC.
struct Descriptor {
  int object;
  bool closeOnExec;
  bool syncWrites;
};
using DescriptorTable = std::map<long long, Descriptor>;

// Shared pointers let tasks created with CLONE_FILES or CLONE_FS use the very same table or
// working folder; other children get copies.
struct Task {
  std::shared_ptr<DescriptorTable> files;
  std::shared_ptr<std::string> cwd;
};

// One change that must be durable before a check's call starts, with the words that name it in a
// message.
struct Obligation {
  std::size_t change;
  std::string what;
};

// A call that may make something reach the disk, and what must be durable
// before it starts.
struct Check {
  // Its entry line is the moment the obligations are measured against.
  const Call* call;
  std::string subject;
  std::vector<Obligation> obligations;
};

// Replays the calls through the file system model and gathers checks; Run is meant to be called
// once, as it moves the report out.
class Checker {
 public:
  // Builds the catalogue and journal paths under the install folder; the pass over all calls gives
  // TaskOf each child's parent, even when the child's first calls sort before the line where its
  // parent's clone returned.
  Checker(const std::vector<Call>& calls, const DurabilityRules& rules) : calls_(calls), rules_(rules) {
    install_ = Normalize(rules.installFolder);
    catalogue_ = Normalize(install_ + "/" + rules.catalogueName);
    journalPath_ = Normalize(install_ + "/" + rules.journalName);
    for (const Call& call : calls) {
      const bool spawn = call.name == "clone" || call.name == "clone3" || call.name == "fork" ||
                         call.name == "vfork";
      // The result is the child's id; 0 is the child's own return and a negative one is a failure.
      if (!spawn || !call.ok || call.result <= 0) continue;
      // fork and vfork print none of these flags, so their children get copies of the table and
      // working folder.
      spawned_[static_cast<int>(call.result)] = {call.tid, HasFlag(call.text, "CLONE_FILES"),
                                                 HasFlag(call.text, "CLONE_FS")};
    }
  }

  DurabilityReport Run() {
    report_.calls = calls_.size();
    for (const Call& call : calls_) {
      // Checks are gathered while replaying, but Evaluate waits until every sync is known.
      if (call.ok) Follow(call);
    }
    Evaluate();
    return std::move(report_);
  }

 private:
  struct Spawn {
    int parent;
    bool shareFiles;
    bool shareFs;
  };

  Task& TaskOf(int tid) {
    // A task is built on first use and kept, so later copies and shares see its changes.
    auto found = tasks_.find(tid);
    if (found != tasks_.end()) return found->second;
    Task task;
    auto spawn = spawned_.find(tid);
    // A child inherits from its parent, building the parent first; the parent != tid test keeps a
    // task from being its own parent.
    if (spawn != spawned_.end() && spawn->second.parent != tid) {
      const Spawn how = spawn->second;
      Task& parent = TaskOf(how.parent);
      // A copied table is taken from the parent's state at this moment.
      task.files = how.shareFiles ? parent.files : std::make_shared<DescriptorTable>(*parent.files);
      task.cwd = how.shareFs ? parent.cwd : std::make_shared<std::string>(*parent.cwd);
    } else {
      // A task with no known parent starts with no descriptors and the rules' working folder, so
      // descriptors from before the trace are unknown to it.
      task.files = std::make_shared<DescriptorTable>();
      task.cwd = std::make_shared<std::string>(Normalize(rules_.workingDirectory));
    }
    return tasks_.emplace(tid, std::move(task)).first->second;
  }

  void CannotFollow(const Call& call, const std::string& why) {
    // Recorded as a violation, so a trace the checker cannot follow fails the test instead of
    // passing unchecked.
    report_.violations.push_back("line " + std::to_string(call.entry) + " `" + Shown(call.text) +
                                 "`: cannot follow it (" + why + ")");
  }

  const Descriptor* Find(const Call& call, std::string_view arg) {
    // Null for a descriptor not opened during the trace or already closed.
    const auto& files = *TaskOf(call.tid).files;
    auto found = files.find(IntArg(arg));
    return found == files.end() ? nullptr : &found->second;
  }

  // The path that (dirfd, path) names, or nothing when the folder descriptor
  // is unknown.
  std::optional<std::string> Resolve(const Call& call, std::string_view dirArg, std::string_view pathArg) {
    const auto path = StringArg(pathArg);
    if (!path) return std::nullopt;
    // An absolute path ignores the folder argument.
    if (!path->empty() && path->front() == '/') return Normalize(*path);
    std::string base;
    // An empty folder argument, as passed for open and creat, means the working folder.
    const long long dirfd = dirArg.empty() ? kAtFdcwd : IntArg(dirArg);
    if (dirfd == kAtFdcwd) {
      base = *TaskOf(call.tid).cwd;
    } else {
      const Descriptor* folder = Find(call, dirArg);
      // An unknown folder descriptor, or one whose folder was removed, gives nothing.
      if (folder == nullptr || objects_[folder->object].path.empty()) return std::nullopt;
      base = objects_[folder->object].path;
    }
    return Normalize(base + "/" + *path);
  }

  int NewObject(bool directory, const std::string& path) {
    // Objects are never erased, so an index stays valid for the whole run.
    objects_.push_back({directory, path, {}, true, {}});
    return static_cast<int>(objects_.size() - 1);
  }

  // The object a path names now; a name this run has not touched stands for
  // a file or folder that was there before.
  int ObjectAt(const std::string& path, bool directory) {
    // A name the run has not touched stands for a file or folder that existed before the trace.
    auto found = names_.find(path);
    if (found != names_.end()) return found->second;
    const int object = NewObject(directory, path);
    names_[path] = object;
    return object;
  }

  std::size_t AddChange(int object, const Call& call, std::string what) {
    // done is the call's exit line, so only a sync that starts after the call returned covers the
    // change.
    changes_.push_back({object, call.exit, &call, std::move(what)});
    return changes_.size() - 1;
  }

  std::size_t NameChange(const std::string& path, const Call& call, const std::string& what) {
    // A name change is charged to its parent folder's object, so only a sync of that folder or of
    // everything makes it durable: creating /opt/app/new.tmp adds a change on /opt/app.
    const std::string folder = Parent(path);
    return AddChange(ObjectAt(folder, true), call, what + " " + path + " (durable once " + folder + " is synced)");
  }

  void DataChange(int object, const Call& call, bool syncWrites) {
    // Every write and truncation becomes a change on the file's object, whatever the file.
    const std::size_t change =
        AddChange(object, call, "a write to " + objects_[object].path + " (durable once it is synced)");
    // An O_SYNC or O_DSYNC write is durable as soon as it returns, so any check that starts later
    // is met.
    if (syncWrites) changes_[change].durableAt = call.exit;
    objects_[object].dataChanges.push_back(change);
  }

  void Unbind(const std::string& path) {
    // The object lives on, since descriptors may still point at it, but with an empty path it can
    // no longer serve as a folder for Resolve.
    auto found = names_.find(path);
    if (found != names_.end()) {
      // The name's binding and mkdir record go too, so later records no longer depend on them.
      objects_[found->second].path.clear();
      names_.erase(found);
    }
    bindings_.erase(path);
    createdFolders_.erase(path);
  }

  // Moves every name at or below `from` to `to`.
  void MoveNames(const std::string& from, const std::string& to) {
    // Collects the moved names first, so the loop can erase entries while iterating. Example:
    // moving /a/x to /b turns /a/x/f into /b/f.
    std::map<std::string, int> moved;
    for (auto it = names_.begin(); it != names_.end();) {
      // Matches the name itself or names under "from/", so /a/xy is not taken for part of /a/x.
      if (it->first == from || it->first.rfind(from + "/", 0) == 0) {
        const std::string name = to + it->first.substr(from.size());
        objects_[it->second].path = name;
        moved[name] = it->second;
        bindings_.erase(it->first);
        createdFolders_.erase(it->first);
        it = names_.erase(it);
      } else {
        ++it;
      }
    }
    // The second pass drops whatever was at each target before binding it, as a rename replaces
    // the target.
    for (const auto& [name, object] : moved) {
      Unbind(name);
      names_[name] = object;
      objects_[object].path = name;
    }
  }

  bool Ignored(const std::string& path) const {
    // Compares only the last path component with the rules' prefixes.
    const std::string name = path.substr(path.find_last_of('/') + 1);
    for (const auto& prefix : rules_.ignoredPrefixes) {
      if (name.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  // Only paths strictly below the install folder count; the folder itself does not.
  bool Inside(const std::string& path) const { return path.rfind(install_ + "/", 0) == 0; }

  // One of the updater's programs, at the top of the installation folder.
  bool IsProgram(const std::string& path) const {
    // Only names directly in the install folder that are in the rules' program list.
    return Parent(path) == install_ && rules_.programNames.count(path.substr(install_.size() + 1)) != 0;
  }

  void Open(const Call& call, std::string_view dirArg, std::string_view pathArg, std::string_view flags) {
    // Folder descriptor and path are resolved first, so an open through an unknown folder is
    // reported and tracks nothing.
    const auto path = Resolve(call, dirArg, pathArg);
    if (!path) return CannotFollow(call, "unknown folder descriptor");
    int object;
    // O_TMPFILE makes a file with no name, so it adds no name change.
    if (HasFlag(flags, "O_TMPFILE")) {
      object = NewObject(false, "");
    } else if (HasFlag(flags, "O_CREAT") && (names_.count(*path) == 0 || HasFlag(flags, "O_EXCL"))) {
      // A name the run has not seen may have been there; counting it as
      // created only adds an obligation.
      Unbind(*path);
      // The created file is a new object with its creation as its binding, so records and renames
      // of it wait for its folder's sync.
      object = NewObject(false, *path);
      names_[*path] = object;
      bindings_[*path] = NameChange(*path, call, "the creation of");
    } else {
      // Without creation the name keeps the object it already had, or stands for one from before
      // the run.
      object = ObjectAt(*path, HasFlag(flags, "O_DIRECTORY"));
    }
    // Read before the O_TRUNC step so even the truncation counts as durable at once on such
    // descriptors.
    const bool syncWrites = HasFlag(flags, "O_SYNC") || HasFlag(flags, "O_DSYNC");
    // O_TRUNC on a file clears its content and counts as a data change, even when the file was
    // empty.
    if (HasFlag(flags, "O_TRUNC") && !objects_[object].directory) {
      objects_[object].content.clear();
      objects_[object].contentComplete = true;
      DataChange(object, call, syncWrites);
    }
    (*TaskOf(call.tid).files)[call.result] = {object, HasFlag(flags, "O_CLOEXEC"), syncWrites};
  }

  void Write(const Call& call, const std::string& bytes, bool truncated, std::optional<long long> offset) {
    // The first argument is the descriptor the bytes went to.
    const Descriptor* descriptor = Find(call, call.args[0]);
    if (descriptor == nullptr) return;  // standard error, a socket, a pipe
    Object& object = objects_[descriptor->object];
    // The result is how many bytes were written, so a short write keeps only that many.
    const std::string written = bytes.substr(0, static_cast<std::size_t>(call.result));
    const std::size_t before = object.content.size();
    // A positioned write replaces bytes at its offset, padding with NUL bytes past the end:
    // writing "ab" at offset 10 into 4 bytes of content makes 12.
    if (offset) {
      const auto at = static_cast<std::size_t>(*offset);
      if (object.content.size() < at + written.size()) object.content.resize(at + written.size());
      object.content.replace(at, written.size(), written);
    } else {
      // write and writev are taken as appends to the content so far.
      object.content += written;
    }
    // Once cut off, the content stays incomplete until an O_TRUNC.
    object.contentComplete = object.contentComplete && !truncated;
    DataChange(descriptor->object, call, descriptor->syncWrites);
    // A write to the catalogue in place both checks the journal's commit and checks each new
    // record.
    auto catalogue = names_.find(catalogue_);
    if (catalogue != names_.end() && catalogue->second == descriptor->object) {
      if (truncated) CannotFollow(call, "the catalogue's data is cut off: record more with -s");
      AfterCommit(call);
      // Passing the earlier size limits the records checked to lines this write finished.
      Records(call, object.content, before);
    }
    // Fires on the write that first makes the journal end in "committed\n", not on later writes
    // that leave it ending that way.
    if (journal_ && journal_->object == descriptor->object && EndsWithCommit(object.content) &&
        !EndsWithCommit(object.content.substr(0, before))) {
      // Rule 5: "committed" says every file is in place; it must not reach
      // the disk before the moves do.
      Check check{&call, "the journal's \"committed\"", journal_->moves};
      // Counts commits found, whatever obligations they carry.
      ++report_.commitsChecked;
      checks_.push_back(std::move(check));
    }
  }

  // Every line of the catalogue's content that ends at or after `from`.
  void Records(const Call& call, const std::string& content, std::size_t from) {
    // Records end in CRLF; a line without its CRLF yet is not checked.
    std::size_t start = 0;
    while (true) {
      const std::size_t end = content.find("\r\n", start);
      if (end == std::string::npos) break;
      // Example: with content "a|x\r\nb|y\r\n" and from 5, the first line ends at 3, and 3 + 2 is
      // not above 5, so it is skipped; the second ends at 8 and is checked.
      if (end + 2 > from) Record(call, content.substr(start, end - start));
      start = end + 2;
    }
  }

  void Record(const Call& call, const std::string& line) {
    // A line without "|" is not a record and is passed over.
    const std::size_t bar = line.find('|');
    if (bar == std::string::npos) return;
    // The part before "|" is read with the rules' converter, or as code page 936 by default.
    const auto& pathOf = rules_.pathOfRecord ? rules_.pathOfRecord : PathOfCode936Record;
    // The record's path is taken relative to the install folder.
    const std::string file = Normalize(install_ + "/" + pathOf(std::string_view(line).substr(0, bar)));
    Check check{&call, "the record \"" + line + "\"", {}};
    // The binding is the latest change that put an object at the file's path.
    auto binding = bindings_.find(file);
    if (IsProgram(file)) {
      // Rule 8: a program is recorded only once a swap put it in place.
      auto swap = swaps_.find(file);
      // A swap only counts while it is still the name's latest binding; a later rename or link
      // onto the program path replaces the binding, and the swap no longer backs the record.
      if (binding == bindings_.end() || swap == swaps_.end() || swap->second != binding->second) {
        if (rules_.linesBefore.count(line) != 0) return;  // carried over from before the run
        report_.violations.push_back("line " + std::to_string(call.entry) + " `" + Shown(call.text) + "`: " +
                                     check.subject + " is recorded while no swap of this run put a new program at " +
                                     file);
        return;
      }
      // The record must wait for the swap's rename onto the program name.
      check.obligations.push_back({swap->second, "the swap onto its name"});
      ++report_.programRecordsChecked;
    } else if (binding != bindings_.end()) {
      // Other files wait for the creation or rename that gave them their name.
      check.obligations.push_back({binding->second, "the name of its file"});
    }
    // Plus every data change of whatever object the path names now.
    auto named = names_.find(file);
    if (named != names_.end()) {
      for (std::size_t change : objects_[named->second].dataChanges) {
        check.obligations.push_back({change, "the content of its file"});
      }
    }
    // Nothing in this run backs the record, so it is allowed only if the catalogue held it before.
    if (check.obligations.empty()) {
      if (rules_.linesBefore.count(line) != 0) return;  // carried over from before the run
      report_.violations.push_back("line " + std::to_string(call.entry) + " `" + Shown(call.text) + "`: " +
                                   check.subject + " names " + file + ", which this run did not write");
      return;
    }
    // Climbs from the file's folder up to, not including, the install folder; each folder this run
    // created on the way must be durable, or a power cut could lose the path.
    for (std::string folder = Parent(file); Inside(folder); folder = Parent(folder)) {
      auto created = createdFolders_.find(folder);
      if (created == createdFolders_.end()) continue;
      check.obligations.push_back({created->second, "the new folder " + folder + " on its path"});
      ++report_.newFolderObligations;
    }
    // The report lists every record that got a check.
    report_.checkedRecords.insert(line);
    checks_.push_back(std::move(check));
  }

  void Rename(const Call& call, const std::string& from, const std::string& to, bool exchange) {
    // The object under the source name; a name the run has not seen stands for a file from before
    // the trace.
    const int object = ObjectAt(from, false);
    // The old name's removal is charged to the source folder, and a journal move lists it as its
    // source.
    const std::size_t removal = NameChange(from, call, "the removal of");
    // RENAME_EXCHANGE swaps two names, so the source name gets the target's object and a binding
    // of its own.
    if (exchange) {
      const int other = ObjectAt(to, objects_[object].directory);
      names_[from] = other;
      objects_[other].path = from;
      bindings_[from] = NameChange(from, call, "the exchange onto");
    } else {
      // A plain rename carries the name and any names below it, as for a folder, and drops
      // whatever was at the target.
      MoveNames(from, to);
    }
    // After either branch the target name holds the moved object.
    names_[to] = object;
    objects_[object].path = to;
    const std::size_t onto = NameChange(to, call, "the rename onto");
    bindings_[to] = onto;
    // A rename onto the journal's path is when the journal starts to count after a power cut.
    if (to == journalPath_) {
      StartJournal(call, object, onto);
    } else {
      // Renaming the journal away ends its tracking without the removal checks.
      if (from == journalPath_) journal_.reset();
      // A rename touching a name the journal lists is one of its moves.
      if (journal_ && (journal_->paths.count(from) != 0 || journal_->paths.count(to) != 0)) {
        Move(call, from, to, removal, onto);
      }
      // Kept so StartJournal can report moves made before the journal took its name.
      renamesSinceJournal_.push_back({&call, from, to});
    }
    // The checks below apply only to targets in the install folder whose names are not ignored.
    if (!Inside(to) || Ignored(to) || Ignored(from)) return;

    const bool onCatalogue = to == catalogue_;
    const bool swap = IsProgram(to);
    Check check{&call,
                swap ? "the swap of the staged program " + from + " onto " + to
                     : std::string(onCatalogue ? "the rewritten catalogue's" : "the installed file's") +
                           " temporary " + from + " taking the name " + to,
                {}};
    // The temporary's writes must be durable before it takes its final name, or a power cut may
    // leave the name on incomplete content.
    for (std::size_t change : objects_[object].dataChanges) {
      check.obligations.push_back({change, swap ? "the staged program's content" : "the temporary's content"});
    }
    if (swap) {
      // Remembered so Record can demand this swap before a program's record.
      swaps_[to] = onto;
      ++report_.programSwapsChecked;
    }
    // A rename of a file this run never wrote adds no check.
    if (!check.obligations.empty()) {
      ++report_.renamesChecked;
      checks_.push_back(std::move(check));
    }
    // Renaming onto the catalogue is a whole rewrite, so every line is read as new, from offset 0.
    if (onCatalogue) {
      AfterCommit(call);
      if (!objects_[object].contentComplete) CannotFollow(call, "the catalogue's data is cut off: record more with -s");
      Records(call, objects_[object].content, 0);
    }
  }

  static bool EndsWithCommit(std::string_view content) {
    constexpr std::string_view kCommitted = "committed\n";
    return content.size() >= kCommitted.size() && content.substr(content.size() - kCommitted.size()) == kCommitted;
  }

  // The journal takes its name: from here on a power cut may leave it for
  // the next run, which believes its moves.
  void StartJournal(const Call& call, int object, std::size_t name) {
    // The journal is read from the content replayed into it; cut-off content cannot be read.
    const Object& file = objects_[object];
    if (!file.contentComplete) return CannotFollow(call, "the journal's data is cut off: record more with -s");
    // The header is followed by a length, a newline, that many bytes of release document, and then
    // the "move" lines.
    constexpr std::string_view kHeader = "rer-journal 2\nrelease ";
    if (file.content.rfind(kHeader, 0) != 0) return CannotFollow(call, "the journal does not read as one");
    Journal journal{object, name, {}, {}, false};
    Check check{&call, "the journal " + journalPath_ + " taking its name", {}};
    std::set<std::string> movable;  // installed and backup names
    // Its release document, passed over.
    std::size_t start = file.content.find('\n', kHeader.size());
    if (start == std::string::npos) return CannotFollow(call, "the journal ends inside its header");
    // Skips the newline and the number of bytes the header gives: after "release 12\n", the 12
    // bytes that follow are passed over and the move lines begin.
    start += 1 + std::strtoull(file.content.c_str() + kHeader.size(), nullptr, 10);
    while (true) {
      const std::size_t end = file.content.find('\n', start);
      if (end == std::string::npos) return CannotFollow(call, "the journal ends inside its moves");
      std::string_view line = std::string_view(file.content).substr(start, end - start);
      start = end + 1;
      // The first line not starting "move " ends the list; it still needs its newline.
      if (line.rfind("move ", 0) != 0) break;
      line.remove_prefix(5);
      // "STAGED SHA256 BACKUP SHA256|- RELATIVE": the hashes play no part in the order.
      const std::size_t stagedEnd = line.find(' ');
      // 66 covers the blank, the 64 hexadecimal characters of a SHA-256 hash and the next blank.
      if (stagedEnd == std::string_view::npos || line.size() < stagedEnd + 66) {
        return CannotFollow(call, "an unreadable move in the journal");
      }
      std::string fields(line.substr(0, stagedEnd));
      line.remove_prefix(stagedEnd + 66);
      const std::size_t backupEnd = line.find(' ');
      if (backupEnd == std::string_view::npos) return CannotFollow(call, "an unreadable move in the journal");
      fields += " " + std::string(line.substr(0, backupEnd));
      line.remove_prefix(backupEnd + 1);
      // After the backup name comes either "-" and a blank, or a 64-character hash and a blank.
      line.remove_prefix(std::min(line.size(), line.substr(0, 1) == "-" ? std::size_t{2} : std::size_t{65}));
      fields += " " + std::string(line);
      // The fields now read "STAGED BACKUP RELATIVE" and are split again; the relative path takes
      // the rest, blanks included.
      line = fields;
      const std::size_t blank1 = line.find(' ');
      const std::size_t blank2 = blank1 == std::string_view::npos ? blank1 : line.find(' ', blank1 + 1);
      if (blank2 == std::string_view::npos) return CannotFollow(call, "an unreadable move in the journal");
      const std::string staged(line.substr(0, blank1));
      const std::string backup(line.substr(blank1 + 1, blank2 - blank1 - 1));
      std::string relative(line.substr(blank2 + 1));
      // The relative path uses backslashes, turned into slashes before it is joined under the
      // install folder.
      std::replace(relative.begin(), relative.end(), '\\', '/');
      const std::string installed = Normalize(install_ + "/" + relative);
      const std::string folder = Parent(installed);
      // Staged and backup names sit in the installed file's folder.
      journal.paths.insert(installed);
      movable.insert(installed);
      const std::string stagedPath = Normalize(folder + "/" + staged);
      journal.paths.insert(stagedPath);
      if (backup != "-") {
        journal.paths.insert(Normalize(folder + "/" + backup));
        movable.insert(Normalize(folder + "/" + backup));
      }
      // Rule 3: the staged file must be there, whole, whatever the journal
      // makes of it after a power cut.
      const std::size_t before = check.obligations.size();
      auto named = names_.find(stagedPath);
      if (named != names_.end()) {
        for (std::size_t change : objects_[named->second].dataChanges) {
          check.obligations.push_back({change, "the content of the staged file " + stagedPath});
        }
      }
      auto binding = bindings_.find(stagedPath);
      if (binding != bindings_.end()) {
        check.obligations.push_back({binding->second, "the name of the staged file " + stagedPath});
      }
      // Counts only staged files that gained at least one obligation.
      if (check.obligations.size() > before) ++report_.stagedFilesChecked;
    }
    // A rename since the last journal went that touched an installed or backup name came before
    // any journal could redo or undo it; each such rename is reported once.
    for (const PastRename& past : renamesSinceJournal_) {
      for (const std::string* path : {&past.from, &past.to}) {
        if (movable.count(*path) == 0) continue;
        report_.violations.push_back("line " + std::to_string(past.call->entry) + " `" + Shown(past.call->text) +
                                     "`: " + *path + " moves before the journal that names its move takes its name at line " +
                                     std::to_string(call.entry));
        break;
      }
    }
    ++report_.journals;
    checks_.push_back(std::move(check));
    // Replaces any journal tracked before.
    journal_ = std::move(journal);
  }

  // Rule 4: a move the journal names, which may reach the disk from here on.
  void Move(const Call& call, const std::string& from, const std::string& to, std::size_t removal, std::size_t onto) {
    // Each move needs the journal's content and name durable first, so after a power cut the
    // journal can redo or undo it.
    Check check{&call, "the move " + from + " -> " + to, {}};
    for (std::size_t change : objects_[journal_->object].dataChanges) {
      check.obligations.push_back({change, "the journal's content"});
    }
    check.obligations.push_back({journal_->name, "the journal's name"});
    ++report_.movesChecked;
    checks_.push_back(std::move(check));
    // The move's removal and target name changes are kept for the commit and removal checks.
    journal_->moves.push_back({removal, "the move " + from + " -> " + to + " (its source)"});
    journal_->moves.push_back({onto, "the move " + from + " -> " + to + " (its target)"});
  }

  // Rule 6: the catalogue takes the new records only once the journal's
  // "committed" is durable; before that a power cut undoes the moves.
  void AfterCommit(const Call& call) {
    // Without a journal in place, a catalogue update has no commit to wait for.
    if (!journal_) return;
    journal_->catalogueUpdated = true;
    const Object& file = objects_[journal_->object];
    // The flag is set even when the commit is missing, so EndJournal reports only the missing
    // update.
    if (!EndsWithCommit(file.content)) {
      report_.violations.push_back("line " + std::to_string(call.entry) + " `" + Shown(call.text) +
                                   "`: the catalogue takes records while the journal " + journalPath_ +
                                   " does not say \"committed\"");
      return;
    }
    // With the commit there, each journal data change must be durable before the update starts.
    Check check{&call, "the catalogue's update after the install step", {}};
    for (std::size_t change : file.dataChanges) check.obligations.push_back({change, "the journal's \"committed\""});
    ++report_.catalogueUpdatesAfterCommit;
    checks_.push_back(std::move(check));
  }

  // Rule 7: once the journal is gone nothing redoes or undoes its moves, so
  // its removal waits for them and, after a commit, for the catalogue's update.
  void EndJournal(const Call& call) {
    // Removing the journal always waits for every move it covered.
    Check check{&call, "the journal's removal", journal_->moves};
    // Only a committed journal also needs the catalogue's update before it goes.
    if (EndsWithCommit(objects_[journal_->object].content)) {
      if (!journal_->catalogueUpdated) {
        report_.violations.push_back("line " + std::to_string(call.entry) + " `" + Shown(call.text) +
                                     "`: the journal goes before the catalogue takes the records it holds");
      }
      auto binding = bindings_.find(catalogue_);
      // Change indexes grow in replay order, so a binding later than the journal's name is an
      // update made after the journal took its name.
      if (binding != bindings_.end() && binding->second > journal_->name) {
        check.obligations.push_back({binding->second, "the catalogue's update"});
      }
      auto named = names_.find(catalogue_);
      if (named != names_.end()) {
        for (std::size_t change : objects_[named->second].dataChanges) {
          // The same order test keeps only writes to the catalogue made after the journal took its
          // name.
          if (change > journal_->name) check.obligations.push_back({change, "the catalogue's update"});
        }
      }
    }
    ++report_.journalRemovalsChecked;
    checks_.push_back(std::move(check));
  }

  void Follow(const Call& call) {
    const auto& name = call.name;
    const auto& a = call.args;
    // A missing argument reads as empty text.
    auto arg = [&](std::size_t i) -> std::string_view { return i < a.size() ? std::string_view(a[i]) : ""; };
    if (name == "open") {
      Open(call, "", arg(0), arg(1));
    } else if (name == "openat" || name == "openat2") {
      Open(call, arg(0), arg(1), arg(2));
    } else if (name == "creat") {
      // creat is taken as open with create, write-only and truncate flags.
      Open(call, "", arg(0), "O_CREAT|O_WRONLY|O_TRUNC");
    } else if (name == "close") {
      // Erasing from the table shared by threads or CLONE_FILES children closes the descriptor for
      // all of them.
      TaskOf(call.tid).files->erase(IntArg(arg(0)));
    } else if (name == "close_range") {
      // Descriptors from the first to the last number are closed, or only marked close-on-exec
      // when CLOSE_RANGE_CLOEXEC is given.
      auto& files = *TaskOf(call.tid).files;
      const long long first = IntArg(arg(0));
      const long long last = IntArg(arg(1));
      for (auto it = files.begin(); it != files.end();) {
        // Descriptors outside the range are left alone.
        if (it->first < first || it->first > last) {
          ++it;
        } else if (HasFlag(arg(2), "CLOSE_RANGE_CLOEXEC")) {
          (it++)->second.closeOnExec = true;
        } else {
          it = files.erase(it);
        }
      }
    } else if (name == "dup" || name == "dup2" || name == "dup3" ||
               (name == "fcntl" && (HasFlag(arg(1), "F_DUPFD") || HasFlag(arg(1), "F_DUPFD_CLOEXEC")))) {
      // The result is the new descriptor, a copy of the source's object and sync mode.
      const Descriptor* from = Find(call, arg(0));
      auto& files = *TaskOf(call.tid).files;
      // An unknown source still takes the new number, so any entry that number held is dropped.
      if (from == nullptr) {
        files.erase(call.result);
        return;
      }
      Descriptor copy = *from;
      // dup3 takes O_CLOEXEC from its third argument and fcntl takes F_DUPFD_CLOEXEC from its
      // second; dup and dup2 never match, so their copies keep no close-on-exec.
      copy.closeOnExec = HasFlag(name == "dup3" ? arg(2) : arg(1), name == "dup3" ? "O_CLOEXEC" : "F_DUPFD_CLOEXEC");
      files[call.result] = copy;
    } else if (name == "fcntl" && HasFlag(arg(1), "F_SETFD")) {
      auto& files = *TaskOf(call.tid).files;
      auto found = files.find(IntArg(arg(0)));
      if (found != files.end()) found->second.closeOnExec = HasFlag(arg(2), "FD_CLOEXEC");
    } else if (name == "write" || name == "pwrite64") {
      bool truncated = false;
      const std::string bytes = StringArg(arg(1), &truncated).value_or("");
      // pwrite64's offset is its fourth argument (descriptor, buffer, count, offset).
      Write(call, bytes, truncated, name == "pwrite64" ? std::optional<long long>(IntArg(arg(3))) : std::nullopt);
    } else if (name == "writev" || name == "pwritev" || name == "pwritev2") {
      bool truncated = false;
      const std::string bytes = JoinedStrings(arg(1), &truncated);
      // pwritev and pwritev2 also take their offset from the fourth argument, after the buffer
      // array and its count.
      Write(call, bytes, truncated, name == "writev" ? std::nullopt : std::optional<long long>(IntArg(arg(3))));
    } else if (name == "ftruncate" || name == "truncate") {
      int object;
      if (name == "ftruncate") {
        const Descriptor* descriptor = Find(call, arg(0));
        if (descriptor == nullptr) return;
        object = descriptor->object;
      } else {
        const auto path = Resolve(call, "", arg(0));
        if (!path) return CannotFollow(call, "unreadable path");
        object = ObjectAt(*path, false);
      }
      // Shrinking drops bytes and growing pads with NUL bytes; a truncation is never treated as
      // synced at once.
      objects_[object].content.resize(static_cast<std::size_t>(IntArg(arg(1))));
      DataChange(object, call, false);
    } else if (name == "rename" || name == "renameat" || name == "renameat2") {
      // Only renameat2 prints a flags argument; for the others arg(4) is empty and no exchange is
      // read.
      const bool at = name != "rename";
      const auto from = Resolve(call, at ? arg(0) : "", at ? arg(1) : arg(0));
      const auto to = Resolve(call, at ? arg(2) : "", at ? arg(3) : arg(1));
      if (!from || !to) return CannotFollow(call, "unknown folder descriptor");
      // Resolve fails for both names only through an unknown folder or an unreadable path.
      Rename(call, *from, *to, HasFlag(arg(4), "RENAME_EXCHANGE"));
    } else if (name == "link" || name == "linkat") {
      const bool at = name == "linkat";
      const auto from = Resolve(call, at ? arg(0) : "", at ? arg(1) : arg(0));
      const auto to = Resolve(call, at ? arg(2) : "", at ? arg(3) : arg(1));
      if (!from || !to) return CannotFollow(call, "unknown folder descriptor");
      // The object gains a second name; the old name keeps it.
      const int object = ObjectAt(*from, false);
      Unbind(*to);
      names_[*to] = object;
      bindings_[*to] = NameChange(*to, call, "the link");
    } else if (name == "mkdir" || name == "mkdirat") {
      const auto path = name == "mkdir" ? Resolve(call, "", arg(0)) : Resolve(call, arg(0), arg(1));
      if (!path) return CannotFollow(call, "unknown folder descriptor");
      Unbind(*path);
      // A new folder object, which later names under it are charged to.
      names_[*path] = NewObject(true, *path);
      // The mkdir is both the name's binding and its creation record, so records of files below it
      // wait for it.
      const std::size_t change = NameChange(*path, call, "the creation of the folder");
      bindings_[*path] = change;
      createdFolders_[*path] = change;
    } else if (name == "unlink" || name == "unlinkat" || name == "rmdir") {
      // The removal is charged to the parent folder, like any name change.
      const auto path = name == "unlinkat" ? Resolve(call, arg(0), arg(1)) : Resolve(call, "", arg(0));
      if (!path) return CannotFollow(call, "unknown folder descriptor");
      Unbind(*path);
      NameChange(*path, call, "the removal of");
      // Removing the journal runs its removal checks and starts the list of renames made before a
      // next journal.
      if (*path == journalPath_) {
        if (journal_) EndJournal(call);
        journal_.reset();
        renamesSinceJournal_.clear();
      }
    } else if (name == "fsync" || name == "fdatasync" || name == "syncfs") {
      // An unknown descriptor gives no sync, so nothing counts as synced by it.
      const Descriptor* descriptor = Find(call, arg(0));
      if (descriptor == nullptr) return;
      // syncfs is taken as syncing every object, as sync is.
      syncs_.push_back({name == "syncfs" ? -1 : descriptor->object, call.entry, call.exit, &call});
    } else if (name == "sync") {
      syncs_.push_back({-1, call.entry, call.exit, &call});
    } else if (name == "chdir" || name == "fchdir") {
      // chdir resolves against the old working folder; fchdir uses the current name of the
      // descriptor's object.
      std::optional<std::string> path;
      if (name == "chdir") {
        path = Resolve(call, "", arg(0));
      } else if (const Descriptor* descriptor = Find(call, arg(0))) {
        path = objects_[descriptor->object].path;
      }
      if (!path || path->empty()) return CannotFollow(call, "unknown folder");
      *TaskOf(call.tid).cwd = *path;
    } else if (name == "execve" || name == "execveat") {
      auto& files = *TaskOf(call.tid).files;
      // Applies to the whole table, which threads sharing it see too.
      std::erase_if(files, [](const auto& entry) { return entry.second.closeOnExec; });
    } else if (name == "clone" || name == "clone3" || name == "fork" || name == "vfork") {
      // Builds the child's task now unless its calls came first, so a copied table is taken from
      // the parent at this point.
      TaskOf(static_cast<int>(call.result));
    }
  }

  // When a change became durable: the end of the first sync of its object
  // (or of everything) that started after the change ended.
  Line DurableAt(const Change& change) const {
    Line best = change.durableAt;
    for (const Sync& sync : syncs_) {
      // A sync counts only when it starts after the change ended and covers its object or every
      // object.
      if (sync.start > change.done && (sync.object < 0 || sync.object == change.object)) {
        best = std::min(best, sync.end);
      }
    }
    return best;
  }

  const Sync* SyncEndingAt(Line end) const {
    // Finds the sync that gave a durable line, to name it in the message; null when the line came
    // from an O_SYNC write.
    for (const Sync& sync : syncs_) {
      if (sync.end == end) return &sync;
    }
    return nullptr;
  }

  void Evaluate() {
    // Checks are evaluated in the order they were made.
    report_.syncs = syncs_.size();
    for (const Check& check : checks_) {
      const Line starts = check.call->entry;
      for (const Obligation& obligation : check.obligations) {
        const Change& change = changes_[obligation.change];
        const Line durable = DurableAt(change);
        // An obligation is met only when its change became durable before the check's call began:
        // durable at 47 passes a call starting at 48 but not one starting at 47.
        if (durable < starts) continue;
        std::string text = "line " + std::to_string(starts) + " `" + Shown(check.call->text) + "`: " +
                           check.subject + " may reach the disk before " + obligation.what +
                           " is durable: " + change.what + " at line " + std::to_string(change.call->entry) +
                           " `" + Shown(change.call->text) + "` ";
        // No sync covered the change and it was not written with O_SYNC.
        if (durable == kNever) {
          text += "is never synced";
        } else if (const Sync* sync = SyncEndingAt(durable)) {
          text += "is synced only by line " + std::to_string(sync->start) + " `" + Shown(sync->call->text) + "`";
        } else {
          text += "is durable only at line " + std::to_string(durable);
        }
        report_.violations.push_back(std::move(text));
      }
    }
  }

  // The calls and rules are held by reference and must outlive the checker; Changes, Syncs and
  // Checks point into these calls.
  const std::vector<Call>& calls_;
  const DurabilityRules& rules_;
  // The install folder normalized once, so prefix tests compare like with like.
  std::string install_;
  std::string catalogue_;
  // Child id to its parent and to what it shares, taken from successful spawns.
  std::map<int, Spawn> spawned_;
  // Each task's descriptor table and working folder, built on first use.
  std::map<int, Task> tasks_;
  // Indexed by object number; names_, descriptors and changes refer to objects by index.
  std::vector<Object> objects_;
  std::map<std::string, int> names_;               // path -> object
  std::map<std::string, std::size_t> bindings_;    // path -> the change that gave it its object
  std::map<std::string, std::size_t> createdFolders_;  // path -> its mkdir
  std::map<std::string, std::size_t> swaps_;           // program path -> the rename of the last swap onto it
  // Indexes follow replay order, which EndJournal relies on to tell later changes from earlier
  // ones.
  std::vector<Change> changes_;
  // All sync calls seen, searched by DurableAt for the first that covers a change.
  std::vector<Sync> syncs_;
  // Gathered during replay and judged only in Evaluate.
  std::vector<Check> checks_;
  DurabilityReport report_;

  // The install step's journal, while one this run wrote is in place.
  struct Journal {
    // Index of the file the journal's content was written to.
    int object;
    std::size_t name;              // the change that gave it its name
    std::set<std::string> paths;   // every move's installed, staged and backup names
    std::vector<Obligation> moves;  // the renames of those names since
    // Set by AfterCommit; EndJournal reports a committed journal removed while this is still
    // false.
    bool catalogueUpdated = false;
  };
  // A rename made while no journal was in place, for StartJournal to compare with the journal's
  // names.
  struct PastRename {
    const Call* call;
    std::string from;
    std::string to;
  };
  // The journal's full path in the install folder, set in the constructor.
  std::string journalPath_;
  std::optional<Journal> journal_;
  std::vector<PastRename> renamesSinceJournal_;  // since the last journal went
};

}  // namespace

// Converts a record's path from code page 936 to UTF-8 through UTF-16 and turns backslashes into
// slashes; Record uses it when the rules give no converter.
std::string PathOfCode936Record(std::string_view path) {
  std::string native = os::Utf16ToUtf8(os::FromCodePage936(path));
  std::replace(native.begin(), native.end(), '\\', '/');
  return native;
}

// Parses the log into a local vector that outlives the checker built on it, as Run finishes within
// this statement.
DurabilityReport CheckDurabilityOrder(std::string_view straceLog, const DurabilityRules& rules) {
  const std::vector<Call> calls = ParseStraceLog(straceLog);
  return Checker(calls, rules).Run();
}

}  // namespace testing_support
