/*
 * Hashes and copies files the updater itself made in the installation folder. Every function opens
 * the file with os::OpenRegularFileReader and streams it through ReadHashed, which enforces the
 * size cap. Any exception becomes nullopt, with its message in `reason`. HashOwnFileKeptOpen hands
 * the open reader back only after a full read. CopyOwnFileChecked hashes and writes a sibling
 * temporary in one pass, and deletes that copy on any failure.
 */
#include "update/whole/own_file_hash.h"

#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/os/files.h"

namespace updater {

namespace {

// Reads the whole file through `reader` into `hash` (and `copy`, when
// given); throws past `maxBytes`. Lower-case hex of what was read.
std::string ReadHashed(os::ExclusiveReader& reader, std::uint64_t maxBytes, os::Writer* copy) {
  crypto::Sha256 hash;
  std::vector<char> buffer(256 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    const std::size_t got = reader.Read(buffer.data(), buffer.size());
    if (got == 0) break;
    total += got;
    // The cap is checked before the chunk is hashed or copied. With maxBytes of 300 KiB, a second
    // 256 KiB chunk brings the total to 512 KiB and throws, so that chunk never reaches the copy.
    if (total > maxBytes) throw std::runtime_error("larger than " + std::to_string(maxBytes) + " bytes");
    hash.Update(buffer.data(), got);
    if (copy) copy->Write(buffer.data(), got);
  }
  return crypto::ToHex(hash.Final());
}

}  // namespace

std::optional<std::string> HashOwnFile(std::u16string_view path, std::uint64_t maxBytes, std::string& reason) {
  try {
    return ReadHashed(*os::OpenRegularFileReader(path), maxBytes, nullptr);
  } catch (const std::exception& e) {
    reason = e.what();
    return std::nullopt;
  }
}

std::optional<std::string> HashOwnFileKeptOpen(std::u16string_view path, std::uint64_t maxBytes,
                                               std::unique_ptr<os::ExclusiveReader>& kept, std::string& reason) {
  try {
    std::unique_ptr<os::ExclusiveReader> reader = os::OpenRegularFileReader(path);
    std::string hash = ReadHashed(*reader, maxBytes, nullptr);
    // `kept` is assigned only after a successful read, so on failure the caller's reader is left
    // untouched.
    kept = std::move(reader);
    return hash;
  } catch (const std::exception& e) {
    reason = e.what();
    return std::nullopt;
  }
}

std::optional<std::u16string> CopyOwnFileChecked(std::u16string_view from, std::u16string_view installPath,
                                                 std::string_view sha256, std::uint64_t maxBytes,
                                                 std::string& reason) {
  std::u16string copyPath;
  try {
    const std::unique_ptr<os::ExclusiveReader> reader = os::OpenRegularFileReader(from);
    os::SiblingTemporary copy = os::CreateSiblingTemporary(installPath, os::WriteUse::Synced);
    copyPath = copy.path;
    if (ReadHashed(*reader, maxBytes, copy.writer.get()) != sha256) {
      throw std::runtime_error("its content is not the signed one");
    }
    // The copy is synced before its path is returned, so its content is durable before anything
    // relies on it.
    copy.writer->Sync();
    copy.writer->Close();
    return copyPath;
  } catch (const std::exception& e) {
    reason = e.what();
    // copyPath is set only once the temporary exists, so a source that fails to open leaves
    // nothing to delete.
    if (!copyPath.empty()) os::DeleteFileAt(copyPath);
    return std::nullopt;
  }
}

}  // namespace updater
