/*
 * Runs the catalogue phase of an update. A signed run first fetches and verifies the release
 * document; then the compressed server catalogue is fetched, checked against the release when
 * there is one, unpacked through a file beside the program and loaded together with the local
 * catalogue. Difference then works on the two, after which SFileDB's count is reported as the new
 * files. Request and verification failures return a PhaseOutcome that ends the run with a reason,
 * a status text and a 2000 ms pause. FetchReleaseDocument leaves data.Release and data.SignedFiles
 * set for what runs later.
 */
#include "update/catalogue.h"

#include <chrono>
#include <stdexcept>
#include <string>

#include "platform/http/http_client.h"
#include "platform/os/files.h"
#include "platform/os/process.h"
#include "platform/os/url_cache.h"
#include "transfer/unpack_file.h"
#include "update/accepted_sequence.h"
#include "update/difference.h"
#include "update/installation.h"
#include "update/run_log.h"

namespace updater {
namespace {

class StringSink : public http::BodySink {
 public:
  explicit StringSink(std::size_t limit = std::string::npos) : limit_(limit) {}
  void Write(const char* data, std::size_t size) override {
    // Written as a subtraction so it cannot overflow. With the default npos limit it never throws;
    // for the release document it rejects a body longer than kMaxReleaseDocumentBytes.
    if (size > limit_ - body.size()) throw std::runtime_error("longer than any release document");
    body.append(data, size);
  }
  std::string body;

