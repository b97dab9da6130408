#pragma once
// File probes and file I/O on program paths. A program path is UTF-16 text as
// the program forms it (installation folder + "\" + name, the doubled
// separator included). On POSIX every "\" stands for "/" and the name reaches
// the file system as UTF-8. Probes never throw; I/O throws os::Error.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/error.h"

namespace os {

// The path as the file system gets it (UTF-8 on POSIX, "\" -> "/").
std::string NativePath(std::u16string_view path);

// True when the path names an existing file (a folder does not count).
bool FileExists(std::u16string_view path);
bool DirectoryExists(std::u16string_view path);
// True when the name itself is a regular file: not a link (nor another
// reparse point), a folder, a FIFO or a device. Follows no link.
bool IsPlainFile(std::u16string_view path);
// True when the file exists and cannot be opened exclusively for reading and
// writing right now: held open by another process, read-only, not writable,
// a running program's file.
bool IsFileInUse(std::u16string_view path);
// IsFileInUse for many files, cheaper than one call each where the system
// must look through every program's open files to tell (POSIX).
std::vector<bool> FilesInUse(const std::vector<std::u16string>& paths);

// Creates one folder level; false when it failed (parent missing, exists as a file...).
bool CreateOneDirectory(std::u16string_view path);
// Makes the names in a folder durable (files and folders created, renamed or
// removed in it), as a new name survives a power cut only then; false when
// the system could not.
bool SyncDirectory(std::u16string_view path);
// Deletes a file; false when it failed.
bool DeleteFileAt(std::u16string_view path);

// Reads a whole file, letting others read it but not write it.
std::string ReadFileDenyWrite(std::u16string_view path);
// The same for a file under a fixed name in a folder others may write to:
// the name is not followed if it is a link (or another reparse point), it
// must be a regular file (a FIFO or a device is refused at once, never
// waited for), and more than `maxBytes` is refused before it is read; no
// more than one byte past the bound is ever read, so a file that grows
// meanwhile is refused too. Throws os::Error naming the reason.
std::string ReadRegularFile(std::u16string_view path, std::size_t maxBytes);
// Creates or replaces a file, opened for writing with no sharing. A name
// that is taken must be a regular file itself: a link there is refused,
// never written through, as is a FIFO or a device.
void WriteWholeFile(std::u16string_view path, std::string_view bytes);

// Sequential reader of an existing file opened with no sharing at all.
class ExclusiveReader {
 public:
  virtual ~ExclusiveReader() = default;
  // Up to `size` bytes; 0 at the end of the file.
  virtual std::size_t Read(char* buffer, std::size_t size) = 0;
};
std::unique_ptr<ExclusiveReader> OpenExclusiveReader(std::u16string_view path);

// Writer that creates or truncates a file (an existing one only when it is
// a regular file and no link, as for WriteWholeFile). Sync() makes the
// content durable.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(const char* data, std::size_t size) = 0;
  // Hands what is written so far to the disk without waiting for it, where
  // the system allows: several files written back together, then synced
  // one by one, cost about one sync. A hint only: Sync reports failures.
  virtual void StartWriteBack() {}
  virtual void Sync() = 0;
  virtual void Close() = 0;
};
// How a new file will be used: Synced files are made durable with Sync()
// before they count, so a large one is handed to the disk while it is still
// being written, and the final Sync() finds little left to do.
enum class WriteUse { Plain, Synced };
std::unique_ptr<Writer> CreateWriter(std::u16string_view path, WriteUse use = WriteUse::Plain);
// Opens an existing file for appending at its end (for cheap catalogue
// appends). Only a regular file that is the name itself: a link is refused,
// never written through, as is a FIFO or a device.
std::unique_ptr<Writer> OpenAppender(std::u16string_view path);

// When the rename itself becomes durable: at once, or when the caller syncs
// the folder (so that renames close together share one folder sync).
enum class FolderSync { Now, ByCaller };

// Atomically puts `from` in place of `to` (replacing it) with the data written
// through to disk, so a crash leaves the old or the new content. On Windows
// the move is written through in any case.
void ReplaceWithFile(std::u16string_view from, std::u16string_view to, FolderSync folderSync = FolderSync::Now);

// Creates a new file and opens it for writing. Only a name nothing holds is
// taken: a file, a folder or a link (even one to nowhere, which is not
// followed) makes it return nullptr. Any other failure throws os::Error.
std::unique_ptr<Writer> CreateNewFile(std::u16string_view path, WriteUse use = WriteUse::Plain);

// A new sibling temporary file for `path`, open for writing, in the same
// folder (the atomic replace needs the same file system): a short name,
// "~rer" and two characters 0-9 a-z; in a folder crowded with them (a whole
// release staged beside its installed files), three or four where the
// length below allows. It is created, never opened, so nothing
// planted in the folder under such a name (a link to a file elsewhere, a
// dangling link) is followed or written: a taken name is passed over for
// the next, each name tried at most once. It is never longer than `path` +
// ".html", the updater's own temporary download, so whatever path can be
// downloaded near the system's path length limit can also be replaced.
// Throws os::Error when every name is taken or the folder refuses.
struct SiblingTemporary {
  std::u16string path;
  std::unique_ptr<Writer> writer;
};
SiblingTemporary CreateSiblingTemporary(std::u16string_view path, WriteUse use = WriteUse::Plain);
// Whether a file name has the form of CreateSiblingTemporary's names: what an
// interrupted replace leaves behind.
bool IsSiblingTemporaryName(std::u16string_view name);

// Puts `bytes` in place of the file's content atomically: written to a
// sibling temporary, made durable, then renamed over the file (the rename
// made durable too), so a crash leaves the old content or the new one.
// Throws os::Error; the temporary never lingers after a failure.
void WriteFileAtomically(std::u16string_view path, std::string_view bytes);
// The same with the content in parts, written one after the other: a large
// content needs no copy to be put after a short one.
void WriteFileAtomically(std::u16string_view path, std::initializer_list<std::string_view> parts);

// The bytes the current user may still write on the volume that holds the
// folder; nullopt when the system cannot tell.
std::optional<std::uint64_t> FreeBytesAvailable(std::u16string_view folder);

// The names of the files (not folders) in a folder; empty when it cannot be
// listed.
std::vector<std::u16string> ListFiles(std::u16string_view folder);

// Size of a file in bytes, or -1 when it cannot be read.
std::int64_t FileSize(std::u16string_view path);

// A reader of a file the updater made itself in a folder others may write
// to (a staged file, an old file set aside): the name is not followed if it
// is a link (or another reparse point) and must be a regular file; others
// may read it meanwhile but not write it (Windows; POSIX has no such mode).
// Throws os::Error naming the reason.
std::unique_ptr<ExclusiveReader> OpenRegularFileReader(std::u16string_view path);

// Whether the file (not followed if a link) belongs to the user this
// process runs as; nullopt where the system gives no owner to compare.
std::optional<bool> OwnedByThisUser(std::u16string_view path);

// Whether two names in one folder name the same file as this system's file
// names compare: case folded by the system's own table (and trailing dots
// and blanks dropped) on Windows, byte for byte on POSIX.
bool SameFileName(std::u16string_view a, std::u16string_view b);

// Gives a file of ours (not followed if a link) the permission bits of
// `model`, the running program, so that it can be started as a program the
// same way (POSIX; Windows starts any program file). Throws os::Error.
void MakeRunnableLike(std::u16string_view path, std::u16string_view model);

}  // namespace os
