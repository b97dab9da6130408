#include "update/download.h"

#include <memory>

#include "platform/http/http_client.h"
#include "platform/os/codepage.h"
#include "platform/os/files.h"
#include "platform/os/url_cache.h"
#include "transfer/unpack_file.h"
#include "update/http_form_encode.h"
#include "update/path_guard.h"

namespace updater {
namespace {

// Streams the response body into the temporary file, created on the first
// bytes so that a failed request leaves no file behind.
class TemporaryFileSink : public http::BodySink {
 public:
  explicit TemporaryFileSink(std::u16string path) : path_(std::move(path)) {}
  void Write(const char* data, std::size_t size) override {
    Open();
    writer_->Write(data, size);
  }
  void Open() {
    if (!writer_) writer_ = os::CreateWriter(path_);
  }
  void Finish() {
    Open();
    writer_->Close();
    writer_.reset();
  }
  bool opened() const { return writer_ != nullptr; }
  void Abandon() {
    if (writer_) {
      try {
        writer_->Close();
      } catch (...) {
      }
      writer_.reset();
      os::DeleteFileAt(path_);
    }
  }

 private:
  std::u16string path_;
  std::unique_ptr<os::Writer> writer_;
};

class WriterSink : public transfer::OutputSink {
 public:
  explicit WriterSink(os::Writer& writer) : writer_(writer) {}
  void Write(const char* data, std::size_t size) override { writer_.Write(data, size); }

 private:
  os::Writer& writer_;
};

// Unpacks the temporary file into a sibling of the install path and puts it
// in place only once the whole stream has checked out, so a bad or cut-off
// file leaves the installed file as it was.
void InstallFromTemporary(const std::u16string& temporaryPath, const std::u16string& installPath) {
  if (os::IsFileInUse(installPath)) {
    throw os::Error("install path is in use or read-only");
  }
  const std::u16string sibling = os::SiblingTemporaryPath(installPath);
  try {
    auto writer = os::CreateWriter(sibling);
    WriterSink sink(*writer);
    transfer::UnpackFileTo(temporaryPath, sink);
    writer->Sync();
    writer->Close();
    writer.reset();
    os::ReplaceWithFile(sibling, installPath);
  } catch (...) {
    os::DeleteFileAt(sibling);
    throw;
  }
}

}  // namespace

std::u16string FileUrl(const std::u16string& serverBaseUrl, const std::u16string& relativePath) {
  const std::string encoded = HttpFormEncode(os::ToAnsi(relativePath));
  return serverBaseUrl + u"/" + std::u16string(encoded.begin(), encoded.end()) + u".html";
}

void SaveLocalCatalogue(FormData& data, const std::u16string& exePath) {
  const std::u16string path = exePath + u"\\FilesDB";
  TextList& list = data.NewLFileDB;
  CatalogueFileState& state = data.FilesDBState;
  const auto count = static_cast<std::size_t>(list.Count());
  const bool wasMatching = state.matchesList;
  state.matchesList = false;
  if (wasMatching && count == state.linesInFile + 1) {
    auto appender = os::OpenAppender(path);
    const std::string bytes = list.EncodeLine(list.FullLine(list.Count() - 1));
    appender->Write(bytes.data(), bytes.size());
    appender->Sync();
    appender->Close();
  } else {
    const std::u16string temporary = os::SiblingTemporaryPath(path);
    try {
      auto writer = os::CreateWriter(temporary);
      const std::string bytes = list.SaveToBytes();
      writer->Write(bytes.data(), bytes.size());
      writer->Sync();
      writer->Close();
      writer.reset();
      os::ReplaceWithFile(temporary, path);
    } catch (...) {
      os::DeleteFileAt(temporary);
      throw;
    }
  }
  state.matchesList = true;
  state.linesInFile = count;
}

bool DownloadFile(FormData& data, RunHost& host, const std::u16string& relativePath,
                  const std::u16string& serverBaseUrl, const std::u16string& exePath,
                  const std::u16string& catalogueLine) {
  if (!IsSafeRelativePath(relativePath)) return false;

  const std::u16string fileUrl = FileUrl(serverBaseUrl, relativePath);
  const std::u16string temporaryPath = exePath + u"\\" + relativePath + u".html";
  const std::u16string installPath = exePath + relativePath;

  // Request and temporary file: a failure here leaves the run state alone.
  {
    TemporaryFileSink sink(temporaryPath);
    try {
      http::Client client;
      client.ConnectTimeout = 5000;
      client.ReadTimeout = 900000;
      client.GetToSink(fileUrl, sink);
      sink.Finish();
    } catch (...) {
      sink.Abandon();
      return false;
    }
  }

  try {
    InstallFromTemporary(temporaryPath, installPath);
    os::DeleteUrlCacheEntry(fileUrl);
  } catch (...) {
    data.Tag.store(kRunStopTaking);
    return false;
  }

  bool recorded = false;
  if (data.UpdateLock) {
    std::lock_guard<std::mutex> lock(*data.UpdateLock);
    try {
      SetStatusLocked(data, u"更新 " + relativePath + u" 文件成功");
      data.NewLFileDB.Append(catalogueLine);
      SaveLocalCatalogue(data, exePath);
      recorded = true;
    } catch (...) {
    }
  }
  host.Wake();
  if (!recorded) return false;

  os::DeleteFileAt(temporaryPath);
  return true;
}

}  // namespace updater
