// Paths go to the wide-character calls unchanged: Windows takes the doubled
// separator of program paths as one.
#include <windows.h>

#include <atomic>
#include <climits>
#include <string>

#include "platform/os/files.h"
#include "platform/os/unicode.h"

namespace os {
namespace {

std::wstring Wide(std::u16string_view path) {
  return std::wstring(reinterpret_cast<const wchar_t*>(path.data()), path.size());
}

std::string Display(std::u16string_view path) { return Utf16ToUtf8(path); }

class Handle {
 public:
  explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
  ~Handle() { Reset(); }
  Handle(Handle&& other) noexcept : handle_(other.Release()) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE Release() {
    HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return handle;
  }
  void Reset() {
    if (valid()) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_;
};

Handle Open(std::u16string_view path, DWORD access, DWORD share, DWORD disposition,
            const char* purpose) {
  Handle handle(CreateFileW(Wide(path).c_str(), access, share, nullptr, disposition,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle.valid()) {
    ThrowLastError(std::string("cannot open") + purpose + " " + Display(path));
  }
  return handle;
}

// Refuses what a fixed name must not be: anything but a file on a disk (a
// pipe, a console, a device), a link or another reparse point (opened as
// itself, never followed), a folder.
void RequireRegularFile(HANDLE handle, const std::string& context) {
  SetLastError(NO_ERROR);
  const DWORD type = GetFileType(handle);
  if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) ThrowLastError(context);
  if (type != FILE_TYPE_DISK) throw Error(context + ": not a regular file");
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) ThrowLastError(context);
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    throw Error(context + ": is a link, not followed");
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) throw Error(context + ": not a regular file");
}

// Opens a name that must be a regular file and not a link (nor another
// reparse point): the link is opened as itself and refused.
Handle OpenRegular(std::u16string_view path, DWORD access, DWORD share, DWORD disposition,
                   const char* purpose) {
  const std::string context = std::string("cannot open") + purpose + " " + Display(path);
  Handle handle(CreateFileW(Wide(path).c_str(), access | FILE_READ_ATTRIBUTES, share, nullptr, disposition,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle.valid()) ThrowLastError(context);
  RequireRegularFile(handle.get(), context);
  return handle;
}

// Opens for writing with no sharing, emptied: a free name is created; a
// taken one must be a regular file, and is emptied only once it proved so
// and nobody else holds it.
Handle OpenForReplacing(std::u16string_view path, DWORD access) {
  Handle created(CreateFileW(Wide(path).c_str(), access, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (created.valid()) return created;
  const DWORD error = GetLastError();
  if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
    SetLastError(error);
    ThrowLastError("cannot open for writing " + Display(path));
  }
  Handle handle = OpenRegular(path, access, 0, OPEN_EXISTING, " for writing");
  if (!SetEndOfFile(handle.get())) ThrowLastError("cannot truncate " + Display(path));
  return handle;
}

void WriteAll(HANDLE handle, const char* data, std::size_t size, std::u16string_view path) {
  while (size > 0) {
    const DWORD piece = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(handle, data, piece, &written, nullptr)) {
      ThrowLastError("cannot write " + Display(path));
    }
    data += written;
    size -= written;
  }
}

class WinReader : public ExclusiveReader {
 public:
  WinReader(Handle handle, std::u16string_view path) : handle_(std::move(handle)), path_(path) {}
  std::size_t Read(char* buffer, std::size_t size) override {
    const DWORD piece = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD got = 0;
    if (!ReadFile(handle_.get(), buffer, piece, &got, nullptr)) {
      ThrowLastError("cannot read " + Display(path_));
    }
    return got;
  }

 private:
  Handle handle_;
  std::u16string path_;
};

class WinWriter : public Writer {
 public:
  WinWriter(Handle handle, std::u16string_view path) : handle_(std::move(handle)), path_(path) {}
  void Write(const char* data, std::size_t size) override {
    EnsureOpen();
    WriteAll(handle_.get(), data, size, path_);
  }
  void Sync() override {
    EnsureOpen();
    if (!FlushFileBuffers(handle_.get())) ThrowLastError("cannot flush " + Display(path_));
  }
  void Close() override {
    if (!handle_.valid()) return;
    if (!CloseHandle(handle_.Release())) ThrowLastError("cannot close " + Display(path_));
  }

 private:
  void EnsureOpen() {
    if (!handle_.valid()) throw Error("cannot write " + Display(path_) + ": already closed");
  }
  Handle handle_;
  std::u16string path_;
};

}  // namespace

std::string NativePath(std::u16string_view path) { return Utf16ToUtf8(path); }

bool FileExists(std::u16string_view path) {
  const std::wstring wide = Wide(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return false;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      // A link counts when its target can be read, or is merely held by another program.
      Handle target(CreateFileW(wide.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr));
      return target.valid() || GetLastError() == ERROR_SHARING_VIOLATION;
    }
    return true;
  }
  const DWORD error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
      error == ERROR_INVALID_NAME) {
    return false;
  }
  // Attributes unreadable for another reason (access denied, locked): ask the folder.
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(wide.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  return (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool DirectoryExists(std::u16string_view path) {
  const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool IsPlainFile(std::u16string_view path) {
  // The attributes of a link are its own, not its target's.
  const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
}

bool IsFileInUse(std::u16string_view path) {
  if (!FileExists(path)) return false;
  Handle handle(CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return !handle.valid();
}

std::vector<bool> FilesInUse(const std::vector<std::u16string>& paths) {
  std::vector<bool> inUse;
  inUse.reserve(paths.size());
  for (const std::u16string& path : paths) inUse.push_back(IsFileInUse(path));
  return inUse;
}

bool CreateOneDirectory(std::u16string_view path) {
  return CreateDirectoryW(Wide(path).c_str(), nullptr) != 0;
}

// Nothing to do: Windows has no folder sync for programs without backup
// rights, and none is needed on NTFS, which logs its metadata changes in
// order: flushing any later write (FlushFileBuffers, a write-through rename)
// commits the log up to it, a folder's earlier creation included.
bool SyncDirectory(std::u16string_view) { return true; }

bool DeleteFileAt(std::u16string_view path) { return DeleteFileW(Wide(path).c_str()) != 0; }

std::string ReadFileDenyWrite(std::u16string_view path) {
  Handle handle = Open(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, "");
  std::string content;
  LARGE_INTEGER size;
  if (GetFileSizeEx(handle.get(), &size) && size.QuadPart > 0) {
    content.reserve(static_cast<std::size_t>(size.QuadPart));
  }
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(handle.get(), buffer, sizeof buffer, &got, nullptr)) {
      ThrowLastError("cannot read " + Display(path));
    }
    if (got == 0) break;
    content.append(buffer, got);
  }
  return content;
}

std::string ReadRegularFile(std::u16string_view path, std::size_t maxBytes) {
  // Others may read it meanwhile, not write it.
  Handle handle = OpenRegular(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, "");
  const std::string tooLarge = "cannot read " + Display(path) + ": larger than " + std::to_string(maxBytes) + " bytes";
  LARGE_INTEGER size;
  if (!GetFileSizeEx(handle.get(), &size)) ThrowLastError("cannot read " + Display(path));
  if (static_cast<unsigned long long>(size.QuadPart) > maxBytes) throw Error(tooLarge);
  std::string content;
  content.reserve(static_cast<std::size_t>(size.QuadPart));
  // One byte past the bound is enough to know: a file that grows while it
  // is read is refused as well, never read to its end.
  const std::size_t wanted = maxBytes == SIZE_MAX ? maxBytes : maxBytes + 1;
  char buffer[65536];
  while (content.size() < wanted) {
    const std::size_t left = wanted - content.size();
    const DWORD piece = left < sizeof buffer ? static_cast<DWORD>(left) : static_cast<DWORD>(sizeof buffer);
    DWORD got = 0;
    if (!ReadFile(handle.get(), buffer, piece, &got, nullptr)) ThrowLastError("cannot read " + Display(path));
    if (got == 0) break;
    content.append(buffer, got);
  }
  if (content.size() > maxBytes) throw Error(tooLarge);
  return content;
}

void WriteWholeFile(std::u16string_view path, std::string_view bytes) {
  Handle handle = OpenForReplacing(path, GENERIC_WRITE);
  WriteAll(handle.get(), bytes.data(), bytes.size(), path);
  if (!CloseHandle(handle.Release())) ThrowLastError("cannot close " + Display(path));
}

std::unique_ptr<ExclusiveReader> OpenExclusiveReader(std::u16string_view path) {
  return std::make_unique<WinReader>(Open(path, GENERIC_READ, 0, OPEN_EXISTING, ""), path);
}

std::unique_ptr<Writer> CreateWriter(std::u16string_view path, WriteUse) {
  return std::make_unique<WinWriter>(OpenForReplacing(path, GENERIC_READ | GENERIC_WRITE), path);
}

std::unique_ptr<Writer> CreateNewFile(std::u16string_view path, WriteUse) {
  // CREATE_NEW refuses any name that exists; with FILE_FLAG_OPEN_REPARSE_POINT
  // a link there is the name itself, never its target.
  const std::wstring wide = Wide(path);
  Handle handle(CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle.valid()) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return nullptr;
    // A folder of that name, or a file being deleted, answers "access denied".
    if (error == ERROR_ACCESS_DENIED && GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES) return nullptr;
    SetLastError(error);
    ThrowLastError("cannot create " + Display(path));
  }
  return std::make_unique<WinWriter>(std::move(handle), path);
}

std::unique_ptr<Writer> OpenAppender(std::u16string_view path) {
  Handle handle = OpenRegular(path, GENERIC_WRITE, 0, OPEN_EXISTING, " for appending");
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(handle.get(), zero, nullptr, FILE_END)) {
    ThrowLastError("cannot seek to the end of " + Display(path));
  }
  return std::make_unique<WinWriter>(std::move(handle), path);
}

