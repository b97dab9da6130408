#pragma once
// The zlib format (RFC 1950) in which every file goes to the updater.
#include <optional>
#include <string>
#include <string_view>

namespace tools {

// Compresses piece by piece so a large release file never sits whole in memory.
class ZlibCompressor {
 public:
  explicit ZlibCompressor(int level = 9);
  ~ZlibCompressor();
  ZlibCompressor(const ZlibCompressor&) = delete;
  ZlibCompressor& operator=(const ZlibCompressor&) = delete;

  // Appends whatever compressed output `input` yields to `out`.
  void Feed(std::string_view input, std::string& out);
  // Ends the stream (Adler-32 included); the object is spent afterwards.
  void Finish(std::string& out);

 private:
  void Run(std::string_view input, int flush, std::string& out);
  struct State;
  State* state_;
};

std::string ZlibCompress(std::string_view bytes, int level = 9);

// The content of one complete zlib stream; nullopt when the data is no such stream.
std::optional<std::string> ZlibInflate(std::string_view stream);

}  // namespace tools
