#include "tools/publish.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>

#include "platform/crypto/crypto.h"
#include "platform/os/codepage.h"
#include "platform/os/unicode.h"
#include "tools/json_source.h"
#include "tools/publish_manifest.h"
#include "tools/release_scan.h"
#include "tools/signing.h"
#include "update/accepted_sequence.h"
#include "update/release_document.h"
#include "tools/stamp.h"
#include "tools/zlib_stream.h"

namespace tools {
namespace {

namespace fs = std::filesystem;

// Temporary files carry no ".html", so no updater URL can reach one half written.
constexpr std::string_view kTemporaryPrefix = ".publish-tmp-";
constexpr std::size_t kMaxNameBytes = 255;
constexpr std::size_t kChunk = 65536;

[[noreturn]] void ThrowErrno(const std::string& context) {
  throw std::runtime_error(context + ": " + std::strerror(errno));
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }
  // Closing can report a late write error, so it is checked where data was written.
  int Close() { return ::close(std::exchange(fd_, -1)); }
  // Hands the descriptor over to a new owner.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

void WriteAll(int fd, std::string_view bytes, const std::string& context) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      ThrowErrno(context);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Reads up to `size` bytes; 0 at the end.
std::size_t ReadSome(int fd, char* buffer, std::size_t size, const std::string& context) {
  for (;;) {
    const ssize_t got = ::read(fd, buffer, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) ThrowErrno(context);
  }
}

std::string ReadRest(int fd, const std::string& context) {
  std::string out;
  char buffer[kChunk];
  while (const std::size_t got = ReadSome(fd, buffer, sizeof buffer, context)) out.append(buffer, got);
  return out;
}

// The web server's folder, held open for the whole run: every name is
// resolved against it, and its lock keeps two publications apart.
class DocRoot {
 public:
  explicit DocRoot(const fs::path& path) : path_(path) {
    fd_ = Descriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd_.get() < 0) ThrowErrno("web server folder " + Quoted(path.string()) + ": cannot open");
  }

  int fd() const { return fd_.get(); }
  std::string Describe(const std::string& name) const { return Quoted((path_ / name).string()); }

