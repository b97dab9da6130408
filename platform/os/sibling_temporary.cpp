// The names of the atomic replace's temporary files, the same on every system.
#include <atomic>

#include "platform/os/files.h"

namespace os {
namespace {

constexpr std::u16string_view kPrefix = u"~rer";
constexpr char16_t kDigits[] = u"0123456789abcdefghijklmnopqrstuvwxyz";
constexpr unsigned kBase = 36;
constexpr unsigned kNames = kBase * kBase;

bool IsDigit(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z'); }

}  // namespace

SiblingTemporary CreateSiblingTemporary(std::u16string_view path, WriteUse use) {
  static std::atomic<unsigned> counter{0};
  const std::size_t slash = path.find_last_of(u"\\/");
  const std::u16string folder(path.substr(0, slash == std::u16string_view::npos ? 0 : slash + 1));
  // A taken name may be another file of the folder, a replace of this
  // process under way or something planted there: all are passed over.
  for (unsigned tries = 0; tries < kNames; ++tries) {
    const unsigned n = counter.fetch_add(1) % kNames;
    std::u16string candidate = folder + std::u16string(kPrefix) + kDigits[n / kBase] + kDigits[n % kBase];
    if (auto writer = CreateNewFile(candidate, use)) return {std::move(candidate), std::move(writer)};
  }
  throw Error("no free temporary name in " + NativePath(folder));
}

bool IsSiblingTemporaryName(std::u16string_view name) {
  return name.size() == kPrefix.size() + 2 && name.substr(0, kPrefix.size()) == kPrefix &&
         IsDigit(name[kPrefix.size()]) && IsDigit(name[kPrefix.size() + 1]);
}

}  // namespace os
