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
  // The written file, open for reading from its start.
  std::unique_ptr<os::ExclusiveReader> Finish() {
    Open();
    auto reader = writer_->ReadBack();
    writer_.reset();
    return reader;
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

// Writes a sibling temporary of `path` through `produce`, makes it durable
// and only then puts it in place, so a crash or a failure leaves the old
// content or the new one, never a mix.
template <typename Produce>
void ReplaceAtomically(const std::u16string& path, Produce&& produce) {
  const std::u16string sibling = os::SiblingTemporaryPath(path);
  try {
    auto writer = os::CreateWriter(sibling);
    produce(*writer);
    writer->Sync();
    writer->Close();
    writer.reset();
    os::ReplaceWithFile(sibling, path);
  } catch (...) {
    os::DeleteFileAt(sibling);
    throw;
  }
}

// Unpacks the temporary file straight into the replacement of the installed
// file; the whole stream is checked before it takes the installed file's place.
void InstallFromTemporary(os::ExclusiveReader& temporary, const std::u16string& installPath) {
  // A rename would replace a file that is held open or read-only; installing
  // over such a file must fail as writing over it would.
  if (os::IsFileInUse(installPath)) {
    throw os::Error("install path is in use or read-only");
  }
  ReplaceAtomically(installPath, [&](os::Writer& writer) {
    WriterSink sink(writer);
    transfer::UnpackTo(temporary, sink);
  });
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
  const bool append = state.matchesList && count == state.linesInFile + 1;
  state.matchesList = false;
  try {
    if (append) {
      // Opened once and kept for the run: every later record is one write.
      if (!state.appender) state.appender = os::OpenAppender(path);
      const std::string bytes = list.EncodeLine(list.FullLine(list.Count() - 1));
      state.appender->Write(bytes.data(), bytes.size());
      state.appender->Sync();
    } else {
      state.appender.reset();
      // As for an installed file: the rename would replace a FilesDB that
      // another program holds open or that is read-only, where writing it
      // must fail.
      if (os::IsFileInUse(path)) throw os::Error("FilesDB is in use or read-only");
      const std::string bytes = list.SaveToBytes();
      ReplaceAtomically(path, [&](os::Writer& writer) { writer.Write(bytes.data(), bytes.size()); });
    }
  } catch (...) {
    state.appender.reset();
    throw;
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
  // The temporary file stays open from its first byte to the install.
  std::unique_ptr<os::ExclusiveReader> temporary;
  {
    TemporaryFileSink sink(temporaryPath);
    try {
      http::Client client;
      client.ConnectTimeout = 5000;
      client.ReadTimeout = 900000;
      client.GetToSink(fileUrl, sink);
      temporary = sink.Finish();
    } catch (...) {
      sink.Abandon();
      return false;
    }
  }

  try {
    InstallFromTemporary(*temporary, installPath);
    temporary.reset();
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
