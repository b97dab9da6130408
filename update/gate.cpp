#include "update/gate.h"

#include "platform/os/codepage.h"
#include "platform/os/files.h"
#include "platform/os/process.h"
#include "update/settings.h"

namespace updater {

std::uint32_t NextRandomSeed(std::uint32_t seed) { return seed * 134775813u + 1u; }

std::uint32_t RandomDraw(std::uint32_t& seed, std::uint32_t range) {
  seed = NextRandomSeed(seed);
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(seed) * range) >> 32);
}

std::u16string UpperAsciiLetters(std::u16string_view text) {
  std::u16string out(text);
  for (auto& c : out) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - (u'a' - u'A'));
  }
  return out;
}

bool ApplyGateResponse(const json::Value* response, const std::u16string& accountId,
                       std::u16string& upurl, std::int32_t& divisor) {
  const bool isObject = response != nullptr && response->IsObject();
  if (isObject) {
    if (const json::Value* url = response->Find(u"URL")) {
      std::u16string text = url->Text();
      if (!text.empty()) upurl = std::move(text);
    }
    if (const json::Value* random = response->Find(u"RANDOM")) {
      // The divisor keeps the low 32 bits of the 64-bit integer, read as signed.
      divisor = static_cast<std::int32_t>(static_cast<std::uint32_t>(random->Integer()));
    }
  }
  if (divisor == 0) return false;
  if (isObject) {
    if (const json::Value* accdb = response->Find(u"ACCDB")) {
      const std::u16string expected = Trim(accdb->Text());
      if (!accountId.empty() && !expected.empty() &&
          UpperAsciiLetters(accountId) != UpperAsciiLetters(expected)) {
        return false;
      }
    }
  }
  return true;
}

bool RunGate(FormData& data, RunHost& host) {
  host.StopTimer();
  for (const char16_t* name : {u"\\ZORIdedir.exe", u"\\ZEDIVE.exe"}) {
    if (os::IsFileInUse(os::AnsiRoundTrip(data.ExePath + name))) {
      host.CloseByProgram();
      return false;
    }
  }

  std::u16string accountId;
  std::int32_t divisor = 1;
  try {
    divisor = 1;
    accountId = ReadAccountIdentifier(data.ExePath);
    data.IdHTTP1.ConnectTimeout = 3000;
    data.IdHTTP1.ReadTimeout = 60000;
    const std::u16string body = data.IdHTTP1.GetText(data.UPURL + u"/?ACCDB=" + accountId);
    const std::optional<json::Value> response = json::ReadFirstValue(body);
    if (!ApplyGateResponse(response ? &*response : nullptr, accountId, data.UPURL, divisor)) {
      host.CloseByProgram();
      return false;
    }
  } catch (...) {
    // The gate imposes nothing when it cannot be asked or does not answer JSON.
  }

  if (os::FileExists(os::AnsiRoundTrip(data.ExePath + u"\\ZORIdedir.exe")) && !accountId.empty()) {
    std::uint32_t seed = os::HighResolutionCounterLow32();
    if (RandomDraw(seed, static_cast<std::uint32_t>(divisor)) != 0) {
      host.CloseByProgram();
      return false;
    }
  }
  return true;
}

}  // namespace updater
