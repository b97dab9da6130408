// The names of the atomic replace's temporary files, the same on every system.
#include <algorithm>
#include <atomic>

#include "platform/os/files.h"

namespace os {
namespace {

constexpr std::u16string_view kPrefix = u"~rer";
constexpr char16_t kDigits[] = u"0123456789abcdefghijklmnopqrstuvwxyz";
constexpr unsigned kBase = 36;
// Characters after the prefix: two, and more only in a crowded folder.
constexpr std::size_t kNarrowest = 2;
constexpr std::size_t kWidest = 4;
// Names tried at a width before a wider one is tried.
constexpr unsigned kTriesBeforeWidening = 64;

bool IsDigit(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z'); }

}  // namespace

SiblingTemporary CreateSiblingTemporary(std::u16string_view path, WriteUse use) {
  static std::atomic<unsigned> counter{0};
  const std::size_t slash = path.find_last_of(u"\\/");
  const std::size_t folderLength = slash == std::u16string_view::npos ? 0 : slash + 1;
  const std::u16string folder(path.substr(0, folderLength));
  // Never longer than path + ".html": a wider name only beside a longer one.
  const std::size_t leafLength = path.size() - folderLength;
  const std::size_t widest = std::max(kNarrowest, std::min(kWidest, leafLength + 1));
  // A taken name may be another file of the folder, a replace of this
  // process under way or something planted there: all are passed over. Once
  // a few names of a width are taken, the folder is crowded: go wider, and
  // sweep every name only at the widest.
  for (std::size_t width = kNarrowest; width <= widest; ++width) {
    unsigned names = 1;
    for (std::size_t i = 0; i < width; ++i) names *= kBase;
    const unsigned tries = width == widest ? names : std::min(names, kTriesBeforeWidening);
    for (unsigned attempt = 0; attempt < tries; ++attempt) {
      unsigned n = counter.fetch_add(1) % names;
      std::u16string candidate = folder + std::u16string(kPrefix);
      candidate.resize(candidate.size() + width);
      for (std::size_t i = candidate.size(); i > candidate.size() - width; --i) {
        candidate[i - 1] = kDigits[n % kBase];
        n /= kBase;
      }
      if (auto writer = CreateNewFile(candidate, use)) return {std::move(candidate), std::move(writer)};
    }
  }
  throw Error("no free temporary name in " + NativePath(folder));
}

bool IsSiblingTemporaryName(std::u16string_view name) {
  if (name.size() < kPrefix.size() + kNarrowest || name.size() > kPrefix.size() + kWidest ||
      name.substr(0, kPrefix.size()) != kPrefix) {
    return false;
  }
  for (const char16_t c : name.substr(kPrefix.size())) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

void WriteFileAtomically(std::u16string_view path, std::string_view bytes) { WriteFileAtomically(path, {bytes}); }

void WriteFileAtomically(std::u16string_view path, std::initializer_list<std::string_view> parts) {
  SiblingTemporary temporary = CreateSiblingTemporary(path);
  try {
    for (const std::string_view part : parts) temporary.writer->Write(part.data(), part.size());
    temporary.writer->Sync();
    temporary.writer->Close();
    temporary.writer.reset();
    ReplaceWithFile(temporary.path, path);
  } catch (...) {
    // The half-made content must not linger; the caller gets the reason.
    temporary.writer.reset();
    DeleteFileAt(temporary.path);
    throw;
  }
}

}  // namespace os
