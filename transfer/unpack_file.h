#pragma once
// Compressed transfer files: every file the server delivers is one zlib
// stream (RFC 1950, window bits 15) of the file's exact bytes.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace os {
class ExclusiveReader;
}

namespace transfer {

class UnpackError : public std::runtime_error {
 public:
  explicit UnpackError(const std::string& what) : std::runtime_error(what) {}
};

// The output passed the caller's limit.
class UnpackLimitError : public UnpackError {
 public:
  using UnpackError::UnpackError;
};

// Receives the unpacked content block by block.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual void Write(const char* data, std::size_t size) = 0;
};

// No limit on the unpacked size.
inline constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

// The size of the steps in which unpacked content reaches a sink.
inline constexpr std::size_t kOutputStep = 16534;

// Inflates one stream handed over piece by piece as it arrives (from the
// network, say), so nothing is held whole in memory and the content is
// written while the rest is still on its way. Output goes to the sink in
// steps of at most `outputStep` bytes. Bytes after the end of the stream
// are ignored.
class StreamUnpacker {
 public:
  explicit StreamUnpacker(OutputSink& sink, std::uint64_t maxOutput = kUnlimited,
                          std::size_t outputStep = kOutputStep);
  ~StreamUnpacker();
  StreamUnpacker(const StreamUnpacker&) = delete;
  StreamUnpacker& operator=(const StreamUnpacker&) = delete;

  // The next piece of the stream. Throws UnpackError for a stream that is
  // not valid zlib (bad header, preset dictionary, bad data, Adler-32
  // mismatch), UnpackLimitError before the output would pass `maxOutput`;
  // whatever the sink throws passes through.
  void Feed(const char* data, std::size_t size);
  // The input is complete: throws UnpackError unless the stream ended.
  void Finish() const;
  bool Ended() const;
  std::uint64_t Written() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Unpacks the file at `path` (opened with no sharing) and hands the content
// to `sink` as it is inflated: input in 65536-byte blocks, output in
// 16534-byte steps. Throws UnpackError when the file cannot be opened, the
// stream is not a complete, valid zlib stream (bad header, preset
// dictionary, bad data, Adler-32 mismatch, the file ends before the stream
// does), or zlib runs out of memory. Bytes after the stream are ignored.
// Nothing is shared between calls, so calls may run on several threads.
void UnpackFileTo(std::u16string_view path, OutputSink& sink);

// The same, from a file the caller already holds open at its start. Throws
// UnpackError as soon as the output would pass `maxOutput` bytes, before
// those bytes reach the sink: a small stream cannot fill the disk.
void UnpackTo(os::ExclusiveReader& reader, OutputSink& sink, std::uint64_t maxOutput = kUnlimited);

// How an unpack ended: the reason of a failure, and whether it was the
// output that could not be written (a file-system failure, not a bad stream).
struct UnpackResult {
  bool ok = true;
  bool outputFailed = false;
  // The output's failure was a held file (see os::Error::held).
  bool outputHeld = false;
  // The output passed the limit (the stream may be fine, but not what was promised).
  bool overLimit = false;
  std::string error;
  explicit operator bool() const { return ok; }
};

// UnpackTo without exceptions: every expected failure becomes the result.
UnpackResult Unpack(os::ExclusiveReader& reader, OutputSink& sink, std::uint64_t maxOutput = kUnlimited);

// The whole content in memory (for the small server catalogue).
std::string UnpackFile(std::u16string_view path);

}  // namespace transfer
