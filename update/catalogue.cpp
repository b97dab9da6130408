#include "update/catalogue.h"

#include <string>

#include "platform/http/http_client.h"
#include "platform/os/files.h"
#include "platform/os/process.h"
#include "platform/os/url_cache.h"
#include "transfer/unpack_file.h"
#include "update/difference.h"
#include "update/workers.h"

namespace updater {

void RunCataloguePhase(FormData& data, RunHost& host) {
  http::Client client;
  client.ConnectTimeout = 5000;
  client.ReadTimeout = 300000;
  try {
    const std::u16string catalogueUrl = data.UPURL + u"/SFilesDB.rer.html";
    const std::u16string cataloguePath = data.ExePath + u"\\SFilesDB.rer";
    {
      const std::string compressed = client.GetBytes(catalogueUrl);
      os::WriteWholeFile(cataloguePath, compressed);
    }
    {
      const std::string text = transfer::UnpackFile(cataloguePath);
      os::WriteWholeFile(cataloguePath, text);
    }
    os::DeleteUrlCacheEntry(catalogueUrl);
    data.SFileDB.LoadFromFile(cataloguePath);
    os::DeleteFileAt(cataloguePath);

    try {
      const std::u16string localPath = data.ExePath + u"\\FilesDB";
      if (os::FileExists(localPath)) data.LFileDB.LoadFromFile(localPath);
    } catch (...) {
      // An unreadable local catalogue counts as empty: everything is fetched.
      data.LFileDB.Clear();
    }

    Difference(data.SFileDB, data.LFileDB, data.NewLFileDB, data.ExePath,
               [](const std::u16string& path) { return os::FileExists(path); });
    // The local lines are not needed after the difference.
    data.LFileDB.Clear();
    data.LFileDB.lines().shrink_to_fit();

    const std::string count = std::to_string(data.SFileDB.Count());
    host.ShowStatus(u"检测到 " + std::u16string(count.begin(), count.end()) + u"个新文件！");
    if (data.SFileDB.Empty()) {
      host.CloseByProgram();
      return;
    }
    RunDownloadPhase(data, host);
  } catch (...) {
    host.ShowStatus(u"连接服务器失败!");
    host.ProcessMessages();
    os::SleepMilliseconds(2000);
    host.CloseByProgram();
  }
}

}  // namespace updater