 private:
  std::size_t limit_;
};

std::int64_t NowUtc() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Fetches and verifies the signed release document before anything of the
// catalogue is used, and records its sequence once it verified. Empty on
// success; else the reason.
std::string FetchReleaseDocument(FormData& data, http::Client& client) {
  const std::u16string url = data.UPURL + u"/" + names::kReleaseDocumentRequest;
  StringSink sink(kMaxReleaseDocumentBytes);
  const http::Result result = client.Get(url, sink);
  data.Totals.bytes.fetch_add(static_cast<long long>(result.bytes));
  RunLog::Write("release", RunLog::Url(url) + " status=" + std::to_string(result.status) +
                               " bytes=" + std::to_string(result.bytes) +
                               (result ? "" : " failed: " + result.error));
  if (!result) return "release document request failed: " + result.error;
  os::DeleteUrlCacheEntry(url);
  if (data.PublicKeyPem.empty()) return "no usable public key";

  const std::u16string sequencePath = LocalPath(data.ExePath, names::kAcceptedSequence);
  std::optional<std::uint64_t> recorded;
  try {
    recorded = ReadAcceptedSequence(sequencePath);
  } catch (const std::exception& e) {
    return std::string("accepted sequence: ") + e.what();
  }
  std::optional<std::uint64_t> lowest = recorded;
  // The lower bound handed to verification is the larger of the recorded sequence and the
  // configured floor: recorded 7 with floor 9 gives 9, recorded 12 with floor 9 gives 12, and
  // neither gives none.
  if (data.SequenceFloor && (!lowest || *lowest < *data.SequenceFloor)) lowest = data.SequenceFloor;
  VerifiedRelease verified = VerifyReleaseDocument(sink.body, data.PublicKeyPem, NowUtc(), lowest);
  if (!verified.document) return verified.reason;
  // Stored only when the sequence rises, so an equal one does not rewrite the file; a failed store
  // refuses the run even though the document verified.
  if (!recorded || verified.document->sequence > *recorded) {
    try {
      StoreAcceptedSequence(sequencePath, verified.document->sequence);
    } catch (const std::exception& e) {
      return std::string("accepted sequence not stored: ") + e.what();
    }
  }
  RunLog::Write("release", "verified: sequence=" + std::to_string(verified.document->sequence) +
                               " files=" + std::to_string(verified.document->files.size()));
  data.Release = std::move(verified.document);
  // The index is built over the document now held in data.Release.
  data.SignedFiles = std::make_unique<SignedFileIndex>(*data.Release);
  return std::string();
}

std::u16string DecimalText(long long value) {
  const std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

}  // namespace

PhaseOutcome ServerFailure(std::string reason) {
  PhaseOutcome outcome = PhaseOutcome::End(std::move(reason));
  outcome.statusText = u"连接服务器失败!";
  outcome.pauseMs = 2000;
  return outcome;
}

PhaseOutcome VerificationFailure(std::string reason) {
  RunLog::Write("release", "refused: " + reason);
  PhaseOutcome outcome = PhaseOutcome::End("release verification failed: " + reason);
  outcome.statusText = u"更新数据校验失败!";
  outcome.pauseMs = 2000;
  return outcome;
}

PhaseOutcome RunCataloguePhase(FormData& data, RunHost& host) {
  http::Client client;
  client.ConnectTimeout = kCatalogueTimeouts.connectMs;
  client.ReadTimeout = kCatalogueTimeouts.readMs;
  client.connector = data.Connector;
  if (data.Signed) {
    const std::string refused = FetchReleaseDocument(data, client);
    if (!refused.empty()) return VerificationFailure(refused);
  }
  const std::u16string catalogueUrl = data.UPURL + u"/" + names::kServerCatalogueRequest;
  const std::u16string cataloguePath = LocalPath(data.ExePath, names::kServerCatalogueFile);
  {
    StringSink sink;
    const http::Result result = client.Get(catalogueUrl, sink);
    data.Totals.bytes.fetch_add(static_cast<long long>(result.bytes));
    RunLog::Write("catalogue", RunLog::Url(catalogueUrl) + " status=" + std::to_string(result.status) +
                                   " bytes=" + std::to_string(result.bytes) +
                                   (result ? "" : " failed: " + result.error));
    if (!result) return ServerFailure("catalogue request failed");
    if (data.Release) {
      // Checked before the body touches the disk, so a catalogue that fails the check is never
      // written or unpacked.
      const ReleaseCheck check = VerifyCatalogueTransfer(*data.Release, sink.body);
      if (!check.ok) return VerificationFailure(check.reason);
    }
    // The compressed body goes to the file, which is then overwritten in place by its unpacked
    // text because UnpackFile reads from a path; an unpacking error passes out as an exception.
    os::WriteWholeFile(cataloguePath, sink.body);
  }
  {
    const std::string text = transfer::UnpackFile(cataloguePath);
    os::WriteWholeFile(cataloguePath, text);
  }
  os::DeleteUrlCacheEntry(catalogueUrl);
  data.SFileDB.LoadFromFile(cataloguePath);
  // The catalogue file exists only between these steps and is removed once loaded.
  os::DeleteFileAt(cataloguePath);

  const std::u16string localPath = LocalPath(data.ExePath, names::kLocalCatalogue);
  try {
    if (os::FileExists(localPath)) data.LFileDB.LoadFromFile(localPath);
  } catch (const std::exception& e) {
    // An unreadable local catalogue counts as empty: everything is fetched.
    RunLog::Write("catalogue", "local catalogue unreadable, taken as empty: " + std::string(e.what()));
    data.LFileDB.Clear();
  }
  // Counted before Difference, which leaves in SFileDB what is logged below as new files.
  const int serverLines = data.SFileDB.Count();
  const int localLines = data.LFileDB.Count();

  Difference(data.SFileDB, data.LFileDB, data.NewLFileDB, data.ExePath,
             [](const std::u16string& path) { return os::FileExists(path); });
  // The local lines are not needed after the difference.
  data.LFileDB.Clear();
  // shrink_to_fit asks the line storage to give back its memory as well.
  data.LFileDB.lines().shrink_to_fit();

  RunLog::Write("difference", "server lines=" + std::to_string(serverLines) +
                                  " local lines=" + std::to_string(localLines) +
                                  " new files=" + std::to_string(data.SFileDB.Count()));
  host.ShowStatus(u"检测到 " + DecimalText(data.SFileDB.Count()) + u"个新文件！");
  // An empty result ends the run here after the zero count is shown; otherwise the next phase
  // runs.
  if (data.SFileDB.Empty()) return PhaseOutcome::End("nothing new");
  return PhaseOutcome::GoOn();
}

}  // namespace updater
