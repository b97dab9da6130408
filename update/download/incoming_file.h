#pragma once
// One catalogue entry's transfer file on its way in. The body is handled as
// it arrives: its bytes go through the unpacker straight into the installed
// file's replacement (a sibling temporary in the same folder); in a signed
// run they are hashed too. Nothing is held whole in memory, the compressed
// bytes are never stored, and the replacement takes the installed file's
// place only once the body is complete and checked.
//
// An answer cut short keeps what it received, so a continuation of the
// same attempt (or the second attempt) can ask for the rest with a Range
// request; it does so only when the server named
// the file with a validator (a strong ETag, else a Last-Modified date) and
// sends it back as If-Range, so a changed file comes whole instead.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/http/http_client.h"
#include "transfer/unpack_file.h"
#include "update/trust/release_verification.h"

namespace os {
class Writer;
}

namespace updater {

// What made the body's own handling fail (as opposed to the connection).
enum class BodyFault {
  None,
  Store,         // the replacement could not be created: the body has nowhere to go
  Unpack,        // the content is no valid compressed stream
  Output,        // the replacement could not be written
  Verification,  // not the signed file (size, hash, unpacked size)
  Resume,        // a partial answer that does not continue what came before
};

class IncomingFile : public http::BodySink {
 public:
  IncomingFile(std::u16string installPath, const SignedFile* signedFile);
  // Removes the replacement unless it was put in place.
  ~IncomingFile() override;
  IncomingFile(const IncomingFile&) = delete;
  IncomingFile& operator=(const IncomingFile&) = delete;

  void Start(const http::ResponseHead& head) override;
  void Write(const char* data, std::size_t size) override;

  // A later request may ask for the rest: bytes came, a validator names
  // them, and nothing but the connection failed.
  bool CanResume() const;
  // The headers of that request (Range and If-Range).
  std::vector<std::pair<std::string, std::string>> ResumeHeaders() const;
  // Transfer-file bytes taken so far.
  std::uint64_t Received() const { return received_; }
  // The transfer file's size, when an answer said it.
  std::optional<std::uint64_t> TotalSize() const { return totalSize_; }
  // The last answer continued earlier bytes (206) / started over (the server
  // ignored the range or the file changed).
  bool Resumed() const { return resumed_; }
  bool Restarted() const { return restarted_; }

  BodyFault Fault() const { return fault_; }
  const std::string& FaultReason() const { return faultReason_; }

  // The body is complete: checks it (signed size and hash, a whole stream),
  // makes the replacement durable and puts it in place of the installed
  // file, waiting through `held` while another program holds that file.
  // Returns the failure's reason, empty on success; Fault() then tells its
  // kind (Output for the file system).
  template <typename Held>
  std::string Install(Held&& held);

  // The body is complete: checks it as Install does and hands the
  // replacement to the disk without waiting, so that files that arrived
  // together are made durable together; Install (or Stage) then finishes.
  // Returns the failure's reason, empty when the body is sound.
  std::string Arrive();

  // For a release installed whole: the body is complete: checks it as
  // Install does and makes it durable, but leaves it under its own name
  // (set in `stagedPath`), which this object no longer removes.
  std::string Stage(std::u16string& stagedPath);

 private:
  class ReplacementSink;
  std::string Fail(BodyFault fault, std::string reason);
  void StartOver();
  void OpenFiles();
  std::string Check();
  std::string Complete();
  bool TryPutInPlace(std::string& reason, bool& held);
  void Remove();

  const std::u16string installPath_;
  const SignedFile* signedFile_;

  std::u16string replacementPath_;
  std::unique_ptr<os::Writer> replacement_;
  std::unique_ptr<ReplacementSink> replacementSink_;
  std::unique_ptr<transfer::StreamUnpacker> unpacker_;
  std::optional<SignedBodyCheck> check_;
  // A file of a release installed whole: its unpacked content is hashed as
  // it is written, so that what is staged is the signed content itself.
  std::optional<crypto::Sha256> unpackedHash_;

  std::uint64_t received_ = 0;
  bool opened_ = false;
  // Check passed: the body is whole and the replacement written.
  bool checked_ = false;
  // Header name and value that identify the file, from the first answer.
  std::string validatorName_;
  std::string validator_;
  std::optional<std::uint64_t> totalSize_;
  bool resumed_ = false;
  bool restarted_ = false;
  // Signed run: the stream broke, but the body is read on so that its hash
  // tells a changed file from a publisher's broken one.
  std::string unpackFailure_;
  BodyFault fault_ = BodyFault::None;
  std::string faultReason_;
};

template <typename Held>
std::string IncomingFile::Install(Held&& held) {
  std::string failure = Complete();
  if (!failure.empty()) return failure;
  for (;;) {
    std::string reason;
    bool isHeld = false;
    if (TryPutInPlace(reason, isHeld)) return {};
    if (!isHeld || !held(reason)) return Fail(BodyFault::Output, reason);
  }
}

}  // namespace updater
