#include "transfer/unpack_file.h"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/os/error.h"
#include "platform/os/files.h"
#include "platform/os/unicode.h"

namespace transfer {
namespace {

constexpr std::size_t kInputBlock = 65536;

class Inflater {
 public:
  Inflater() {
    const int result = inflateInit2(&stream_, 15);
    if (result != Z_OK) Fail(result);
  }
  ~Inflater() { inflateEnd(&stream_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  z_stream& stream() { return stream_; }

  [[noreturn]] static void Fail(int result) {
    throw UnpackError(std::string("decompression error: ") + zError(result));
  }

 private:
  z_stream stream_{};
};

class StringSink : public OutputSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  void Write(const char* data, std::size_t size) override { out_.append(data, size); }

 private:
  std::string& out_;
};

}  // namespace

void UnpackFileTo(std::u16string_view path, OutputSink& sink) {
  std::unique_ptr<os::ExclusiveReader> reader;
  try {
    reader = os::OpenExclusiveReader(path);
  } catch (const os::Error& e) {
    throw UnpackError(std::string("open error: ") + e.what());
  }
  UnpackTo(*reader, sink);
}

struct StreamUnpacker::State {
  State(OutputSink& out, std::uint64_t max, std::size_t step) : sink(out), maxOutput(max), output(step) {}
  OutputSink& sink;
  const std::uint64_t maxOutput;
  std::uint64_t written = 0;
  bool ended = false;
  Inflater inflater;
  std::vector<unsigned char> output;
};

StreamUnpacker::StreamUnpacker(OutputSink& sink, std::uint64_t maxOutput, std::size_t outputStep)
    : state_(std::make_unique<State>(sink, maxOutput, outputStep)) {}
StreamUnpacker::~StreamUnpacker() = default;

bool StreamUnpacker::Ended() const { return state_->ended; }
std::uint64_t StreamUnpacker::Written() const { return state_->written; }

void StreamUnpacker::Finish() const {
  // A stream cut short is never taken for the whole file.
  if (!state_->ended) throw UnpackError("decompression error: unexpected end of file");
}

void StreamUnpacker::Feed(const char* data, std::size_t size) {
  State& st = *state_;
  z_stream& zs = st.inflater.stream();
  while (size > 0 && !st.ended) {
    // zlib counts its input in 32 bits.
    const std::size_t piece = std::min<std::size_t>(size, 1u << 30);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    zs.avail_in = static_cast<uInt>(piece);
    // Each round fills at most one output step and hands it on, so the
    // limit is checked before any byte beyond it reaches the sink.
    for (;;) {
      zs.next_out = st.output.data();
      zs.avail_out = static_cast<uInt>(st.output.size());
      const int result = inflate(&zs, Z_NO_FLUSH);
      if (result == Z_NEED_DICT) {
        // A preset dictionary is outside the format.
        Inflater::Fail(Z_DATA_ERROR);
      } else if (result < 0 && result != Z_BUF_ERROR) {
        Inflater::Fail(result);
      }
      const std::size_t delivered = st.output.size() - zs.avail_out;
      if (delivered > st.maxOutput - st.written) {
        throw UnpackLimitError("unpacked content longer than the signed " + std::to_string(st.maxOutput) +
                               " bytes");
      }
      if (delivered > 0) {
        st.written += delivered;
        st.sink.Write(reinterpret_cast<const char*>(st.output.data()), delivered);
      }
      if (result == Z_STREAM_END) {
        st.ended = true;
        break;
      }
      // Input used up and no output held back: wait for the next piece.
      if (zs.avail_in == 0 && zs.avail_out != 0) break;
      if (delivered == 0) break;
    }
    const std::size_t used = piece - zs.avail_in;
    data += used;
    size -= used;
    // zlib always takes input while it has room for output; never drop bytes silently.
    if (used == 0 && !st.ended) throw UnpackError("decompression error: the stream stopped taking input");
  }
}

void UnpackTo(os::ExclusiveReader& reader, OutputSink& sink, std::uint64_t maxOutput) {
  StreamUnpacker unpacker(sink, maxOutput);
  std::vector<char> input(kInputBlock);
  while (!unpacker.Ended()) {
    std::size_t got = 0;
    try {
      got = reader.Read(input.data(), input.size());
    } catch (const os::Error& e) {
      throw UnpackError(std::string("read error: ") + e.what());
    }
    if (got == 0) break;
    unpacker.Feed(input.data(), got);
  }
  unpacker.Finish();
}

std::string UnpackFile(std::u16string_view path) {
  std::string content;
  StringSink sink(content);
  UnpackFileTo(path, sink);
  return content;
}

}  // namespace transfer

namespace transfer {

UnpackResult Unpack(os::ExclusiveReader& reader, OutputSink& sink, std::uint64_t maxOutput) {
  UnpackResult result;
  try {
    UnpackTo(reader, sink, maxOutput);
  } catch (const UnpackLimitError& e) {
    result.ok = false;
    result.overLimit = true;
    result.error = e.what();
  } catch (const UnpackError& e) {
    result.ok = false;
    result.error = e.what();
  } catch (const os::Error& e) {
    // Only the sink writes files here: the stream was fine, the output was not.
    result.ok = false;
    result.outputFailed = true;
    result.outputHeld = e.held();
    result.error = e.what();
  }
  return result;
}

}  // namespace transfer