void ReplaceWithFile(std::u16string_view from, std::u16string_view to, FolderSync) {
  if (!MoveFileExW(Wide(from).c_str(), Wide(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ThrowLastError("cannot replace " + Display(to) + " with " + Display(from));
  }
}

std::vector<std::u16string> ListFiles(std::u16string_view folder) {
  std::vector<std::u16string> names;
  std::u16string pattern(folder);
  if (!pattern.empty() && pattern.back() != u'\\' && pattern.back() != u'/') pattern += u'\\';
  pattern += u'*';
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(Wide(pattern).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
      continue;
    }
    names.emplace_back(reinterpret_cast<const char16_t*>(found.cFileName));
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

std::int64_t FileSize(std::u16string_view path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return -1;
  }
  return (static_cast<std::int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::optional<std::uint64_t> FreeBytesAvailable(std::u16string_view folder) {
  ULARGE_INTEGER available;
  if (!GetDiskFreeSpaceExW(Wide(folder).c_str(), &available, nullptr, nullptr)) return std::nullopt;
  return available.QuadPart;
}

std::unique_ptr<ExclusiveReader> OpenRegularFileReader(std::u16string_view path) {
  // The reparse point itself is opened, never what it points to.
  Handle handle(CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!handle.valid()) ThrowLastError("cannot open " + Display(path));
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(handle.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    throw Error("cannot open " + Display(path) + ": not a regular file");
  }
  return std::make_unique<WinReader>(std::move(handle), path);
}

// Files an elevated administrator creates belong to the Administrators group,
// not to the user: an owner check would refuse the updater's own files.
std::optional<bool> OwnedByThisUser(std::u16string_view) { return std::nullopt; }

void MakeRunnableLike(std::u16string_view, std::u16string_view) {}

bool SameFileName(std::u16string_view a, std::u16string_view b) {
  const auto trimmed = [](std::u16string_view name) {
    while (!name.empty() && (name.back() == u'.' || name.back() == u' ')) name.remove_suffix(1);
    return name;
  };
  a = trimmed(a);
  b = trimmed(b);
  return CompareStringOrdinal(reinterpret_cast<const wchar_t*>(a.data()), static_cast<int>(a.size()),
                              reinterpret_cast<const wchar_t*>(b.data()), static_cast<int>(b.size()),
                              TRUE) == CSTR_EQUAL;
}

}  // namespace os