  void Lock() {
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) {
        throw std::runtime_error("web server folder " + Quoted(path_.string()) +
                                 ": another publication into it is under way");
      }
      ThrowErrno("web server folder " + Quoted(path_.string()) + ": cannot lock");
    }
  }

  std::optional<std::string> ReadFile(const std::string& name) const {
    Descriptor file(::openat(fd_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) {
      if (errno == ENOENT) return std::nullopt;
      ThrowErrno(Describe(name) + ": cannot read");
    }
    return ReadRest(file.get(), Describe(name) + ": cannot read");
  }

  // 0 when missing; else the st_mode type bits.
  mode_t Kind(const std::string& name) const {
    struct stat info {};
    if (::fstatat(fd_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    return info.st_mode & S_IFMT;
  }

  void SyncFolder(const std::string& folder) const {
    Descriptor dir(folder.empty()
                       ? ::dup(fd_.get())
                       : ::openat(fd_.get(), folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || ::fsync(dir.get()) != 0) ThrowErrno(Describe(folder) + ": cannot sync");
  }

  void RemoveLeftoverTemporaries() const {
    Descriptor listing(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = listing.get() >= 0 ? ::fdopendir(listing.get()) : nullptr;
    if (!dir) return;
    listing.Release();  // the DIR owns it now
    std::vector<std::string> leftovers;
    while (const dirent* entry = ::readdir(dir)) {
      // A release file may be called ".publish-tmp-..." too; its transfer file ends in ".html".
      const std::string_view name = entry->d_name;
      if (name.starts_with(kTemporaryPrefix) && !name.ends_with(".html")) leftovers.emplace_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : leftovers) ::unlinkat(fd_.get(), name.c_str(), 0);
  }

 private:
  fs::path path_;
  Descriptor fd_;
};

// Temporary files of this run; whatever was not put in place is removed when
// the run ends, so a failed run leaves the folder as it found it.
class Temporaries {
 public:
  explicit Temporaries(const DocRoot& root) : root_(root) {}
  ~Temporaries() {
    for (const std::string& name : pending_) ::unlinkat(root_.fd(), name.c_str(), 0);
  }
  Temporaries(const Temporaries&) = delete;
  Temporaries& operator=(const Temporaries&) = delete;

  std::pair<std::string, Descriptor> Create(const std::string& context) {
    const std::string name =
        std::string(kTemporaryPrefix) + std::to_string(::getpid()) + "-" + std::to_string(next_++);
    Descriptor fd(::openat(root_.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.get() < 0) ThrowErrno(context);
    pending_.insert(name);
    return {name, std::move(fd)};
  }

  static void Finish(Descriptor& fd, const std::string& context) {
    if (::fsync(fd.get()) != 0) ThrowErrno(context);
    if (fd.Close() != 0) ThrowErrno(context);
  }

  std::string WriteBytes(std::string_view bytes, const std::string& context) {
    auto [name, fd] = Create(context);
    WriteAll(fd.get(), bytes, context);
    Finish(fd, context);
    return name;
  }

  void PutInPlace(const std::string& name, const std::string& finalName) {
    if (::renameat(root_.fd(), name.c_str(), root_.fd(), finalName.c_str()) != 0) {
      ThrowErrno(root_.Describe(finalName) + ": cannot put in place");
    }
    pending_.erase(name);
  }

 private:
  const DocRoot& root_;
  std::set<std::string> pending_;
  int next_ = 0;
};

struct ContentFacts {
  std::uint64_t size = 0;
  std::string sha256;
  // Of the transfer file, where one was written.
  std::uint64_t transferSize = 0;
  std::string transferSha256;
};

Descriptor OpenReleaseFile(const ReleaseFile& file, const std::string& context) {
  Descriptor source(::open(file.diskPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (source.get() < 0) ThrowErrno(context);
  struct stat info {};
  if (::fstat(source.get(), &info) != 0) ThrowErrno(context);
  if (!S_ISREG(info.st_mode)) throw std::runtime_error(context + ": not a regular file");
  return source;
}

std::string ReadContext(const ReleaseFile& file) {
  return "release file " + Quoted(file.displayPath) + ": cannot read";
}

ContentFacts HashReleaseFile(const ReleaseFile& file) {
  const std::string context = ReadContext(file);
  Descriptor source = OpenReleaseFile(file, context);
  ContentFacts facts;
  crypto::Sha256 hash;
  std::string buffer(kChunk, '\0');
  while (const std::size_t got = ReadSome(source.get(), buffer.data(), buffer.size(), context)) {
    hash.Update(buffer.data(), got);
    facts.size += got;
  }
  facts.sha256 = crypto::ToHex(hash.Final());
  return facts;
}

// Compresses the file into a temporary file as it reads it; the facts are of
// the bytes actually published, even if the file changed since it was hashed.
ContentFacts WriteTransferTemporary(Temporaries& temporaries, const ReleaseFile& file,
                                    std::string& temporaryName) {
  const std::string readContext = ReadContext(file);
  const std::string writeContext =
      "cannot write the transfer file of release file " + Quoted(file.displayPath);
  Descriptor source = OpenReleaseFile(file, readContext);
  auto [name, target] = temporaries.Create(writeContext);
  temporaryName = name;
  ContentFacts facts;
  crypto::Sha256 hash;
  crypto::Sha256 transferHash;
  ZlibCompressor compressor(9);
  std::string buffer(kChunk, '\0');
  std::string output;
  const auto flush = [&] {
    WriteAll(target.get(), output, writeContext);
    transferHash.Update(output);
    facts.transferSize += output.size();
    output.clear();
  };
  while (const std::size_t got = ReadSome(source.get(), buffer.data(), buffer.size(), readContext)) {
    hash.Update(buffer.data(), got);
    facts.size += got;
    compressor.Feed(std::string_view(buffer.data(), got), output);
    if (output.size() >= kChunk) flush();
  }
  compressor.Finish(output);
  flush();
  Temporaries::Finish(target, writeContext);
  facts.sha256 = crypto::ToHex(hash.Final());
  facts.transferSha256 = crypto::ToHex(transferHash.Final());
  return facts;
}

// True when the served transfer file is still exactly the one this tool
// wrote and recorded: only such a file may be signed without writing it anew.
bool ServedAsRecorded(const DocRoot& root, const std::string& serverName, const ManifestEntry& recorded) {
  if (!recorded.transferSize) return false;
  Descriptor file(::openat(root.fd(), serverName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) return false;
  const std::string context = root.Describe(serverName) + ": cannot read";
  crypto::Sha256 hash;
  std::uint64_t size = 0;
  std::string buffer(kChunk, '\0');
  while (const std::size_t got = ReadSome(file.get(), buffer.data(), buffer.size(), context)) {
    hash.Update(buffer.data(), got);
    size += got;
  }
  return size == *recorded.transferSize && crypto::ToHex(hash.Final()) == recorded.transferSha256;
}

std::string ReadGateFile(const fs::path& path) {
  const std::string context = "gate file " + Quoted(path.string());
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) ThrowErrno(context + ": cannot read");
  std::string text = ReadRest(file.get(), context + ": cannot read");
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || text[first] != '{') {
    throw std::runtime_error(context + ": not a JSON object (it must begin with \"{\")");
  }
  std::string error;
  if (!IsJsonObject(text, &error)) throw std::runtime_error(context + ": not a JSON object (" + error + ")");
  return text;
}

void CheckFolder(const fs::path& path, const std::string& role) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) ThrowErrno(role + " " + Quoted(path.string()));
  if (!S_ISDIR(info.st_mode)) throw std::runtime_error(role + " " + Quoted(path.string()) + ": not a folder");
}

// The folders a Windows-layout name lies in, outermost first.
std::vector<std::string> ParentFolders(const std::string& name) {
  std::vector<std::string> folders;
  for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
    folders.push_back(name.substr(0, slash));
  }
  return folders;
}

struct PlannedFile {
  const ReleaseFile* file;
  std::string serverName;
  std::string pathUtf8;  // catalogue path
};

// Server names for every release file; refuses names the server could not
// tell apart, names in the way of the catalogue or the gate, and names the
// file system would refuse only after half the release was published.
std::vector<PlannedFile> PlanServerNames(const std::vector<ReleaseFile>& files, Layout layout) {
  std::vector<PlannedFile> plan;
  std::map<std::string, std::string> owners;  // name key -> display path
  std::set<std::string> folderKeys;
  for (const ReleaseFile& file : files) {
    PlannedFile planned{&file, TransferFileName(file.cataloguePath, layout), os::Utf16ToUtf8(file.cataloguePath)};
    const std::string key = ServerNameKey(planned.serverName, layout);
    const std::string refused = "release file " + Quoted(file.displayPath) + ": ";
    if (key == ServerNameKey(kCatalogueFileName, layout) || key == ServerNameKey(kGateFileName, layout) ||
        key == ServerNameKey(updater::kReleaseDocumentFileName, layout)) {
      throw std::runtime_error(refused + "its server name " + Quoted(planned.serverName) +
                               " is taken by the catalogue, the release document or the gate response");
    }
    const std::vector<std::string> components =
        layout == Layout::kLinux ? std::vector<std::string>{planned.serverName}
                                 : [&] {
                                     std::vector<std::string> parts;
                                     std::size_t start = 0;
                                     for (;;) {
                                       const std::size_t slash = planned.serverName.find('/', start);
                                       parts.push_back(planned.serverName.substr(start, slash - start));
                                       if (slash == std::string::npos) break;
                                       start = slash + 1;
                                     }
                                     return parts;
                                   }();
    for (const std::string& component : components) {
      if (component.size() > kMaxNameBytes) {
        throw std::runtime_error(refused + "its server name would be " + std::to_string(component.size()) +
                                 " bytes long, more than a file name may hold (" +
                                 std::to_string(kMaxNameBytes) + ")");
      }
    }
    const auto [it, inserted] = owners.emplace(key, file.displayPath);
    if (!inserted) {
      throw std::runtime_error("release files " + Quoted(it->second) + " and " + Quoted(file.displayPath) +
                               " would both be served as " + Quoted(planned.serverName) +
                               " (the server cannot tell \" \" from \"+\"" +
                               (layout == Layout::kWindows ? " nor upper from lower case" : "") + ")");
    }
    if (layout == Layout::kWindows) {
      for (const std::string& folder : ParentFolders(planned.serverName)) folderKeys.insert(ServerNameKey(folder, layout));
    }
    plan.push_back(std::move(planned));
  }
  for (const PlannedFile& planned : plan) {
    if (folderKeys.count(ServerNameKey(planned.serverName, layout)) != 0) {
      throw std::runtime_error("release file " + Quoted(planned.file->displayPath) + ": its server name " +
                               Quoted(planned.serverName) + " is also needed as a folder");
    }
  }
  return plan;
}

// The highest stamp the published catalogue shows: it still counts when the
// manifest was lost or could not be saved after the catalogue went out.
StampValue HighestCatalogueStamp(const DocRoot& root) {
  StampValue highest = 0;
  const auto compressed = root.ReadFile(std::string(kCatalogueFileName));
  if (!compressed) return highest;
  const auto text = ZlibInflate(*compressed);
  if (!text) return highest;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find_first_of("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    const std::size_t bar = line.find('|');
    if (bar == std::string_view::npos) continue;
    if (const auto value = ParseStamp(line.substr(bar + 1))) highest = std::max(highest, *value);
  }
  return highest;
}

void CreateFolders(const DocRoot& root, const std::string& serverName) {
  for (const std::string& folder : ParentFolders(serverName)) {
    if (::mkdirat(root.fd(), folder.c_str(), 0755) == 0 || errno == EEXIST) {
      if (root.Kind(folder) == S_IFDIR) continue;
      throw std::runtime_error(root.Describe(folder) + ": cannot create the folder: a file is in the way");
    }
    ThrowErrno(root.Describe(folder) + ": cannot create the folder");
  }
}

// What the check step found: nothing has been written when it throws.
struct CheckedRelease {
  std::optional<std::string> gate;
  std::optional<SigningKey> key;
  std::vector<ReleaseFile> files;
  std::vector<PlannedFile> plan;
};

CheckedRelease CheckRelease(const PublishOptions& options) {
  CheckFolder(options.releaseDir, "release folder");
  CheckFolder(options.docRoot, "web server folder");
  {
    const fs::path release = fs::canonical(options.releaseDir);
    const fs::path docRoot = fs::canonical(options.docRoot);
    const auto [releaseEnd, docEnd] = std::mismatch(release.begin(), release.end(), docRoot.begin(), docRoot.end());
    if (releaseEnd == release.end()) {
      throw std::runtime_error("web server folder " + Quoted(options.docRoot.string()) +
                               " lies inside the release folder: it would be published as part of the release");
    }
  }
  if (options.sequenceFile) {
    if (!options.privateKey) throw std::runtime_error("a sequence file needs a signed release (--key)");
    const fs::path folder = options.sequenceFile->parent_path();
    CheckFolder(folder.empty() ? fs::path(".") : folder, "folder of the sequence file");
    // In the release folder, the next publish would serve it as a release
    // file, and an old floor would reach the installations.
    const fs::path release = fs::canonical(options.releaseDir);
    const fs::path sequenceFolder = fs::canonical(folder.empty() ? fs::path(".") : folder);
    if (std::mismatch(release.begin(), release.end(), sequenceFolder.begin(), sequenceFolder.end()).first ==
        release.end()) {
      throw std::runtime_error("sequence file " + Quoted(options.sequenceFile->string()) +
                               " lies inside the release folder: it would be published as part of the release");
    }
  }
  CheckedRelease checked;
  if (options.gateFile) checked.gate = ReadGateFile(*options.gateFile);
  if (options.privateKey) checked.key = SigningKey::Load(*options.privateKey);
  checked.files = ScanRelease(options.releaseDir);
  // The plan points into `files`, which stays put from here on.
  checked.plan = PlanServerNames(checked.files, options.layout);
  return checked;
}

// What the last publication left: its manifest, and the stamp this run hands out.
struct PreviousPublication {
  PublishManifest manifest;
  std::map<std::string, const ManifestEntry*> byPath;
  StampValue highest = 0;
  StampValue runStamp = 0;
  // The release document this run signs gets this sequence.
  std::uint64_t nextSequence = 0;
};

PreviousPublication ReadPrevious(const DocRoot& root, std::time_t now, bool signing) {
  PreviousPublication previous;
  if (const auto text = root.ReadFile(std::string(kManifestFileName))) {
    try {
      previous.manifest = ParseManifest(*text);
    } catch (const std::exception& error) {
      throw std::runtime_error("manifest " + root.Describe(std::string(kManifestFileName)) + " is damaged (" +
                               error.what() + "); move it away to publish every file afresh");
    }
  }
  previous.highest = std::max(previous.manifest.highestStamp, HighestCatalogueStamp(root));
  for (const ManifestEntry& entry : previous.manifest.entries) {
    previous.byPath.emplace(entry.path, &entry);
    if (const auto value = ParseStamp(entry.stamp)) previous.highest = std::max(previous.highest, *value);
  }
  previous.runStamp = NextStamp(previous.highest, now);

  // The published document's sequence counts too (a manifest may be lost),
  // and the clock: even a folder that lost both goes on above its past
  // sequences, which updaters would otherwise refuse as a replay.
  std::uint64_t highestSequence = previous.manifest.highestSequence;
  const std::string documentName(updater::kReleaseDocumentFileName);
  if (const auto text = root.ReadFile(documentName)) {
    if (!signing) {
      throw std::runtime_error(root.Describe(documentName) +
                               " holds a signed release: publish with --key, or remove it first to go back to "
                               "unsigned releases (updaters that hold a key then refuse every release)");
    }
    if (const auto published = updater::ReadReleaseDocument(*text).document) {
      highestSequence = std::max(highestSequence, published->sequence);
    }
  }
  previous.nextSequence = std::max<std::uint64_t>(highestSequence + 1, static_cast<std::uint64_t>(std::max<std::time_t>(now, 0)));
  return previous;
}

// A transfer file written to a temporary name, waiting for its rename.
struct Placement {
  std::string temporary;
  std::string serverName;
};

// Everything the commit step puts in place, already on disk under temporary names.
struct StagedRelease {
  std::vector<Placement> placements;
  std::string gateTemporary;
  std::string documentTemporary;
  std::uint64_t sequence = 0;  // of the signed document; 0 when unsigned
  std::string catalogueTemporary;
  std::string manifestTemporary;
  PublishSummary summary;
};

// Writes every new or changed transfer file, the gate, the catalogue and the
// manifest to temporary files: a refusal, a read error or a full disk up to
// here leaves the published state untouched.
StagedRelease StageRelease(const PublishOptions& options, const CheckedRelease& checked,
                           const PreviousPublication& previous, const DocRoot& root, Temporaries& temporaries,
                           std::time_t now, std::ostream& log) {
  StagedRelease staged;
  PublishManifest next;
  next.layout = options.layout;
  next.highestSequence = previous.manifest.highestSequence;
  const bool signing = checked.key.has_value();
  updater::ReleaseDocument document;
  bool runStampUsed = false;
  std::string catalogue;
  for (const PlannedFile& planned : checked.plan) {
    const ManifestEntry* before = nullptr;
    if (const auto found = previous.byPath.find(planned.pathUtf8); found != previous.byPath.end()) {
      before = found->second;
    }
    std::optional<ContentFacts> facts;
    if (before) {
      struct stat info {};
      if (::stat(planned.file->diskPath.c_str(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) == before->size) {
        facts = HashReleaseFile(*planned.file);
      }
    }
    const bool sameContent = before && facts && facts->sha256 == before->sha256 && facts->size == before->size;
    ManifestEntry entry{planned.pathUtf8, "", 0, "", std::nullopt, ""};
    if (sameContent && root.Kind(planned.serverName) == S_IFREG &&
        (!signing || ServedAsRecorded(root, planned.serverName, *before))) {
      entry.stamp = before->stamp;
      entry.size = facts->size;
      entry.sha256 = facts->sha256;
      entry.transferSize = before->transferSize;
      entry.transferSha256 = before->transferSha256;
      ++staged.summary.unchanged;
    } else {
      if (options.layout == Layout::kWindows) {
        for (const std::string& folder : ParentFolders(planned.serverName)) {
          const mode_t kind = root.Kind(folder);
          if (kind != 0 && kind != S_IFDIR) {
            throw std::runtime_error(root.Describe(folder) + ": cannot create the folder: a file is in the way");
          }
        }
      }
      Placement placement{"", planned.serverName};
      const ContentFacts written = WriteTransferTemporary(temporaries, *planned.file, placement.temporary);
      staged.placements.push_back(placement);
      entry.size = written.size;
      entry.sha256 = written.sha256;
      entry.transferSize = written.transferSize;
      entry.transferSha256 = written.transferSha256;
      if (before && written.sha256 == before->sha256 && written.size == before->size) {
        // Only its transfer file was missing (or the layout changed): same content, same stamp.
        entry.stamp = before->stamp;
        ++staged.summary.unchanged;
        log << "restored " << planned.pathUtf8 << "\n";
      } else {
        entry.stamp = FormatStamp(previous.runStamp);
        runStampUsed = true;
        ++(before ? staged.summary.changed : staged.summary.added);
        log << (before ? "changed  " : "new      ") << planned.pathUtf8 << "\n";
      }
    }
    const std::string line = os::ToCodePage936(planned.file->cataloguePath + u"|" + os::Utf8ToUtf16(entry.stamp));
    catalogue += line + "\r\n";
    if (signing) document.files.push_back({line, *entry.transferSize, entry.transferSha256, entry.size});
    next.entries.push_back(std::move(entry));
  }
  next.highestStamp = runStampUsed ? previous.runStamp : previous.highest;
  if (runStampUsed) staged.summary.stamp = FormatStamp(previous.runStamp);

  const std::string catalogueName(kCatalogueFileName);
  const std::string gateName(kGateFileName);
  const std::string manifestName(kManifestFileName);
  std::optional<std::string> gate = checked.gate;
  if (!gate && root.Kind(gateName) == 0) gate = "{}";
  if (gate && root.ReadFile(gateName) != gate) {
    staged.gateTemporary = temporaries.WriteBytes(*gate, "cannot write " + root.Describe(gateName));
  }
  const std::string compressedCatalogue = ZlibCompress(catalogue, 9);
  if (root.ReadFile(catalogueName) != compressedCatalogue) {
    staged.catalogueTemporary =
        temporaries.WriteBytes(compressedCatalogue, "cannot write " + root.Describe(catalogueName));
  }
  if (signing) {
    document.sequence = previous.nextSequence;
    document.published = now;
    if (options.validDays) document.expires = now + static_cast<std::time_t>(*options.validDays) * 86400;
    document.catalogueSize = compressedCatalogue.size();
    document.catalogueSha256 = crypto::ToHex(crypto::Sha256Of(compressedCatalogue));
    const std::string signedPart = updater::FormatSignedPart(document);
    const std::string documentName(updater::kReleaseDocumentFileName);
    staged.documentTemporary =
        temporaries.WriteBytes(updater::FormatReleaseDocument(signedPart, checked.key->Sign(signedPart)),
                               "cannot write " + root.Describe(documentName));
    next.highestSequence = document.sequence;
    staged.sequence = document.sequence;
  }
  const std::string manifestText = FormatManifest(next);
  if (root.ReadFile(manifestName) != manifestText) {
    staged.manifestTemporary = temporaries.WriteBytes(manifestText, "cannot write " + root.Describe(manifestName));
  }
  return staged;
}

// Transfer files first, then the gate and the catalogue, each by one rename:
// an updater sees the old catalogue or the new one, and the files the new
// one lists are all there before it appears.
void CommitRelease(const PublishOptions& options, const StagedRelease& staged, const DocRoot& root,
                   Temporaries& temporaries) {
  std::set<std::string> touchedFolders{""};
  for (const Placement& placement : staged.placements) {
    if (options.layout == Layout::kWindows) {
      CreateFolders(root, placement.serverName);
      for (const std::string& folder : ParentFolders(placement.serverName)) touchedFolders.insert(folder);
    }
    temporaries.PutInPlace(placement.temporary, placement.serverName);
  }
  for (const std::string& folder : touchedFolders) root.SyncFolder(folder);
  if (!staged.gateTemporary.empty()) temporaries.PutInPlace(staged.gateTemporary, std::string(kGateFileName));
  // The document before the catalogue: updaters ask for the document first,
  // so one that got the new document almost always gets the new catalogue
  // too. Any mixed pair fails its hash check and installs nothing.
  if (!staged.documentTemporary.empty()) {
    temporaries.PutInPlace(staged.documentTemporary, std::string(updater::kReleaseDocumentFileName));
  }
  if (!staged.catalogueTemporary.empty()) {
    temporaries.PutInPlace(staged.catalogueTemporary, std::string(kCatalogueFileName));
  }
  root.SyncFolder("");
  if (!staged.manifestTemporary.empty()) {
    temporaries.PutInPlace(staged.manifestTemporary, std::string(kManifestFileName));
    root.SyncFolder("");
  }
}

// Only once no catalogue lists them may the old transfer files go.
void RemoveStale(const CheckedRelease& checked, const PreviousPublication& previous, const DocRoot& root,
                 PublishSummary& summary, std::ostream& log) {
  std::set<std::string> currentNames;
  std::set<std::string> currentPaths;
  for (const PlannedFile& planned : checked.plan) {
    currentNames.insert(planned.serverName);
    currentPaths.insert(planned.pathUtf8);
  }
  for (const ManifestEntry& entry : previous.manifest.entries) {
    const std::string oldName = TransferFileName(os::Utf8ToUtf16(entry.path), previous.manifest.layout);
    if (currentPaths.count(entry.path) == 0) {
      ++summary.removed;
      log << "removed  " << entry.path << "\n";
    }
    if (currentNames.count(oldName) != 0) continue;
    if (::unlinkat(root.fd(), oldName.c_str(), 0) != 0 && errno != ENOENT) {
      log << "warning: cannot remove the old transfer file " << root.Describe(oldName) << ": "
          << std::strerror(errno) << "\n";
      continue;
    }
    std::vector<std::string> folders = ParentFolders(oldName);
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
      if (::unlinkat(root.fd(), folder->c_str(), AT_REMOVEDIR) != 0) break;  // not empty: still in use
    }
  }
}

}  // namespace

PublishSummary Publish(const PublishOptions& options, std::ostream& log) {
  const CheckedRelease checked = CheckRelease(options);

  DocRoot root(options.docRoot);
  root.Lock();
  root.RemoveLeftoverTemporaries();
  const std::time_t now = options.clock ? options.clock() : std::time(nullptr);
  const PreviousPublication previous = ReadPrevious(root, now, checked.key.has_value());

  Temporaries temporaries(root);
  StagedRelease staged = StageRelease(options, checked, previous, root, temporaries, now, log);
  CommitRelease(options, staged, root, temporaries);
  RemoveStale(checked, previous, root, staged.summary, log);
  staged.summary.sequence = staged.sequence;

  const PublishSummary& summary = staged.summary;
  log << "published " << checked.plan.size() << " files to " << options.docRoot.string() << ": " << summary.added
      << " new, " << summary.changed << " changed, " << summary.removed << " removed, " << summary.unchanged
      << " unchanged" << (summary.stamp.empty() ? "" : ", stamp " + summary.stamp) << "\n";
  if (staged.sequence != 0) {
    log << "signed release document " << updater::kReleaseDocumentFileName << ", sequence " << staged.sequence
        << "\n";
  } else {
    log << "unsigned release: no --key given; updaters that hold a public key (AutoUpdate.key) refuse it\n";
  }
  if (options.sequenceFile) {
    // Written by the updater's own writer, so the installer ships exactly
    // what the updater reads; only now, as a floor above the published
    // release would make new installations refuse it.
    const std::string file = options.sequenceFile->string();
    try {
      updater::StoreAcceptedSequence(os::Utf8ToUtf16(file), staged.sequence);
    } catch (const std::exception& error) {
      throw std::runtime_error("the release is published (sequence " + std::to_string(staged.sequence) +
                               ") but the sequence file " + Quoted(file) + " was not written: " + error.what());
    }
    log << "sequence file " << file << " (ship it in the installer as FilesDB.seq), sequence " << staged.sequence
        << "\n";
  }
  return summary;
}

int PublishCommand(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  static constexpr const char* kUsage =
      "usage: updater-publish [--layout linux|windows] [--gate FILE.json]\n"
      "                       [--key PRIVATE_KEY [--valid-days N] [--sequence-file FILE]] RELEASE_DIR DOCROOT_DIR\n"
      "       updater-publish --new-key PRIVATE_KEY PUBLIC_KEY\n";
  PublishOptions options;
  std::vector<std::string> positional;
  bool newKey = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--help" || argument == "-h") {
      out << kUsage;
      return 0;
    }
    if (argument == "--new-key") {
      newKey = true;
    } else if (argument == "--layout" || argument == "--gate" || argument == "--key" || argument == "--valid-days" ||
               argument == "--sequence-file") {
      if (i + 1 == arguments.size()) {
        err << "updater-publish: " << argument << " needs a value\n" << kUsage;
        return 2;
      }
      const std::string& value = arguments[++i];
      if (argument == "--gate") {
        options.gateFile = value;
      } else if (argument == "--key") {
        options.privateKey = value;
      } else if (argument == "--sequence-file") {
        options.sequenceFile = value;
      } else if (argument == "--valid-days") {
        int days = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), days);
        if (error != std::errc() || end != value.data() + value.size() || days < 1 || days > 36500) {
          err << "updater-publish: --valid-days takes a whole number of days from 1 to 36500, not "
              << Quoted(value) << "\n" << kUsage;
          return 2;
        }
        options.validDays = days;
      } else if (value == "linux") {
        options.layout = Layout::kLinux;
      } else if (value == "windows") {
        options.layout = Layout::kWindows;
      } else {
        err << "updater-publish: unknown layout " << Quoted(value) << "\n" << kUsage;
        return 2;
      }
    } else if (argument.starts_with("--")) {
      err << "updater-publish: unknown option " << Quoted(argument) << "\n" << kUsage;
      return 2;
    } else {
      positional.push_back(argument);
    }
  }
  if (positional.size() != 2 || ((options.validDays || options.sequenceFile) && !options.privateKey) ||
      (newKey && (options.privateKey || options.gateFile || options.validDays || options.sequenceFile))) {
    err << kUsage;
    return 2;
  }
  try {
    if (newKey) {
      CreateKeyPair(positional[0], positional[1]);
      out << "new signing key: private " << Quoted(positional[0]) << " (keep it secret, owner-only), public "
          << Quoted(positional[1]) << " (ship it beside the updater as AutoUpdate.key)\n";
      return 0;
    }
    options.releaseDir = positional[0];
    options.docRoot = positional[1];
    Publish(options, out);
  } catch (const std::exception& error) {
    err << "updater-publish: " << error.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace tools
