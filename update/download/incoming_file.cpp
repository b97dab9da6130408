#include "update/download/incoming_file.h"

#include <string_view>

#include "platform/os/error.h"
#include "platform/os/files.h"
#include "update/download/content_range.h"

namespace updater {

// Hands the unpacked content to the replacement file, opening it on the
// first byte.
class IncomingFile::ReplacementSink : public transfer::OutputSink {
 public:
  explicit ReplacementSink(IncomingFile& file) : file_(file) {}
  void Write(const char* data, std::size_t size) override {
    if (file_.unpackedHash_) file_.unpackedHash_->Update(data, size);
    file_.replacement_->Write(data, size);
  }

 private:
  IncomingFile& file_;
};

IncomingFile::IncomingFile(std::u16string installPath, const SignedFile* signedFile)
    : installPath_(std::move(installPath)), signedFile_(signedFile) {}

IncomingFile::~IncomingFile() { Remove(); }

std::string IncomingFile::Fail(BodyFault fault, std::string reason) {
  if (fault_ == BodyFault::None) {
    fault_ = fault;
    faultReason_ = std::move(reason);
  }
  return faultReason_;
}

void IncomingFile::Remove() {
  // The replacement is ours and never holds anything installed.
  replacement_.reset();
  if (!replacementPath_.empty()) os::DeleteFileAt(replacementPath_);
  replacementPath_.clear();
}

void IncomingFile::StartOver() {
  Remove();
  unpacker_.reset();
  replacementSink_.reset();
  check_.reset();
  unpackedHash_.reset();
  received_ = 0;
  unpackFailure_.clear();
  opened_ = false;
  checked_ = false;
}

bool IncomingFile::CanResume() const {
  return received_ > 0 && !validator_.empty() && fault_ == BodyFault::None && unpackFailure_.empty();
}

std::vector<std::pair<std::string, std::string>> IncomingFile::ResumeHeaders() const {
  return {{"Range", "bytes=" + std::to_string(received_) + "-"}, {"If-Range", validator_}};
}

void IncomingFile::Start(const http::ResponseHead& head) {
  resumed_ = false;
  const bool askedForRest = received_ > 0;
  if (askedForRest && head.status == 206) {
    // The rest of the same file, and nothing else, may continue it.
    const auto range = ParseContentRange(head.Header("Content-Range"));
    std::string wrong;
    if (!range) {
      wrong = "unreadable Content-Range \"" + std::string(head.Header("Content-Range")) + "\"";
    } else if (range->first != received_) {
      wrong = "range starts at " + std::to_string(range->first) + ", not at " + std::to_string(received_);
    } else if (range->complete && range->last + 1 != *range->complete) {
      wrong = "range ends before the file does";
    } else if (range->complete && totalSize_ && *range->complete != *totalSize_) {
      wrong = "file of " + std::to_string(*range->complete) + " bytes, was " + std::to_string(*totalSize_);
    } else if (head.Header(validatorName_) != validator_) {
      wrong = validatorName_ + " changed";
    }
    if (!wrong.empty()) throw std::runtime_error(Fail(BodyFault::Resume, "partial answer refused: " + wrong));
    resumed_ = true;
    return;
  }
  if (askedForRest) {
    // The server sent the whole file: it ignored the range, or the file
    // changed and If-Range made it start over.
    StartOver();
    restarted_ = true;
  }
  validatorName_.clear();
  validator_.clear();
  totalSize_.reset();
  // A weak ETag may name other bytes; a date names them only when it lies
  // at least a second before the answer (not within the second it names).
  const std::string_view etag = head.Header("ETag");
  const std::string_view modified = head.Header("Last-Modified");
  if (!etag.empty() && etag.substr(0, 2) != "W/") {
    validatorName_ = "ETag";
    validator_ = etag;
  } else if (!modified.empty() && head.Has("Date") && head.Header("Date") != modified) {
    validatorName_ = "Last-Modified";
    validator_ = modified;
  }
  if (head.status == 200 && !head.Has("Transfer-Encoding")) totalSize_ = ParseByteCount(head.Header("Content-Length"));
}

void IncomingFile::OpenFiles() {
  try {
    os::SiblingTemporary replacement = os::CreateSiblingTemporary(installPath_, os::WriteUse::Synced);
    replacementPath_ = std::move(replacement.path);
    replacement_ = std::move(replacement.writer);
  } catch (const os::Error& e) {
    throw std::runtime_error(Fail(BodyFault::Store, std::string("cannot store the download: ") + e.what()));
  }
  opened_ = true;
  if (signedFile_) check_.emplace(*signedFile_);
  if (signedFile_ && !signedFile_->unpackedSha256.empty()) unpackedHash_.emplace();
  replacementSink_ = std::make_unique<ReplacementSink>(*this);
  // Large steps: one write per 256 KiB of content rather than per 16 KiB.
  unpacker_ = std::make_unique<transfer::StreamUnpacker>(
      *replacementSink_, signedFile_ ? signedFile_->unpackedSize : transfer::kUnlimited, 256 * 1024);
}

void IncomingFile::Write(const char* data, std::size_t size) {
  if (!opened_) OpenFiles();
  if (check_ && !check_->Take(std::string_view(data, size))) {
    throw std::runtime_error(Fail(BodyFault::Verification, check_->reason()));
  }
  received_ += size;
  if (!unpackFailure_.empty() || unpacker_->Ended()) return;
  try {
    unpacker_->Feed(data, size);
  } catch (const transfer::UnpackLimitError& e) {
    throw std::runtime_error(Fail(BodyFault::Verification, e.what()));
  } catch (const transfer::UnpackError& e) {
    // Unsigned, the stream is simply bad. Signed, the hash at the end tells
    // whether it is the signed file at all.
    if (!check_) throw std::runtime_error(Fail(BodyFault::Unpack, e.what()));
    unpackFailure_ = e.what();
    replacement_.reset();
    os::DeleteFileAt(replacementPath_);
    replacementPath_.clear();
  } catch (const os::Error& e) {
    throw std::runtime_error(Fail(BodyFault::Output, e.what()));
  }
}

std::string IncomingFile::Check() {
  if (checked_) return {};
  // A body found unsound stays so (the signed check cannot run twice).
  if (fault_ != BodyFault::None) return faultReason_;
  if (!opened_) {
    try {
      OpenFiles();
    } catch (const std::exception& e) {
      return faultReason_.empty() ? std::string(e.what()) : faultReason_;
    }
  }
  if (check_) {
    const ReleaseCheck verified = check_->Finish();
    if (!verified.ok) return Fail(BodyFault::Verification, verified.reason);
  }
  if (!unpackFailure_.empty()) return Fail(BodyFault::Unpack, unpackFailure_);
  try {
    unpacker_->Finish();
  } catch (const transfer::UnpackError& e) {
    return Fail(BodyFault::Unpack, e.what());
  }
  if (unpackedHash_ && crypto::ToHex(unpackedHash_->Final()) != signedFile_->unpackedSha256) {
    return Fail(BodyFault::Verification, "unpacked content is not the signed one (SHA-256 differs)");
  }
  checked_ = true;
  return {};
}

std::string IncomingFile::Arrive() {
  std::string failure = Check();
  if (!failure.empty()) return failure;
  replacement_->StartWriteBack();
  return {};
}

std::string IncomingFile::Complete() {
  std::string failure = Check();
  if (!failure.empty()) return failure;
  try {
    replacement_->Sync();
    replacement_->Close();
    replacement_.reset();
  } catch (const os::Error& e) {
    return Fail(BodyFault::Output, e.what());
  }
  return {};
}

std::string IncomingFile::Stage(std::u16string& stagedPath) {
  std::string failure = Complete();
  if (!failure.empty()) return failure;
  stagedPath = std::move(replacementPath_);
  replacementPath_.clear();
  return {};
}

bool IncomingFile::TryPutInPlace(std::string& reason, bool& held) {
  try {
    // A rename would replace a file that is held open or read-only;
    // installing over such a file must fail as writing over it would.
    if (os::IsFileInUse(installPath_)) throw os::Error("install path is in use or read-only", true);
    // The folder is synced once for every file of a commit group, before
    // their records are written (see RecordInstalledFile).
    os::ReplaceWithFile(replacementPath_, installPath_, os::FolderSync::ByCaller);
    replacementPath_.clear();
    return true;
  } catch (const os::Error& e) {
    reason = e.what();
    held = e.held();
    return false;
  }
}

}  // namespace updater
