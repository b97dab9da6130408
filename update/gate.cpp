/*
 * Decides whether this run may go on. It ends the run when a target program is in use. Otherwise
 * it asks the gate URL with the account identifier and lets a JSON answer redirect the update URL,
 * stop the run or set a throttle divisor. A client installation with an account then draws a
 * number, so only about one run in `divisor` proceeds. DecideGate holds the rules and writes the
 * URL and divisor back through its references; RunGate does the request and logging around it.
 */
#include "update/gate.h"

#include "platform/http/charset.h"
#include "platform/os/codepage.h"
#include "platform/os/files.h"
#include "platform/os/process.h"
#include "update/installation.h"
#include "update/run_log.h"
#include "update/settings.h"

namespace updater {
namespace {

// Collects the whole answer body in memory, because the gate's JSON is parsed only after the
// request ends.
class TextSink : public http::BodySink {
 public:
  void Write(const char* data, std::size_t size) override { body.append(data, size); }
  std::string body;
};

}  // namespace

std::uint32_t NextRandomSeed(std::uint32_t seed) { return seed * 134775813u + 1u; }

// Steps the seed, then scales it into [0, range) by taking the high 32 bits of seed times range;
// e.g. seed 2^31 with range 4 gives (2^31*4)>>32 = 2, and a range of 1 always gives 0.
std::uint32_t RandomDraw(std::uint32_t& seed, std::uint32_t range) {
  seed = NextRandomSeed(seed);
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(seed) * range) >> 32);
}

// Only ASCII a-z change, so two identifiers compare case-blind for ASCII letters while every other
// character must match exactly.
std::u16string UpperAsciiLetters(std::u16string_view text) {
  std::u16string out(text);
  for (auto& c : out) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - (u'a' - u'A'));
  }
  return out;
}

GateDecision DecideGate(const json::Value* response, const std::u16string& accountId,
                        std::u16string& upurl, std::int32_t& divisor) {
  const bool isObject = response != nullptr && response->IsObject();
  if (isObject) {
    if (const json::Value* url = response->Find(u"URL")) {
      std::u16string text = url->Text();
      // An empty URL text keeps the current update URL instead of clearing it.
      if (!text.empty()) upurl = std::move(text);
    }
    if (const json::Value* random = response->Find(u"RANDOM")) {
      // The divisor keeps the low 32 bits of the 64-bit integer, read as signed.
      divisor = static_cast<std::int32_t>(static_cast<std::uint32_t>(random->Integer()));
    }
  }
  // Checked whether or not an answer came, so a divisor of 0 from the caller also stops the run,
  // and RANDOM 0 wins over an account mismatch.
  if (divisor == 0) return GateDecision::RandomZero;
  if (isObject) {
    if (const json::Value* accdb = response->Find(u"ACCDB")) {
      const std::u16string expected = Trim(accdb->Text());
      // An identifier missing on either side is no mismatch; only two non-empty identifiers that
      // differ beyond ASCII case stop the run.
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

PhaseOutcome RunGate(FormData& data) {
  // Either target in use ends the run before any request is made.
  for (const char16_t* name : {names::kClientTarget, names::kPosTarget}) {
    const std::u16string path = AnsiLocalPath(data.ExePath, name);
    if (os::IsFileInUse(path)) return PhaseOutcome::End("target in use: " + RunLog::Text(name));
  }

  const std::u16string accountId = ReadAccountIdentifier(data.ExePath);
  RunLog::Write("settings", "account=\"" + RunLog::Text(accountId) + "\"");
  // A divisor of 1 means no throttling: the draw below can then only be 0.
  std::int32_t divisor = 1;
  {
    data.IdHTTP1.ConnectTimeout = kGateTimeouts.connectMs;
    data.IdHTTP1.ReadTimeout = kGateTimeouts.readMs;
    data.IdHTTP1.connector = data.Connector;
    const std::u16string gateUrl = data.UPURL + u"/?ACCDB=" + accountId;
    TextSink sink;
    const http::Result result = data.IdHTTP1.Get(gateUrl, sink);
    const std::string request = RunLog::Url(gateUrl) + " status=" + std::to_string(result.status);
    if (!result) {
      // The gate imposes nothing when it cannot be asked.
      RunLog::Write("gate", request + " failed: " + result.error + "; no rules apply");
    } else {
      const std::optional<json::Value> response =
          json::ReadFirstValue(http::DecodeBody(result.contentType, sink.body));
      if (!response) {
        RunLog::Write("gate", request + " bytes=" + std::to_string(sink.body.size()) +
                                  " holds no JSON value; no rules apply");
      } else {
        // Kept so that a redirect is logged only when the answer changed the URL.
        const std::u16string before = data.UPURL;
        const GateDecision decision = DecideGate(&*response, accountId, data.UPURL, divisor);
        std::string details = request + " divisor=" + std::to_string(divisor);
        if (data.UPURL != before) details += " redirect=" + RunLog::Url(data.UPURL);
        RunLog::Write("gate", details);
        if (decision == GateDecision::RandomZero) return PhaseOutcome::End("gate: RANDOM is 0");
        if (decision == GateDecision::AccountMismatch) {
          return PhaseOutcome::End("gate: the answer is for another account");
        }
      }
    }
  }

  // Throttling applies only to an installed client with a known account; e.g. divisor 5 lets a run
  // go on only when the draw is 0, about one time in five.
  if (os::FileExists(AnsiLocalPath(data.ExePath, names::kClientTarget)) && !accountId.empty()) {
    std::uint32_t seed = os::HighResolutionCounterLow32();
    const std::uint32_t draw = RandomDraw(seed, static_cast<std::uint32_t>(divisor));
    RunLog::Write("throttle", "divisor=" + std::to_string(divisor) + " draw=" + std::to_string(draw));
    if (draw != 0) return PhaseOutcome::End("throttle: not this time");
  }
  return PhaseOutcome::GoOn();
}

}  // namespace updater
