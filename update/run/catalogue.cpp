#include "update/run/catalogue.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/http_client.h"
#include "platform/os/files.h"
#include "platform/os/process.h"
#include "platform/os/url_cache.h"
#include "transfer/unpack_file.h"
#include "update/log/run_log.h"
#include "update/records/difference.h"
#include "update/run/away_from_window.h"
#include "update/run/installation.h"
#include "update/run/whole_release.h"
#include "update/trust/accepted_sequence.h"
#include "update/trust/kept_release.h"

namespace updater {
namespace {

// Hands unpacked content to a file as it is inflated.
class WriterOutput : public transfer::OutputSink {
 public:
  explicit WriterOutput(os::Writer& writer) : writer_(writer) {}
  void Write(const char* data, std::size_t size) override { writer_.Write(data, size); }

 private:
  os::Writer& writer_;
};

std::int64_t NowUtc() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Keeps the body, the Content-Range of a partial answer and, for the kept
// copy, the server's validator of the document.
class DocumentSink : public http::BoundedStringSink {
 public:
  DocumentSink() : BoundedStringSink(kMaxReleaseDocumentBytes) {}
  void Start(const http::ResponseHead& head) override {
    BoundedStringSink::Start(head);
    condition = ConditionFor(head);
    contentRange = head.Header("Content-Range");
  }
  std::optional<HeaderLine> condition;
  std::string contentRange;
};

// Whether a request got no answer at all: it could not connect (TLS
// included), or its connection stayed silent or closed before any byte.
// That is the network, not the release, and reads as the server failing.
bool GotNoAnswer(const http::Result& result) {
  return !result && (result.failure == http::Failure::Connect || !result.answered);
}

// One request for the release document, with `headers` (none: the whole
// document, as without a kept one); logged. How the run ends when it
// failed: a request without any answer as a server that cannot be reached,
// any other as a release that does not verify.
std::optional<PhaseOutcome> RequestReleaseDocument(FormData& data, http::Client& client, const std::u16string& url,
                                                   std::vector<HeaderLine> headers, DocumentSink& sink,
                                                   http::Result& result) {
  client.extraHeaders = std::move(headers);
  result = client.Get(url, sink);
  client.extraHeaders.clear();
  data.Totals.bytes.fetch_add(static_cast<long long>(result.bytes));
  RunLog::Write("release", RunLog::Url(url) + " status=" + std::to_string(result.status) +
                               " bytes=" + std::to_string(result.bytes) +
                               (result ? "" : " failed: " + result.error) +
                               RunLog::Via(result.route, result.routeSource));
  if (result) return std::nullopt;
  const std::string reason = "release document request failed: " + result.error;
  if (!GotNoAnswer(result)) return VerificationFailure(reason);
  return ServerFailure(reason + (result.failure == http::Failure::BadUrl ? " (nothing sent)" : " (no answer)"));
}

// Keeps the verified document for the next run, or removes a kept one that
// the server gave no way to check. A failure only costs the next run the
// whole document.
void KeepReleaseDocument(const std::u16string& path, const std::string& keptUrl, bool alreadyKept,
                         const std::optional<HeaderLine>& condition, const std::string& document) {
  try {
    if (!condition) {
      if (!os::FileExists(path)) return;
      RunLog::Write("release", os::DeleteFileAt(path)
                                   ? "kept document removed: the server gives no ETag or Last-Modified"
                                   : "kept document not removed: the system refused to delete it");
      return;
    }
    if (alreadyKept) return;
    StoreKeptDocument(path, keptUrl, *condition, document);
  } catch (const std::exception& e) {
    RunLog::Write("release", std::string("kept document not stored: ") + e.what());
  }
}

// Fetches and verifies the signed release document before anything of the
// catalogue is used, and records its sequence once it verified. With a kept
// copy of the last verified document, only its first bytes are asked for
// while the server still has it; the kept copy then stands for the
// server's, verified again here, and one that does not verify is passed
// over for the whole document. Nothing on success; else how the run ends.
std::optional<PhaseOutcome> FetchReleaseDocument(FormData& data, http::Client& client) {
  const std::u16string url = data.UPURL + u"/" + names::kReleaseDocumentRequest;
  const std::u16string keptPath = LocalPath(data.ExePath, names::kKeptReleaseDocument);
  const std::string keptUrl = RunLog::Url(url);
  std::string whyNot;
  std::optional<KeptDocument> kept = ReadKeptDocument(keptPath, keptUrl, whyNot);
  if (!whyNot.empty()) RunLog::Write("release", "kept document not used: " + whyNot);

  auto sink = std::make_unique<DocumentSink>();
  http::Result result;
  bool keptStands = false;
  bool alreadyKept = false;  // the whole document arrived and is the kept one
  if (kept) {
    if (auto failed = RequestReleaseDocument(data, client, url, KeptDocumentCheck(*kept), *sink, result)) {
      return failed;
    }
    if (result.status == 206) {
      keptStands = ShowsKeptDocument(*kept, sink->contentRange, sink->body, whyNot);
      RunLog::Write("release", keptStands ? "the server's document is the kept one: kept document used"
                                          : "kept document not used: " + whyNot);
    } else {
      // The server has another document (or gives no parts) and sent it whole.
      alreadyKept = sink->condition == kept->condition && sink->body == kept->document;
    }
    // Up to 16 MiB, needed no more unless it stands for the server's.
    if (!keptStands) kept->document = std::string();
  }
  if (!keptStands && (!kept || result.status == 206)) {
    sink = std::make_unique<DocumentSink>();
    if (auto failed = RequestReleaseDocument(data, client, url, {}, *sink, result)) return failed;
  }
  os::DeleteUrlCacheEntry(url);
  if (data.PublicKeyPem.empty()) return VerificationFailure("no usable public key");

  const std::u16string sequencePath = LocalPath(data.ExePath, names::kAcceptedSequence);
  std::optional<std::uint64_t> recorded;
  try {
    recorded = ReadAcceptedSequence(sequencePath);
  } catch (const std::exception& e) {
    return VerificationFailure(std::string("accepted sequence: ") + e.what());
  }
  std::optional<std::uint64_t> lowest = recorded;
  if (data.SequenceFloor && (!lowest || *lowest < *data.SequenceFloor)) lowest = data.SequenceFloor;
  VerifiedRelease verified =
      VerifyReleaseDocument(keptStands ? kept->document : sink->body, data.PublicKeyPem, NowUtc(), lowest);
  if (keptStands && !verified.document) {
    // Damaged or replaced on disk, or no longer acceptable: the server's own
    // copy decides, as without a kept one.
    RunLog::Write("release", "kept document not used: " + verified.reason);
    kept.reset();
    keptStands = false;
    sink = std::make_unique<DocumentSink>();
    if (auto failed = RequestReleaseDocument(data, client, url, {}, *sink, result)) return failed;
    verified = VerifyReleaseDocument(sink->body, data.PublicKeyPem, NowUtc(), lowest);
  }
  if (!verified.document) return VerificationFailure(verified.reason);
  if (!recorded || verified.document->sequence > *recorded) {
    try {
      StoreAcceptedSequence(sequencePath, verified.document->sequence);
    } catch (const std::exception& e) {
      return VerificationFailure(std::string("accepted sequence not stored: ") + e.what());
    }
  }
  RunLog::Write("release", "verified: sequence=" + std::to_string(verified.document->sequence) +
                               " files=" + std::to_string(verified.document->files.size()));
  if (!keptStands) KeepReleaseDocument(keptPath, keptUrl, alreadyKept, sink->condition, sink->body);
  data.Release = std::move(verified.document);
  data.SignedFiles = std::make_unique<SignedFileIndex>(*data.Release);
  return std::nullopt;
}

// SFilesDB.rer is the run's own transient file, in a folder where others
// may create files: whatever is at its name (left by a run cut short, or
// planted: a link, a FIFO) is removed, never followed, and the file is
// made new, so nothing outside the folder is ever written through it.
std::unique_ptr<os::Writer> CreateCatalogueFile(const std::u16string& path) {
  if (os::DeleteFileAt(path)) {
    RunLog::Write("catalogue", "something was in the way at SFilesDB.rer (left by an earlier run, or put there): "
                               "removed, not followed");
  }
  std::unique_ptr<os::Writer> writer = os::CreateNewFile(path);
  if (!writer) throw os::Error("cannot create SFilesDB.rer: its name is taken by something that cannot be removed");
  return writer;
}

// Unpacks the catalogue transfer file into the catalogue file beside the
// program as it inflates, refusing content past `limit` before it is
// written: a small stream cannot fill the disk, nor memory once loaded.
// When unpacking fails, the file holds the transfer file as received.
void UnpackCatalogue(const std::string& packed, const std::u16string& path, std::uint64_t limit) {
  std::unique_ptr<os::Writer> writer = CreateCatalogueFile(path);
  try {
    WriterOutput output(*writer);
    transfer::StreamUnpacker unpacker(output, limit);
    unpacker.Feed(packed.data(), packed.size());
    unpacker.Finish();
    writer->Close();
  } catch (const std::exception&) {
    // The caller logs the failure; what stays behind is what arrived, in
    // the file just made (a name that is no longer a regular file of its
    // own is not written).
    writer.reset();
    os::WriteWholeFile(path, packed);
    throw;
  }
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

namespace {

// The catalogue phase up to the difference, away from the window's thread.
// Nothing: the difference is made and left in SFileDB.
std::optional<PhaseOutcome> FetchCatalogueAndCompare(FormData& data) {
  http::Client client;
  client.ConnectTimeout = data.CatalogueTimeouts.connectMs;
  client.ReadTimeout = data.CatalogueTimeouts.readMs;
  client.connector = data.Connector;
  client.proxies = data.Proxies.get();
  if (data.Signed) {
    if (std::optional<PhaseOutcome> ended = FetchReleaseDocument(data, client)) return ended;
  }
  const std::u16string catalogueUrl = data.UPURL + u"/" + names::kServerCatalogueRequest;
  const std::u16string cataloguePath = LocalPath(data.ExePath, names::kServerCatalogueFile);
  std::optional<std::string> catalogueTransfer;
  if (data.Release) {
    // The kept copy stands for the request only while it is byte for byte
    // the catalogue this release signed.
    const std::u16string keptPath = LocalPath(data.ExePath, names::kKeptCatalogue);
    std::string whyNot;
    catalogueTransfer = ReadKeptCatalogue(keptPath, *data.Release, whyNot);
    if (catalogueTransfer) {
      RunLog::Write("catalogue", "kept catalogue used: bytes=" + std::to_string(catalogueTransfer->size()) +
                                     " sha256=" + data.Release->catalogueSha256 + ", no request");
    } else if (!whyNot.empty()) {
      RunLog::Write("catalogue", "kept catalogue not used: " + whyNot);
    }
  }
  if (!catalogueTransfer) {
    // A signed run takes exactly the signed transfer file, so nothing past
    // its signed size is read.
    http::BoundedStringSink sink(data.Release ? data.Release->catalogueSize : kMaxCatalogueTransferBytes);
    const http::Result result = client.Get(catalogueUrl, sink);
    data.Totals.bytes.fetch_add(static_cast<long long>(result.bytes));
    RunLog::Write("catalogue", RunLog::Url(catalogueUrl) + " status=" + std::to_string(result.status) +
                                   " bytes=" + std::to_string(result.bytes) +
                                   (result ? "" : " failed: " + result.error) +
                                   RunLog::Via(result.route, result.routeSource));
    if (!result && data.Release && sink.PassedLimit()) {
      return VerificationFailure("catalogue is longer than the signed " + std::to_string(sink.limit()) + " bytes");
    }
    if (!result) return ServerFailure("catalogue request failed");
    if (data.Release) {
      const ReleaseCheck check = VerifyCatalogueTransfer(*data.Release, sink.body);
      if (!check.ok) return VerificationFailure(check.reason);
      try {
        StoreKeptCatalogue(LocalPath(data.ExePath, names::kKeptCatalogue), sink.body);
      } catch (const std::exception& e) {
        // Only the next run's request depends on it.
        RunLog::Write("catalogue", std::string("kept catalogue not stored: ") + e.what());
      }
    }
    catalogueTransfer = std::move(sink.body);
  }
  try {
    UnpackCatalogue(*catalogueTransfer, cataloguePath, kMaxCatalogueBytes);
  } catch (const transfer::UnpackLimitError&) {
    const std::string reason =
        "catalogue unpacks to more than " + std::to_string(kMaxCatalogueBytes) + " bytes";
    RunLog::Write("catalogue", "refused: " + reason);
    os::DeleteFileAt(cataloguePath);
    return ServerFailure(reason);
  }
  catalogueTransfer.reset();
  os::DeleteUrlCacheEntry(catalogueUrl);
  try {
    data.SFileDB.LoadFromFile(cataloguePath, static_cast<std::size_t>(kMaxCatalogueBytes), kMaxCatalogueLines);
  } catch (const TextList::TooManyLines& e) {
    const std::string reason = std::string("catalogue has ") + e.what();
    RunLog::Write("catalogue", "refused: " + reason);
    os::DeleteFileAt(cataloguePath);
    return ServerFailure(reason);
  }
  os::DeleteFileAt(cataloguePath);

  const std::u16string localPath = LocalPath(data.ExePath, names::kLocalCatalogue);
  try {
    if (os::FileExists(localPath)) data.LFileDB.LoadFromFile(localPath, kMaxLocalCatalogueBytes, kMaxCatalogueLines);
  } catch (const std::exception& e) {
    // An unreadable local catalogue (a link, no regular file, too large
    // included) counts as empty: everything is fetched. The run's first
    // record rewrites FilesDB whole, renamed over the name, never written
    // through it.
    RunLog::Write("catalogue", "local catalogue unreadable, taken as empty: " + std::string(e.what()));
    data.LFileDB.Clear();
  }
  const int serverLines = data.SFileDB.Count();
  const int localLines = data.LFileDB.Count();

  Difference(data.SFileDB, data.LFileDB, data.NewLFileDB, data.ExePath,
             [](const std::u16string& path) { return os::FileExists(path); });
  // The local lines are not needed after the difference.
  data.LFileDB.Clear();
  data.LFileDB.lines().shrink_to_fit();

  RunLog::Write("difference", "server lines=" + std::to_string(serverLines) +
                                  " local lines=" + std::to_string(localLines) +
                                  " new files=" + std::to_string(data.SFileDB.Count()));
  return std::nullopt;
}

}  // namespace

PhaseOutcome RunCataloguePhase(FormData& data, RunHost& host) {
  // Requests, unpacking and the difference's existence tests may take long:
  // the window goes on answering meanwhile.
  std::optional<PhaseOutcome> ended;
  AwayFromWindow(host, [&] { ended = FetchCatalogueAndCompare(data); });
  if (ended) return std::move(*ended);
  host.ShowStatus(u"检测到 " + DecimalText(data.SFileDB.Count()) + u"个新文件！");
  if (data.SFileDB.Empty()) {
    ForgetStagedFiles(data.ExePath);
    return PhaseOutcome::End("nothing new");
  }
  return PhaseOutcome::GoOn();
}

}  // namespace updater
