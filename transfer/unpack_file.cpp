#include "transfer/unpack_file.h"

#include <zlib.h>

#include <memory>
#include <vector>

#include "platform/os/error.h"
#include "platform/os/files.h"
#include "platform/os/unicode.h"

namespace transfer {
namespace {

constexpr std::size_t kInputBlock = 65536;
constexpr std::size_t kOutputStep = 16534;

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

void UnpackTo(os::ExclusiveReader& reader, OutputSink& sink, std::uint64_t maxOutput) {
  std::uint64_t written = 0;
  Inflater inflater;
  z_stream& zs = inflater.stream();
  std::vector<unsigned char> input(kInputBlock);
  std::vector<unsigned char> output(kOutputStep);
  bool streamEnded = false;

  // Each request asks for up to one output step; the loop ends on the first
  // request that delivers nothing.
  for (;;) {
    std::size_t delivered = 0;
    while (!streamEnded && delivered < kOutputStep) {
      if (zs.avail_in == 0) {
        std::size_t got = 0;
        try {
          got = reader.Read(reinterpret_cast<char*>(input.data()), input.size());
        } catch (const os::Error& e) {
          throw UnpackError(std::string("read error: ") + e.what());
        }
        if (got == 0) {
          // A stream cut short is never taken for the whole file.
          throw UnpackError("decompression error: unexpected end of file");
        }
        zs.next_in = input.data();
        zs.avail_in = static_cast<uInt>(got);
      }
      zs.next_out = output.data() + delivered;
      zs.avail_out = static_cast<uInt>(kOutputStep - delivered);
      const int result = inflate(&zs, Z_NO_FLUSH);
      delivered = kOutputStep - zs.avail_out;
      if (result == Z_STREAM_END) {
        streamEnded = true;
      } else if (result == Z_NEED_DICT) {
        // A preset dictionary is outside the format.
        Inflater::Fail(Z_DATA_ERROR);
      } else if (result < 0 && result != Z_BUF_ERROR) {
        Inflater::Fail(result);
      }
    }
    if (delivered == 0) break;
    if (delivered > maxOutput - written) {
      throw UnpackLimitError("unpacked content longer than the signed " + std::to_string(maxOutput) + " bytes");
    }
    written += delivered;
    sink.Write(reinterpret_cast<const char*>(output.data()), delivered);
  }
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
