#pragma once
// The web server's folder as the publishing steps see it: every name is
// resolved against one open descriptor, and new files are first written under
// temporary names that no updater URL can reach.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/publish/file_io.h"

namespace tools::publishing {

// Held open for the whole run; its lock keeps two publications apart.
class DocRoot {
 public:
  explicit DocRoot(const std::filesystem::path& path);

  int fd() const { return fd_.get(); }
  std::string Describe(const std::string& name) const;

  void Lock();
  // Empty when the file is missing.
  std::optional<std::string> ReadFile(const std::string& name) const;
  // 0 when missing; else the st_mode type bits.
  mode_t Kind(const std::string& name) const;
  // The folder's own entry, so that the names in it survive a power cut; "" is the root.
  void SyncFolder(const std::string& folder) const;
  // What an earlier run that died left behind.
  void RemoveLeftoverTemporaries() const;

 private:
  std::filesystem::path path_;
  Descriptor fd_;
};

// Temporary files of this run; whatever was not put in place is removed when
// the run ends, so a failed run leaves the folder as it found it.
class Temporaries {
 public:
  explicit Temporaries(const DocRoot& root) : root_(root) {}
  ~Temporaries();
  Temporaries(const Temporaries&) = delete;
  Temporaries& operator=(const Temporaries&) = delete;

  std::pair<std::string, Descriptor> Create(const std::string& context);
  // Syncs and closes a file written through Create.
  static void Finish(Descriptor& fd, const std::string& context);
  // Returns the temporary name.
  std::string WriteBytes(std::string_view bytes, const std::string& context);
  void PutInPlace(const std::string& name, const std::string& finalName);

 private:
  const DocRoot& root_;
  std::set<std::string> pending_;
  int next_ = 0;
};

// The folders a Windows-layout name lies in, outermost first.
std::vector<std::string> ParentFolders(const std::string& name);

}  // namespace tools::publishing
