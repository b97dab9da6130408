/*
 * DocRoot opens the web server folder once and resolves every later name against that descriptor
 * with the *at calls, and its Lock holds an exclusive flock on it. Temporaries creates files there
 * under unique temporary names and keeps each one pending until PutInPlace renames it into place;
 * its destructor unlinks the rest. A file goes through Create or WriteBytes, then Finish, then
 * PutInPlace, and SyncFolder afterwards makes the renames last.
 */
#include "tools/publish/doc_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace tools::publishing {
namespace {

// Temporary files carry no ".html", so no updater URL can reach one half written.
constexpr std::string_view kTemporaryPrefix = ".publish-tmp-";

}  // namespace

// O_DIRECTORY refuses anything but a folder, and a failure throws, so a constructed DocRoot always
// holds a usable descriptor.
DocRoot::DocRoot(const std::filesystem::path& path) : path_(path) {
  fd_ = Descriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd_.get() < 0) ThrowErrno("web server folder " + Quoted(path.string()) + ": cannot open");
}

std::string DocRoot::Describe(const std::string& name) const { return Quoted((path_ / name).string()); }

void DocRoot::Lock() {
  // LOCK_NB makes a second run fail at once with EWOULDBLOCK instead of waiting for the first to
  // finish.
  if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      throw std::runtime_error("web server folder " + Quoted(path_.string()) +
                               ": another publication into it is under way");
    }
    ThrowErrno("web server folder " + Quoted(path_.string()) + ": cannot lock");
  }
}

std::optional<std::string> DocRoot::ReadFile(const std::string& name) const {
  // Under O_NOFOLLOW a symbolic link fails to open and throws; only ENOENT counts as missing.
  Descriptor file(::openat(fd_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    ThrowErrno(Describe(name) + ": cannot read");
  }
  return ReadRest(file.get(), Describe(name) + ": cannot read");
}

mode_t DocRoot::Kind(const std::string& name) const {
  struct stat info {};
  // Any fstatat failure, not only a missing name, yields 0; a link reports S_IFLNK, not its
  // target's type.
  if (::fstatat(fd_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  return info.st_mode & S_IFMT;
}

void DocRoot::SyncFolder(const std::string& folder) const {
  // The root is duplicated because this Descriptor closes what it holds, and closing fd_ itself
  // would drop the lock.
  Descriptor dir(folder.empty() ? ::dup(fd_.get())
                                : ::openat(fd_.get(), folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || ::fsync(dir.get()) != 0) ThrowErrno(Describe(folder) + ": cannot sync");
}

void DocRoot::RemoveLeftoverTemporaries() const {
  // A second descriptor of the folder is opened because closedir closes the one fdopendir was
  // given.
  Descriptor listing(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* dir = listing.get() >= 0 ? ::fdopendir(listing.get()) : nullptr;
  if (!dir) return;
  listing.Release();  // the DIR owns it now
  std::vector<std::string> leftovers;
  while (const dirent* entry = ::readdir(dir)) {
    // A release file may be called ".publish-tmp-..." too; its transfer file ends in ".html".
    const std::string_view name = entry->d_name;
    // ".publish-tmp-4242-0" is removed and ".publish-tmp-a.html" is kept; unlinking waits until
    // the listing is closed.
    if (name.starts_with(kTemporaryPrefix) && !name.ends_with(".html")) leftovers.emplace_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : leftovers) ::unlinkat(fd_.get(), name.c_str(), 0);
}

Temporaries::~Temporaries() {
  for (const std::string& name : pending_) ::unlinkat(root_.fd(), name.c_str(), 0);
}

std::pair<std::string, Descriptor> Temporaries::Create(const std::string& context) {
  // With pid 4242, the third file of a run is ".publish-tmp-4242-2"; O_EXCL makes an existing file
  // of that name fail the call instead of being reused.
  const std::string name =
      std::string(kTemporaryPrefix) + std::to_string(::getpid()) + "-" + std::to_string(next_++);
  Descriptor fd(::openat(root_.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (fd.get() < 0) ThrowErrno(context);
  pending_.insert(name);
  return {name, std::move(fd)};
}

void Temporaries::Finish(Descriptor& fd, const std::string& context) {
  // The data reaches the disk before the rename that publishes it, so the name never points at
  // unwritten bytes after a power cut.
  if (::fsync(fd.get()) != 0) ThrowErrno(context);
  if (fd.Close() != 0) ThrowErrno(context);
}

std::string Temporaries::WriteBytes(std::string_view bytes, const std::string& context) {
  auto [name, fd] = Create(context);
  WriteAll(fd.get(), bytes, context);
  Finish(fd, context);
  return name;
}

void Temporaries::PutInPlace(const std::string& name, const std::string& finalName) {
  if (::renameat(root_.fd(), name.c_str(), root_.fd(), finalName.c_str()) != 0) {
    ThrowErrno(root_.Describe(finalName) + ": cannot put in place");
  }
  // On a failed rename the name stays pending, and the destructor removes the temporary.
  pending_.erase(name);
}

std::vector<std::string> ParentFolders(const std::string& name) {
  std::vector<std::string> folders;
  // "a/b/c.html" gives {"a", "a/b"}; a name without a slash gives none.
  for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
    folders.push_back(name.substr(0, slash));
  }
  return folders;
}

}  // namespace tools::publishing
