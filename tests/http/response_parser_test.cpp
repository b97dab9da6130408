#include "platform/http/response_parser.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/http/http_client.h"

namespace {

class Recorder : public http::ResponseListener {
 public:
  void OnHead(const http::ResponseHead& h) override {
    ++heads;
    head = h;
  }
  void OnBody(const char* data, std::size_t size) override {
    EXPECT_EQ(heads, 1) << "body before head";
    body.append(data, size);
  }
  int heads = 0;
  http::ResponseHead head;
  std::string body;
};

// Feeds `raw` in slices of `sliceSize` (0: whole) and then reports the end
// of the connection unless the parser is done first.
void Parse(const std::string& raw, std::size_t sliceSize, Recorder& recorder) {
  http::ResponseParser parser(recorder);
  const std::size_t step = sliceSize == 0 ? raw.size() : sliceSize;
  for (std::size_t i = 0; i < raw.size() && !parser.Done(); i += step) {
    parser.Feed(raw.data() + i, std::min(step, raw.size() - i));
  }
  if (!parser.Done()) parser.Finish();
  EXPECT_TRUE(parser.Done());
}

constexpr std::size_t kSlices[] = {0, 1, 2, 7};

struct Good {
  const char* name;
  std::string raw;
  int status;
  std::string body;
};

TEST(HttpResponseParser, AcceptsWholeAndInSlices) {
  const Good cases[] = {
      Good{"ContentLength", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello"},
      // Whatever follows the declared length is not part of the body.
      Good{"ContentLengthThenMore", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhiHTTP/1.1", 200,
           "hi"},
      Good{"ZeroLength", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200, ""},
      Good{"EqualLengthsRepeated",
           "HTTP/1.0 200 OK\r\nContent-Length: 3\r\ncontent-length: 003\r\n\r\nabc", 200, "abc"},
      Good{"Chunked",
           "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
           "5;name=\"v;x\"\r\nhello\r\nA \r\n, world!!!\r\n0\r\nX-Trailer: 1\r\n\r\n",
           200, "hello, world!!!"},
      Good{"ChunkedWinsOverLength",
           "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n"
           "3\r\nabc\r\n000\r\n\r\n",
           200, "abc"},
      Good{"UntilClose", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nto the end\r\n", 200,
           "to the end\r\n"},
      Good{"OtherCodingUntilClose", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n\x1f\x8b",
           200, "\x1f\x8b"},
      Good{"ContinueThenOk",
           "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX: y\r\n\r\n"
           "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
           200, "ok"},
      Good{"NoContent", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", 204, ""},
      Good{"NotModified", "HTTP/1.1 304 Not Modified\r\n\r\n", 304, ""},
      Good{"BareLineFeedsNoReason", "HTTP/1.1 404\nContent-Length: 1\n\nx", 404, "x"},
      Good{"FoldedHeader", "HTTP/1.1 200 OK\r\nContent-Length:\r\n  4\r\n\r\nfold", 200, "fold"}};
  for (const Good& c : cases) {
    for (std::size_t slice : kSlices) {
      SCOPED_TRACE(std::string(c.name) + ", slice " + std::to_string(slice));
      Recorder r;
      EXPECT_NO_THROW(Parse(c.raw, slice, r));
      EXPECT_EQ(r.heads, 1);
      EXPECT_EQ(r.head.status, c.status);
      EXPECT_EQ(r.body, c.body);
    }
  }
}

TEST(HttpResponseParser, KeepsHeadersAndReason) {
  Recorder r;
  Parse(
      "HTTP/1.1 302 Found It\r\nLocation: http://x/\r\nContent-Type:  text/html ; charset=utf-8 "
      "\r\n"
      "Content-Length: 0\r\n\r\n",
      0, r);
  EXPECT_EQ(r.head.reason, "Found It");
  EXPECT_EQ(r.head.Header("location"), "http://x/");
  EXPECT_EQ(r.head.Header("CONTENT-TYPE"), "text/html ; charset=utf-8");
  EXPECT_FALSE(r.head.Has("Set-Cookie"));
}

// Only an answer that ends by its own framing leaves the connection for the
// next request; two framings at once do not, in either order.
TEST(HttpResponseParser, KeepsTheConnectionOnlyWithOneFraming) {
  const struct {
    const char* name;
    std::string raw;
    bool keeps;
  } cases[] = {
      {"ContentLength", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", true},
      {"Chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n", true},
      {"ChunkedThenLength",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       false},
      {"LengthThenChunked",
       "HTTP/1.1 200 OK\r\ncontent-length: 99\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    http::ResponseParser parser(r);
    parser.Feed(c.raw);
    ASSERT_TRUE(parser.Done());
    EXPECT_EQ(r.body, "hi");
    EXPECT_EQ(parser.KeepsConnection(), c.keeps);
  }
}

struct Bad {
  const char* name;
  std::string raw;
};

std::string Repeat(const std::string& s, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += s;
  return out;
}

TEST(HttpResponseParser, RejectsMalformedAndCutOffResponses) {
  const Bad cases[] = {
      Bad{"NothingAtAll", ""},
      Bad{"NotHttp", "ICY 200 OK\r\n\r\n"},
      Bad{"Http2", "HTTP/2 200 OK\r\nContent-Length: 0\r\n\r\n"},
      Bad{"LetterInStatus", "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n"},
      Bad{"StatusRunsIntoReason", "HTTP/1.1 200OK\r\nContent-Length: 0\r\n\r\n"},
      Bad{"HeaderWithoutColon", "HTTP/1.1 200 OK\r\nContent-Length 0\r\n\r\n"},
      Bad{"SpaceInHeaderName", "HTTP/1.1 200 OK\r\nContent Length: 0\r\n\r\n"},
      Bad{"FoldWithoutHeader", "HTTP/1.1 200 OK\r\n folded\r\n\r\n"},
      Bad{"NegativeLength", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"},
      Bad{"GarbageLength", "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n"},
      Bad{"EmptyLength", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n"},
      Bad{"HugeLength", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n"},
      Bad{"ConflictingLengths",
          "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"},
      Bad{"GarbageChunkSize", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
      Bad{"NegativeChunkSize",
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\nabcde\r\n0\r\n\r\n"},
      Bad{"HugeChunkSize",
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\nx"},
      Bad{"ChunkLongerThanSaid",
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n0\r\n\r\n"},
      Bad{"HeadTooLarge", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n"},
      Bad{"EndlessInterimResponses", Repeat("HTTP/1.1 100 Continue\r\n\r\n", 4000)},
      Bad{"TrailersTooLarge", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" +
                                  Repeat("X-T: " + std::string(1000, 'b') + "\r\n", 70) + "\r\n"},
      Bad{"CutInHead", "HTTP/1.1 200 OK\r\nContent-Len"},
      Bad{"CutInBody", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345"},
      Bad{"CutBeforeLastChunk",
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"},
      Bad{"CutInTrailers", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: 1\r\n"}};
  for (const Bad& c : cases) {
    for (std::size_t slice : kSlices) {
      SCOPED_TRACE(std::string(c.name) + ", slice " + std::to_string(slice));
      Recorder r;
      EXPECT_THROW(Parse(c.raw, slice, r), http::Error);
    }
  }
}

}  // namespace
