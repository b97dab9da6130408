/*
 * Checks zlib unpacking of transfer files two ways: from a file on disk through UnpackFile,
 * UnpackFileTo and Unpack with a reader and a limit, and from bytes fed in pieces to a
 * StreamUnpacker. The helpers build repeatable content, pack it with zlib or with the gzip and raw
 * deflate wrappers, and write it to a temporary folder before unpacking. The tests cover round
 * trips at every level and at lengths around the output step, independence from how the input is
 * sliced, ignored data after the stream, rejection of malformed streams, error texts, a missing
 * file, the block size handed to the sink and the output limit.
 */
#include "transfer/unpack_file.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "platform/os/files.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::TempDir;
using testing_support::ZlibCompress;

// Each byte of `name` becomes one UTF-16 unit, so the names passed here are ASCII.
std::u16string ProgramPathOf(const TempDir& dir, const std::string& name) {
  return dir.ProgramPath() + std::u16string(name.begin(), name.end());
}

// A fixed seed makes the content depend on `size` alone, so every call with the same size gives
// the same bytes. Runs of 1000 bytes alternate: in even thousands the bytes cycle 'a' to 'g' (i =
// 999 gives 999 % 7 = 5, so 'f'), and in odd thousands they take bits 16 to 23 of the generator
// state.
std::string Pattern(std::size_t size) {
  std::string s(size, '\0');
  unsigned x = 12345;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    // Half compressible text, half noise.
    s[i] = (i / 1000) % 2 ? static_cast<char>(x >> 16) : static_cast<char>('a' + i % 7);
  }
  return s;
}

// Deflate data in another wrapper: 31 gives gzip, -15 raw deflate.
std::string DeflateWithWindowBits(const std::string& content, int windowBits) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  // deflateBound plus 32 spare bytes holds the whole stream, so the single deflate call with
  // Z_FINISH completes it.
  std::string out(deflateBound(&zs, content.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  zs.avail_in = static_cast<uInt>(content.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // total_out trims the buffer to the bytes actually written.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string GzipOf(const std::string& content) { return DeflateWithWindowBits(content, 31); }
std::string RawDeflateOf(const std::string& content) { return DeflateWithWindowBits(content, -15); }

// Every call overwrites the same in.html, so one TempDir serves repeated calls within a test.
std::string Unpack(const TempDir& dir, const std::string& fileBytes) {
  testing_support::WriteBytes(dir / "in.html", fileBytes);
  return transfer::UnpackFile(ProgramPathOf(dir, "in.html"));
}

// The same bytes handed to a StreamUnpacker in pieces of `piece` bytes, as
// a body arrives from the network.
std::string StreamUnpack(const std::string& bytes, std::size_t piece) {
  struct StringSink : transfer::OutputSink {
    std::string out;
    void Write(const char* data, std::size_t size) override { out.append(data, size); }
  } sink;
  transfer::StreamUnpacker unpacker(sink);
  // The last piece is shorter: 10 bytes in pieces of 4 are fed as 4, 4 and 2.
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    unpacker.Feed(bytes.data() + at, std::min(piece, bytes.size() - at));
  }
  // Finish marks the end of the input; a cut stream cannot be told apart from one still arriving
  // until this call.
  unpacker.Finish();
  return sink.out;
}

// Sizes 0 and 1, exact multiples of the step, a power of two and an odd length, each packed at
// levels 0 (stored blocks) to 9.
TEST(UnpackFile, EveryLevelAndAwkwardLengthsRoundTrip) {
  TempDir dir;
  // 16534 is the output step: exact multiples must not lose the last step.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{16534}, std::size_t{3 * 16534},
                           std::size_t{65536}, std::size_t{300001}}) {
    const std::string content = Pattern(size);
    for (int level = 0; level <= 9; ++level) {
      SCOPED_TRACE("size " + std::to_string(size) + " level " + std::to_string(level));
      EXPECT_EQ(Unpack(dir, ZlibCompress(content, level)), content);
    }
  }
}

// However the body is sliced on its way, the content is the same.
TEST(UnpackFile, StreamedInAnySlicesGivesTheSameContent) {
  const std::string content = Pattern(300001);
  for (int level : {0, 1, 9}) {
    const std::string packed = ZlibCompress(content, level);
    // Pieces of 1 and 7 bytes split headers and blocks at odd places; the last entry feeds the
    // whole stream in one call.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{16384}, std::size_t{65536}, packed.size()}) {
      SCOPED_TRACE("level " + std::to_string(level) + " piece " + std::to_string(piece));
      EXPECT_EQ(StreamUnpack(packed, piece), content);
    }
  }
  // Bytes after a complete stream, fed in pieces of 5, do not change the result.
  EXPECT_EQ(StreamUnpack(ZlibCompress(content) + "trailing bytes", 5), content);
}

TEST(UnpackFile, TrailingBytesAndSecondStreamAreIgnored) {
  TempDir dir;
  const std::string first = Pattern(70000);
  EXPECT_EQ(Unpack(dir, ZlibCompress(first) + "garbage after the stream"), first);
  // Only the first stream is unpacked; a second complete stream after it is ignored like any
  // trailing data.
  EXPECT_EQ(Unpack(dir, ZlibCompress(first) + ZlibCompress("second stream")), first);
}

