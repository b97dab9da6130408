/*
 * Wraps zlib for the transfer format. ZlibCompressor keeps one deflate stream in a heap State,
 * takes input through Feed in any number of calls and closes the stream with Finish, each call
 * appending its output to the caller's string. ZlibCompress runs that sequence over one buffer,
 * and ZlibInflate decodes one whole stream in memory.
 */
#include "tools/zlib_stream.h"

#include <zlib.h>

#include <stdexcept>

namespace tools {

struct ZlibCompressor::State {
  z_stream stream{};
};

ZlibCompressor::ZlibCompressor(int level) : state_(new State) {
  if (deflateInit(&state_->stream, level) != Z_OK) {
    // The destructor does not run when the constructor throws, so State is freed here.
    delete state_;
    throw std::runtime_error("zlib: cannot set up the compressor");
  }
}

ZlibCompressor::~ZlibCompressor() {
  deflateEnd(&state_->stream);
  delete state_;
}

void ZlibCompressor::Run(std::string_view input, int flush, std::string& out) {
  z_stream& zs = state_->stream;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  zs.avail_in = static_cast<uInt>(input.size());
  char buffer[65536];
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof buffer;
    const int result = deflate(&zs, flush);
    if (result == Z_STREAM_ERROR) throw std::runtime_error("zlib: compression failed");
    out.append(buffer, sizeof buffer - zs.avail_out);
    // Finishing stops only at the stream end. Otherwise a completely filled buffer (avail_out 0)
    // may mean more output is pending, so the loop runs again.
    if (flush == Z_FINISH ? result == Z_STREAM_END : (zs.avail_in == 0 && zs.avail_out != 0)) {
      return;
    }
  }
}

void ZlibCompressor::Feed(std::string_view input, std::string& out) {
  // zlib counts input in 32-bit units.
  constexpr std::size_t kPiece = 1u << 30;
  while (!input.empty()) {
    const std::string_view piece = input.substr(0, kPiece);
    Run(piece, Z_NO_FLUSH, out);
    input.remove_prefix(piece.size());
  }
}

void ZlibCompressor::Finish(std::string& out) { Run({}, Z_FINISH, out); }

std::string ZlibCompress(std::string_view bytes, int level) {
  ZlibCompressor compressor(level);
  std::string out;
  compressor.Feed(bytes, out);
  compressor.Finish(out);
  return out;
}

std::optional<std::string> ZlibInflate(std::string_view stream) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  zs.avail_in = static_cast<uInt>(stream.size());
  std::string out;
  char buffer[65536];
  int result = Z_OK;
  while (result == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof buffer;
    result = inflate(&zs, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - zs.avail_out);
  }
  inflateEnd(&zs);
  // A truncated stream ends the loop with Z_BUF_ERROR and a corrupt one with an error code; both
  // give nullopt.
  if (result != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace tools
