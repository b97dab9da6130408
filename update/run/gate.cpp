#include "update/run/gate.h"

#include <exception>
#include <optional>

#include "platform/http/charset.h"
#include "platform/http/url.h"
#include "platform/os/codepage.h"
#include "platform/os/files.h"
#include "platform/os/process.h"
#include "update/log/run_log.h"
#include "update/run/installation.h"
#include "update/run/settings.h"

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

GateDecision DecideGate(const json::Value* response, const std::u16string& accountId,
                        std::u16string& upurl, std::int32_t& divisor, std::u16string* refusedUrl) {
  const bool isObject = response != nullptr && response->IsObject();
  if (isObject) {
    if (const json::Value* url = response->Find(u"URL")) {
      std::u16string text = url->Text();
      // Whoever can alter the gate's answer on its way could otherwise move
      // the rest of an https run, and what it installs, to plain http.
      if (!text.empty() && http::IsHttpsUrl(upurl) && !http::IsHttpsUrl(text)) {
        if (refusedUrl != nullptr) *refusedUrl = std::move(text);
      } else if (!text.empty()) {
        upurl = std::move(text);
      }
    }
    if (const json::Value* random = response->Find(u"RANDOM")) {
      // The divisor keeps the low 32 bits of the 64-bit integer, read as signed.
      divisor = static_cast<std::int32_t>(static_cast<std::uint32_t>(random->Integer()));
    }
  }
  if (divisor == 0) return GateDecision::RandomZero;
  if (isObject) {
    if (const json::Value* accdb = response->Find(u"ACCDB")) {
      const std::u16string expected = Trim(accdb->Text());
      if (!accountId.empty() && !expected.empty() &&
          UpperAsciiLetters(accountId) != UpperAsciiLetters(expected)) {
        return GateDecision::AccountMismatch;
      }
    }
  }
  return GateDecision::GoOn;
}

bool ApplyGateResponse(const json::Value* response, const std::u16string& accountId,
                       std::u16string& upurl, std::int32_t& divisor) {
  return DecideGate(response, accountId, upurl, divisor) == GateDecision::GoOn;
}

namespace {

// The gate request and its answer. Changes `data.UPURL` and `divisor` only
// once nothing can fail any more, so that a throw leaves both as they were.
// An outcome: the answer ends the run.
std::optional<PhaseOutcome> AskGate(FormData& data, const std::u16string& accountId, std::int32_t& divisor) {
  data.IdHTTP1.ConnectTimeout = kGateTimeouts.connectMs;
  data.IdHTTP1.ReadTimeout = kGateTimeouts.readMs;
  data.IdHTTP1.connector = data.Connector;
  data.IdHTTP1.proxies = data.Proxies.get();
  const std::u16string gateUrl = data.UPURL + u"/?ACCDB=" + accountId;
  http::BoundedStringSink sink(kMaxGateAnswerBytes);
  const http::Result result = data.IdHTTP1.Get(gateUrl, sink);
  const std::string request = RunLog::Url(gateUrl) + " status=" + std::to_string(result.status);
  const std::string via = RunLog::Via(result.route, result.routeSource);
  if (!result) {
    // The gate imposes nothing when it cannot be asked.
    RunLog::Write("gate", request + " failed: " + result.error + "; no rules apply" + via);
    return std::nullopt;
  }
  const std::optional<json::Value> response =
      json::ReadFirstValue(http::DecodeBody(result.contentType, sink.body));
  if (!response) {
    RunLog::Write("gate", request + " bytes=" + std::to_string(sink.body.size()) +
                              " holds no JSON value; no rules apply" + via);
    return std::nullopt;
  }
  std::u16string upurl = data.UPURL;
  std::int32_t answerDivisor = divisor;
  std::u16string refusedUrl;
  const GateDecision decision = DecideGate(&*response, accountId, upurl, answerDivisor, &refusedUrl);
  std::string details = request + " divisor=" + std::to_string(answerDivisor);
  if (upurl != data.UPURL) details += " redirect=" + RunLog::Url(upurl);
  if (!refusedUrl.empty()) {
    details += " redirect refused: " + RunLog::Url(refusedUrl) + " would leave https; the run keeps its own URL";
  }
  std::optional<PhaseOutcome> outcome;
  if (decision == GateDecision::RandomZero) outcome = PhaseOutcome::End("gate: RANDOM is 0");
  if (decision == GateDecision::AccountMismatch) outcome = PhaseOutcome::End("gate: the answer is for another account");
  RunLog::Write("gate", details + via);
  // Nothing below allocates.
  data.UPURL = std::move(upurl);
  divisor = answerDivisor;
  return outcome;
}

// Logs a gate phase that threw; never throws itself, even when composing
// the line runs out of memory too.
void LogGateThrow(const char* what) noexcept {
  try {
    RunLog::Write("gate", std::string("failed: ") + what + "; no rules apply");
  } catch (const std::exception&) {
    RunLog::Write("gate", what);
  }
}

}  // namespace

PhaseOutcome RunGate(FormData& data) {
  for (const char16_t* name : {names::kClientTarget, names::kPosTarget}) {
    const std::u16string path = AnsiLocalPath(data.ExePath, name);
    if (os::IsFileInUse(path)) return PhaseOutcome::End("target in use: " + RunLog::Text(name));
  }

  const std::u16string accountId = ReadAccountIdentifier(data.ExePath);
  RunLog::Write("settings", "account=\"" + RunLog::Text(accountId) + "\"");
  std::int32_t divisor = 1;
  std::optional<PhaseOutcome> ended;
  try {
    ended = AskGate(data, accountId, divisor);
  } catch (const std::exception& e) {
    // Out of memory, mostly: taken as a gate that could not be asked, with
    // the run's URL and divisor as they were.
    LogGateThrow(e.what());
  }
  if (ended) return std::move(*ended);

  if (os::FileExists(AnsiLocalPath(data.ExePath, names::kClientTarget)) && !accountId.empty()) {
    std::uint32_t seed = os::HighResolutionCounterLow32();
    const std::uint32_t draw = RandomDraw(seed, static_cast<std::uint32_t>(divisor));
    RunLog::Write("throttle", "divisor=" + std::to_string(divisor) + " draw=" + std::to_string(draw));
    if (draw != 0) return PhaseOutcome::End("throttle: not this time");
  }
  return PhaseOutcome::GoOn();
}

}  // namespace updater
