// POSIX has no sharing modes: any process may open any file it has the
// rights to, whoever else holds it. The exclusive and deny-write opens are
// therefore made of an ordinary open plus a probe that looks for other open
// descriptors of the same file (same st_dev and st_ino) in /proc/<pid>/fd of
// every process we may inspect, this process included, as a Windows handle
// of this process also blocks an exclusive open. Neither leases nor locks
// can tell: a lease (F_SETLEASE) is granted only to the file's owner and
// does not report readers to a reader, and advisory locks are ignored by
// programs that do not take them. The probe sees the processes of our own
// user (all of them when run as root) and it is a snapshot: it cannot stop a
// program that opens the file a moment later, as a sharing mode would.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/files.h"
#include "platform/os/unicode.h"

namespace os {
namespace {

std::string Display(std::u16string_view path) { return Utf16ToUtf8(path); }

bool IsNumber(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') return false;
  }
  return true;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class Directory {
 public:
  explicit Directory(int fd) : dir_(fd >= 0 ? ::fdopendir(fd) : nullptr) {
    if (dir_ == nullptr && fd >= 0) ::close(fd);
  }
  ~Directory() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

// The access mode in /proc/<pid>/fdinfo/<fd> ("flags:" in octal).
bool OpenForWriting(int procFd, const std::string& pid, const char* fd) {
  const std::string name = pid + "/fdinfo/" + fd;
  Fd info(::openat(procFd, name.c_str(), O_RDONLY | O_CLOEXEC));
  if (info.get() < 0) return false;
  char text[512];
  ssize_t got = ::read(info.get(), text, sizeof text - 1);
  if (got <= 0) return false;
  text[got] = '\0';
  const char* flags = std::strstr(text, "flags:");
  if (flags == nullptr) return false;
  const unsigned long value = std::strtoul(flags + 6, nullptr, 8);
  const unsigned long mode = value & O_ACCMODE;
  return mode == O_WRONLY || mode == O_RDWR;
}

enum class Holders { kAny, kWriters };

// A file by identity, as /proc's descriptor links show it.
using FileId = std::pair<dev_t, ino_t>;

// Which of `files` a descriptor refers to that is not among `ownFds` of this
// process (of any process for kAny, only those open for writing for
// kWriters). One pass over every process's descriptors, however many files.
std::set<FileId> HeldElsewhere(const std::set<FileId>& files, const std::set<int>& ownFds, Holders wanted) {
  std::set<FileId> held;
  Fd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (proc.get() < 0) return held;  // nothing to see: the plain open stands
  Directory processes(::dup(proc.get()));
  if (processes.get() == nullptr) return held;
  const std::string self = std::to_string(::getpid());
  while (const dirent* process = ::readdir(processes.get())) {
    if (!IsNumber(process->d_name)) continue;
    const std::string pid = process->d_name;
    const bool isSelf = pid == self;
    Directory fds(::openat(proc.get(), (pid + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fds.get() == nullptr) continue;  // gone, or not ours to inspect
    const int listingFd = ::dirfd(fds.get());
    while (const dirent* entry = ::readdir(fds.get())) {
      if (!IsNumber(entry->d_name)) continue;
      if (isSelf && (ownFds.count(std::atoi(entry->d_name)) != 0 || std::atoi(entry->d_name) == listingFd)) continue;
      struct stat target;
      if (::fstatat(listingFd, entry->d_name, &target, 0) != 0) continue;
      const FileId id{target.st_dev, target.st_ino};
      if (files.count(id) == 0 || held.count(id) != 0) continue;
      if (wanted == Holders::kAny || OpenForWriting(proc.get(), pid, entry->d_name)) held.insert(id);
    }
  }
  return held;
}

bool HeldElsewhere(const struct stat& own, int ownFd, Holders wanted) {
  return !HeldElsewhere({{own.st_dev, own.st_ino}}, {ownFd}, wanted).empty();
}

// What an open may take at the name: anything the name leads to, or (for
// the installation's fixed names, which others may have planted) only a
// regular file that is the name itself.
enum class Target { Any, RegularOnly };

// Opens a name that must be a regular file and not a link: a link is not
// followed (O_NOFOLLOW), and the open never waits, as it would for a FIFO
// without a peer (O_NONBLOCK, cleared again once the file proved regular).
Fd OpenRegular(std::u16string_view path, int flags, const std::string& context, struct stat& st) {
  Fd fd(::open(NativePath(path).c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666));
  if (fd.get() < 0) {
    if (errno == ELOOP) throw Error(context + ": is a link, not followed");
    // A FIFO without a reader, or a device without its unit, refuses a
    // writer that does not wait.
    if (errno == ENXIO) throw Error(context + ": not a regular file");
    ThrowLastError(context);
  }
  if (::fstat(fd.get(), &st) != 0) ThrowLastError(context);
  if (!S_ISREG(st.st_mode)) throw Error(context + ": not a regular file");
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) ThrowLastError(context);
  return fd;
}

// Opens with `flags`, then refuses (as a sharing violation would) when the
// file is held elsewhere as `refused` says.
Fd OpenShared(std::u16string_view path, int flags, Holders refused, const char* purpose,
              Target target = Target::Any) {
  const std::string context = std::string("cannot open") + purpose + " " + Display(path);
  struct stat st;
  Fd fd;
  if (target == Target::RegularOnly) {
    fd = OpenRegular(path, flags, context, st);
  } else {
    fd = Fd(::open(NativePath(path).c_str(), flags | O_CLOEXEC | O_NOCTTY, 0666));
    if (fd.get() < 0) ThrowLastError(context);
    if (::fstat(fd.get(), &st) != 0) ThrowLastError(context);
  }
  if (HeldElsewhere(st, fd.get(), refused)) {
    throw Error(context + ": " +
                (refused == Holders::kWriters ? "another program holds it open for writing"
                                              : "another program holds it open"));
  }
  return fd;
}

void WriteAll(int fd, const char* data, std::size_t size, std::u16string_view path) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      ThrowLastError("cannot write " + Display(path));
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

// Opens for writing without truncating first, so a file that turns out to
// be held elsewhere keeps its content, as a refused CREATE_ALWAYS would.
Fd OpenForReplacing(std::u16string_view path) {
  // A file that this call creates is held by nobody else: no probe needed,
  // which keeps the many new temporary files of an update cheap.
  Fd created(::open(NativePath(path).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                    0666));
  if (created.get() >= 0) return created;
  if (errno != EEXIST) ThrowLastError("cannot open for writing " + Display(path));
  // The name is taken: only a regular file is written, never through a link.
  Fd fd = OpenShared(path, O_RDWR | O_CREAT, Holders::kAny, " for writing", Target::RegularOnly);
  if (::ftruncate(fd.get(), 0) != 0) ThrowLastError("cannot truncate " + Display(path));
  return fd;
}

class PosixReader : public ExclusiveReader {
 public:
  PosixReader(Fd fd, std::u16string_view path) : fd_(std::move(fd)), path_(path) {}
  std::size_t Read(char* buffer, std::size_t size) override {
    for (;;) {
      const ssize_t got = ::read(fd_.get(), buffer, size);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) ThrowLastError("cannot read " + Display(path_));
    }
  }

 private:
  Fd fd_;
  std::u16string path_;
};

class PosixWriter : public Writer {
 public:
  PosixWriter(Fd fd, std::u16string_view path, bool writeBackEarly = false)
      : fd_(std::move(fd)), path_(path), writeBackEarly_(writeBackEarly) {}
  void Write(const char* data, std::size_t size) override {
    EnsureOpen();
    WriteAll(fd_.get(), data, size, path_);
    written_ += size;
    if (writeBackEarly_ && written_ - handedToDisk_ >= kWriteBackStep) {
      // Starts the write-back of what is written so far and returns at once;
      // a hint only: the final fdatasync reports any failure.
      ::sync_file_range(fd_.get(), static_cast<off_t>(handedToDisk_), static_cast<off_t>(written_ - handedToDisk_),
                        SYNC_FILE_RANGE_WRITE);
      handedToDisk_ = written_;
    }
  }
  void StartWriteBack() override {
    if (fd_.get() < 0 || written_ == handedToDisk_) return;
    ::sync_file_range(fd_.get(), static_cast<off_t>(handedToDisk_), static_cast<off_t>(written_ - handedToDisk_),
                      SYNC_FILE_RANGE_WRITE);
    handedToDisk_ = written_;
  }
  void Sync() override {
    EnsureOpen();
    // The data and the size are what must survive a crash; timestamps need not.
    if (::fdatasync(fd_.get()) != 0) ThrowLastError("cannot flush " + Display(path_));
  }
  void Close() override {
    if (fd_.get() < 0) return;
    if (::close(fd_.Release()) != 0) ThrowLastError("cannot close " + Display(path_));
  }

 private:
  void EnsureOpen() {
    if (fd_.get() < 0) throw Error("cannot write " + Display(path_) + ": already closed");
  }
  static constexpr std::uint64_t kWriteBackStep = 8u << 20;
  Fd fd_;
  std::u16string path_;
  bool writeBackEarly_;
  std::uint64_t written_ = 0;
  std::uint64_t handedToDisk_ = 0;
};

bool SyncFolder(const std::string& native) {
  Fd directory(::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return directory.get() >= 0 && ::fsync(directory.get()) == 0;
}

bool IsAbsence(int error) {
  return error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG || error == EINVAL;
}

// For a path whose attributes cannot be read: does its folder list it as a file?
bool ListedAsFile(const std::string& native) {
  const auto slash = native.find_last_of('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : native.substr(0, slash));
  const std::string name = slash == std::string::npos ? native : native.substr(slash + 1);
  if (name.empty()) return false;
  Directory listing(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (listing.get() == nullptr) return false;
  while (const dirent* entry = ::readdir(listing.get())) {
    if (name == entry->d_name) return entry->d_type != DT_DIR;
  }
  return false;
}

}  // namespace

std::string NativePath(std::u16string_view path) {
  std::string native = Utf16ToUtf8(path);
  for (char& c : native) {
    if (c == '\\') c = '/';
  }
  return native;
}

bool FileExists(std::u16string_view path) {
  const std::string native = NativePath(path);
  struct stat st;
  if (::stat(native.c_str(), &st) != 0) {
    if (IsAbsence(errno) || errno == ELOOP) return false;
    return ListedAsFile(native);
  }
  if (S_ISDIR(st.st_mode)) return false;
  struct stat link;
  if (::lstat(native.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    // A link counts only when its target could be read.
    return ::faccessat(AT_FDCWD, native.c_str(), R_OK, AT_EACCESS) == 0;
  }
  return true;
}

bool DirectoryExists(std::u16string_view path) {
  struct stat st;
  return ::stat(NativePath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsPlainFile(std::u16string_view path) {
  struct stat st;
  return ::lstat(NativePath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsFileInUse(std::u16string_view path) {
  if (!FileExists(path)) return false;
  const std::string native = NativePath(path);
  struct stat st;
  if (::stat(native.c_str(), &st) != 0) return true;
  // No write permission for anyone stands for the read-only attribute, which
  // even an administrator's exclusive open respects.
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return true;
  // ETXTBSY (a running program's file), EACCES, EROFS...: all count as in use.
  Fd fd(::open(native.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return true;
  if (::fstat(fd.get(), &st) != 0) return true;
  return HeldElsewhere(st, fd.get(), Holders::kAny);
}

std::vector<bool> FilesInUse(const std::vector<std::u16string>& paths) {
  std::vector<bool> inUse(paths.size(), false);
  // The probes' descriptors stay open for the one look at /proc, a batch at
  // a time so that a long list never runs out of descriptors.
  constexpr std::size_t kBatch = 256;
  for (std::size_t first = 0; first < paths.size(); first += kBatch) {
    const std::size_t end = std::min(paths.size(), first + kBatch);
    std::vector<Fd> open;
    std::vector<std::pair<std::size_t, FileId>> probed;
    std::set<FileId> ids;
    std::set<int> ownFds;
    for (std::size_t i = first; i < end; ++i) {
      if (!FileExists(paths[i])) continue;
      const std::string native = NativePath(paths[i]);
      struct stat st;
      if (::stat(native.c_str(), &st) != 0 || (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
        inUse[i] = true;
        continue;
      }
      Fd fd(::open(native.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
      if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
        inUse[i] = true;
        continue;
      }
      ownFds.insert(fd.get());
      ids.insert({st.st_dev, st.st_ino});
      probed.emplace_back(i, FileId{st.st_dev, st.st_ino});
      open.push_back(std::move(fd));
    }
    if (probed.empty()) continue;
    const std::set<FileId> held = HeldElsewhere(ids, ownFds, Holders::kAny);
    for (const auto& [index, id] : probed) {
      if (held.count(id) != 0) inUse[index] = true;
    }
  }
  return inUse;
}

bool CreateOneDirectory(std::u16string_view path) {
  return ::mkdir(NativePath(path).c_str(), 0777) == 0;
}

bool SyncDirectory(std::u16string_view path) { return SyncFolder(NativePath(path)); }

bool DeleteFileAt(std::u16string_view path) { return ::unlink(NativePath(path).c_str()) == 0; }

std::string ReadFileDenyWrite(std::u16string_view path) {
  Fd fd = OpenShared(path, O_RDONLY, Holders::kWriters, "");
  std::string content;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    content.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      ThrowLastError("cannot read " + Display(path));
    }
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return content;
}

std::string ReadRegularFile(std::u16string_view path, std::size_t maxBytes) {
  Fd fd = OpenShared(path, O_RDONLY, Holders::kWriters, "", Target::RegularOnly);
  const std::string tooLarge = "cannot read " + Display(path) + ": larger than " + std::to_string(maxBytes) + " bytes";
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) ThrowLastError("cannot read " + Display(path));
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) throw Error(tooLarge);
  std::string content;
  content.reserve(static_cast<std::size_t>(st.st_size));
  // One byte past the bound is enough to know: a file that grows while it
  // is read is refused as well, never read to its end.
  const std::size_t wanted = maxBytes == SIZE_MAX ? maxBytes : maxBytes + 1;
  char buffer[65536];
  while (content.size() < wanted) {
    const ssize_t got = ::read(fd.get(), buffer, std::min(sizeof buffer, wanted - content.size()));
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      ThrowLastError("cannot read " + Display(path));
    }
    content.append(buffer, static_cast<std::size_t>(got));
  }
  if (content.size() > maxBytes) throw Error(tooLarge);
  return content;
}

void WriteWholeFile(std::u16string_view path, std::string_view bytes) {
  Fd fd = OpenForReplacing(path);
  WriteAll(fd.get(), bytes.data(), bytes.size(), path);
  if (::close(fd.Release()) != 0) ThrowLastError("cannot close " + Display(path));
}

std::unique_ptr<ExclusiveReader> OpenExclusiveReader(std::u16string_view path) {
  return std::make_unique<PosixReader>(OpenShared(path, O_RDONLY, Holders::kAny, ""), path);
}

std::unique_ptr<Writer> CreateWriter(std::u16string_view path, WriteUse use) {
  return std::make_unique<PosixWriter>(OpenForReplacing(path), path, use == WriteUse::Synced);
}

std::unique_ptr<Writer> CreateNewFile(std::u16string_view path, WriteUse use) {
  // O_EXCL refuses any name that exists, a link included, wherever it points.
  Fd fd(::open(NativePath(path).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666));
  if (fd.get() < 0) {
    if (errno == EEXIST) return nullptr;
    ThrowLastError("cannot create " + Display(path));
  }
  return std::make_unique<PosixWriter>(std::move(fd), path, use == WriteUse::Synced);
}

std::unique_ptr<Writer> OpenAppender(std::u16string_view path) {
  return std::make_unique<PosixWriter>(
      OpenShared(path, O_WRONLY | O_APPEND, Holders::kAny, " for appending", Target::RegularOnly), path);
}

void ReplaceWithFile(std::u16string_view from, std::u16string_view to, FolderSync folderSync) {
  const std::string target = NativePath(to);
  if (::rename(NativePath(from).c_str(), target.c_str()) != 0) {
    ThrowLastError("cannot replace " + Display(to) + " with " + Display(from));
  }
  // The rename itself is durable only once its folder is. The new content is
  // in place already, so a file system that cannot sync folders is no failure.
  if (folderSync == FolderSync::ByCaller) return;
  const auto slash = target.find_last_of('/');
  SyncFolder(slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash)));
}

std::vector<std::u16string> ListFiles(std::u16string_view folder) {
  std::vector<std::u16string> names;
  const std::string native = NativePath(folder);
  Directory listing(::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (listing.get() == nullptr) return names;
  while (const dirent* entry = ::readdir(listing.get())) {
    struct stat st;
    if (::fstatat(::dirfd(listing.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    names.push_back(Utf8ToUtf16(entry->d_name));
  }
  return names;
}

std::int64_t FileSize(std::u16string_view path) {
  struct stat st;
  if (::stat(NativePath(path).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

std::optional<std::uint64_t> FreeBytesAvailable(std::u16string_view folder) {
  struct statvfs st;
  if (::statvfs(NativePath(folder).c_str(), &st) != 0) return std::nullopt;
  // f_bavail: what an unprivileged user may still take, as the Windows call reports.
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

std::unique_ptr<ExclusiveReader> OpenRegularFileReader(std::u16string_view path) {
  // O_NONBLOCK: a pipe planted under the name must not hold the open.
  Fd fd(::open(NativePath(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == ELOOP) throw Error("cannot open " + Display(path) + ": a link, not followed");
    ThrowLastError("cannot open " + Display(path));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) ThrowLastError("cannot open " + Display(path));
  if (!S_ISREG(st.st_mode)) throw Error("cannot open " + Display(path) + ": not a regular file");
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return std::make_unique<PosixReader>(std::move(fd), path);
}

std::optional<bool> OwnedByThisUser(std::u16string_view path) {
  struct stat st;
  if (::lstat(NativePath(path).c_str(), &st) != 0) return false;
  return st.st_uid == ::geteuid();
}

void MakeRunnableLike(std::u16string_view path, std::u16string_view model) {
  struct stat from;
  if (::stat(NativePath(model).c_str(), &from) != 0) throw Error("cannot read the mode of " + Display(model));
  const int fd = ::open(NativePath(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw Error("cannot open " + Display(path));
  struct stat st;
  // Synced: the program it becomes must not come back without its mode
  // after a power cut.
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::fchmod(fd, from.st_mode & 0777) == 0 &&
                  ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) throw Error("cannot set the mode of " + Display(path));
}

bool SameFileName(std::u16string_view a, std::u16string_view b) { return a == b; }

}  // namespace os
