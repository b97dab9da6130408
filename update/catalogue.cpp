#include "update/catalogue.h"

#include <stdexcept>
#include <string>

#include "platform/http/http_client.h"
#include "platform/os/files.h"
#include "platform/os/process.h"
#include "platform/os/url_cache.h"
#include "transfer/unpack_file.h"
#include "update/difference.h"
#include "update/installation.h"
#include "update/run_log.h"

namespace updater {
namespace {

class StringSink : public http::BodySink {
 public:
  void Write(const char* data, std::size_t size) override { body.append(data, size); }
  std::string body;
};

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

PhaseOutcome RunCataloguePhase(FormData& data, RunHost& host) {
  http::Client client;
  client.ConnectTimeout = kCatalogueTimeouts.connectMs;
  client.ReadTimeout = kCatalogueTimeouts.readMs;
  client.connector = data.Connector;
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
    os::WriteWholeFile(cataloguePath, sink.body);
  }
  {
    const std::string text = transfer::UnpackFile(cataloguePath);
    os::WriteWholeFile(cataloguePath, text);
  }
  os::DeleteUrlCacheEntry(catalogueUrl);
  data.SFileDB.LoadFromFile(cataloguePath);
  os::DeleteFileAt(cataloguePath);

  const std::u16string localPath = LocalPath(data.ExePath, names::kLocalCatalogue);
  try {
    if (os::FileExists(localPath)) data.LFileDB.LoadFromFile(localPath);
  } catch (const std::exception& e) {
    // An unreadable local catalogue counts as empty: everything is fetched.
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
  host.ShowStatus(u"检测到 " + DecimalText(data.SFileDB.Count()) + u"个新文件！");
  if (data.SFileDB.Empty()) return PhaseOutcome::End("nothing new");
  return PhaseOutcome::GoOn();
}

}  // namespace updater
