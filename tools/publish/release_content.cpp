/*
 * Each release file is opened through OpenReleaseFile and read in kChunk pieces. It is either only
 * hashed, or also compressed at zlib level 9 into a temporary transfer file, with a SHA-256 and a
 * byte count kept for both the original and the compressed bytes. ServedAsRecorded rereads a
 * served transfer file and compares it with a manifest entry.
 */
#include "tools/publish/release_content.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <stdexcept>

#include "platform/crypto/crypto.h"
#include "tools/zlib_stream.h"

namespace tools::publishing {
namespace {

Descriptor OpenReleaseFile(const ReleaseFile& file, const std::string& context) {
  // The type is checked with fstat on the opened descriptor, so it is that of the file actually
  // read; O_NOFOLLOW refuses links.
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

}  // namespace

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

ContentFacts WriteTransferTemporary(Temporaries& temporaries, const ReleaseFile& file, std::string& temporaryName) {
  const std::string readContext = ReadContext(file);
  const std::string writeContext =
      "cannot write the transfer file of release file " + Quoted(file.displayPath);
  Descriptor source = OpenReleaseFile(file, readContext);
  auto [name, target] = temporaries.Create(writeContext);
  // The name is handed out as soon as the file exists: if a later step throws, it stays pending
  // and Temporaries removes it.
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
    // Output is written once it reaches a chunk, and transferHash sees exactly the bytes written.
    if (output.size() >= kChunk) flush();
  }
  // Finish adds the compressor's last bytes, which the final flush writes even when nothing was
  // read.
  compressor.Finish(output);
  flush();
  Temporaries::Finish(target, writeContext);
  facts.sha256 = crypto::ToHex(hash.Final());
  facts.transferSha256 = crypto::ToHex(transferHash.Final());
  return facts;
}

bool ServedAsRecorded(const DocRoot& root, const std::string& serverName, const ManifestEntry& recorded) {
  // An entry without a recorded transfer size never matches, and a missing file or a link also
  // yields false rather than throwing.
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

}  // namespace tools::publishing