TEST(UnpackFile, RejectsWhatIsNoCompleteZlibStream) {
  TempDir dir;
  const std::string content = Pattern(100000);
  const std::string good = ZlibCompress(content, 6);
  std::string badAdler = good;
  // The last 4 bytes are the Adler-32 of the content, so flipping one bit leaves the data
  // inflatable but the checksum wrong.
  badAdler.back() = static_cast<char>(badAdler.back() ^ 0x01);
  std::string withDictionary = good;
  withDictionary[1] = static_cast<char>(withDictionary[1] | 0x20);  // FDICT
  // Keep the header check valid for the FDICT case.
  {
    const unsigned cmf = static_cast<unsigned char>(withDictionary[0]);
    unsigned flg = static_cast<unsigned char>(withDictionary[1]) & 0xE0u;
    // zlib requires (CMF * 256 + FLG) % 31 == 0. With the usual header 0x78 0x9C, setting FDICT
    // gives 0xBC; keeping the top three bits gives 160, 120 * 256 + 160 = 30880 leaves 4, so FLG
    // becomes 160 + 27 = 0xBB.
    flg += 31 - ((cmf * 256 + flg) % 31);
    withDictionary[1] = static_cast<char>(flg);
  }
  std::string bigWindow = good;
  // CINFO is the high nibble of CMF: the window is 2^(CINFO + 8) bytes, and zlib allows at most
  // CINFO 7.
  bigWindow[0] = static_cast<char>(0x88);  // CINFO 8: a 64 KiB window
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty file", ""},
      {"header only", good.substr(0, 2)},
      {"cut in the data", good.substr(0, good.size() / 2)},
      {"cut in the Adler-32", good.substr(0, good.size() - 2)},
      {"changed Adler-32", badAdler},
      {"gzip", GzipOf(content)},
      {"raw deflate", RawDeflateOf(content)},
      {"preset dictionary", withDictionary},
      {"window over 32 KiB", bigWindow},
      {"plain text", "this is not compressed at all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must fail from a file and when streamed in 1-byte and in 4096-byte pieces.
    EXPECT_THROW(Unpack(dir, c.bytes), transfer::UnpackError);
    EXPECT_THROW(StreamUnpack(c.bytes, 1), transfer::UnpackError);
    EXPECT_THROW(StreamUnpack(c.bytes, 4096), transfer::UnpackError);
  }
}

TEST(UnpackFile, ErrorTextsNameTheCause) {
  TempDir dir;
  try {
    Unpack(dir, GzipOf("x"));
    // Reached only when no exception was thrown.
    FAIL() << "gzip accepted";
  } catch (const transfer::UnpackError& e) {
    EXPECT_NE(std::string(e.what()).find("data error"), std::string::npos) << e.what();
  }
}

TEST(UnpackFile, MissingPathFailsAndIsNotCreated) {
  TempDir dir;
  const std::u16string path = ProgramPathOf(dir, "missing.html");
  EXPECT_THROW(transfer::UnpackFile(path), transfer::UnpackError);
  // A failed open must not leave a file at the path.
  EXPECT_FALSE(os::FileExists(path));
}

TEST(UnpackFile, StreamsInBlocksToTheSink) {
  TempDir dir;
  const std::string content = Pattern(200000);
  testing_support::WriteBytes(dir / "in.html", ZlibCompress(content, 9));
  struct CountingSink : transfer::OutputSink {
    std::string received;
    std::size_t largest = 0;
    void Write(const char* data, std::size_t size) override {
      received.append(data, size);
      largest = std::max(largest, size);
    }
  } sink;
  transfer::UnpackFileTo(ProgramPathOf(dir, "in.html"), sink);
  EXPECT_EQ(sink.received, content);
  // No single Write may exceed the output step of 16534 bytes.
  EXPECT_LE(sink.largest, 16534u);
}

// A small stream that inflates to far more than allowed is stopped at the
// limit: nothing past it reaches the sink.
TEST(UnpackFile, OutputPastTheLimitStopsTheUnpack) {
  TempDir dir;
  // 50 MiB of one repeated byte packs into a small stream, so a short file can ask for a large
  // output.
  const std::string content(50u << 20, 'z');
  testing_support::WriteBytes(dir / "in.html", ZlibCompress(content, 9));
  struct Case {
    std::uint64_t limit;
    bool ok;
  };
  // The exact size passes; one byte less and a far lower limit must both fail.
  for (const Case c : {Case{content.size(), true}, Case{content.size() - 1, false}, Case{100000, false}}) {
    SCOPED_TRACE(c.limit);
    struct CountingSink : transfer::OutputSink {
      std::uint64_t received = 0;
      void Write(const char*, std::size_t size) override { received += size; }
    } sink;
    // A new reader each round, since Unpack reads the file through it.
    auto reader = os::OpenExclusiveReader(ProgramPathOf(dir, "in.html"));
    const transfer::UnpackResult result = transfer::Unpack(*reader, sink, c.limit);
    EXPECT_EQ(result.ok, c.ok) << result.error;
    EXPECT_EQ(result.overLimit, !c.ok);
    // Even when the limit stops the unpack, the sink never receives more than the limit.
    EXPECT_LE(sink.received, c.limit);
    if (!c.ok) {
      EXPECT_NE(result.error.find("longer than the signed"), std::string::npos) << result.error;
    }
  }
}

}  // namespace
