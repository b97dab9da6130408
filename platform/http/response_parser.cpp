/*
 * Turns the raw bytes of one HTTP/1.x response into a head and body slices for a ResponseListener,
 * driven by a state machine that Feed advances one line or one body run at a time. TakeLine
 * gathers partial lines in line_ across calls, then OnStatusLine, OnHeaderLine and OnHeadComplete
 * build head_, and OnHeadComplete also picks the body framing (none, fixed length, chunked or
 * until close). The head-line and trailer counters cap how much head and trailer text is buffered.
 * keepAlive_ starts from the protocol version and is narrowed by the framing and Connection
 * headers. Finish must be called when the connection ends so that a body without a length can
 * complete.
 */
#include "platform/http/response_parser.h"

#include <algorithm>
#include <cstring>

#include "platform/http/ascii.h"
#include "platform/http/http_client.h"

namespace http {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Strips only spaces and tabs from both ends; an all-blank input gives an empty view.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Header names are RFC 9110 tokens.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c)) return true;
  // strchr also matches the terminating NUL, so the extra test keeps a NUL byte from counting as a
  // token character.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// Returns -1 for anything that is not a hex digit, which is what ends the digit loop in
// OnChunkSizeLine.
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  c = AsciiLower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Keeps at most 80 bytes and replaces control and non-ASCII bytes with '.', so an error message
// stays one readable line whatever the peer sent.
std::string Printable(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 80)) {
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u >= 0x20 && u < 0x7F ? c : '.');
  }
  return out;
}

// The last coding named in the Transfer-Encoding headers.
std::string_view LastCoding(const ResponseHead& head) {
  std::string_view last;
  for (const auto& [name, value] : head.headers) {
    if (!EqualsNoCase(name, "Transfer-Encoding")) continue;
    std::string_view v = value;
    // Only the coding after the last comma counts, and parameters after ';' are dropped: "gzip,
    // chunked;x=1" gives "chunked". A later Transfer-Encoding header replaces an earlier one, and
    // no header gives an empty view.
    const std::size_t comma = v.rfind(',');
    if (comma != std::string_view::npos) v.remove_prefix(comma + 1);
    v = Trim(v);
    if (const std::size_t semicolon = v.find(';'); semicolon != std::string_view::npos) {
      v = Trim(v.substr(0, semicolon));
    }
    last = v;
  }
  return last;
}

}  // namespace

// Returns the first match, compared case-insensitively; a missing header and an empty value both
// give an empty view, so Has is needed to tell them apart.
std::string_view ResponseHead::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualsNoCase(n, name)) return v;
  }
  return {};
}

bool ResponseHead::Has(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return EqualsNoCase(h.first, name); });
}

// A line split across Feed calls builds up in line_; when false is returned, all input up to end
// has been taken. The limit counts the bytes held, including any '\r' but not the '\n'.
bool ResponseParser::TakeLine(const char*& data, const char* end, std::size_t limit,
                              const char* what) {
  const auto available = static_cast<std::size_t>(end - data);
  const char* newline = static_cast<const char*>(std::memchr(data, '\n', available));
  const std::size_t n = newline ? static_cast<std::size_t>(newline - data) : available;
  // The check runs before appending, so an over-long line is rejected as soon as it passes the
  // limit, without waiting for its newline.
  if (line_.size() + n > limit) {
    throw Error(std::string(what) + " exceeds " + std::to_string(limit) + " bytes");
  }
  line_.append(data, n);
  data = newline ? newline + 1 : end;
  if (!newline) return false;
  // Dropping one trailing '\r' lets both CRLF and a bare LF end a line.
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  return true;
}

void ResponseParser::OnStatusLine() {
  // HTTP/1.x SP 3DIGIT [SP reason]
  const std::string_view line = line_;
  // "HTTP/1.1 200 OK" passes: a version digit at 7, spaces at 8 and 12, and status digits at 9 to
  // 11; "HTTP/1.1 200OK" fails at position 12.
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || !IsDigit(line[7]) || line[8] != ' ' ||
      !IsDigit(line[9]) || !IsDigit(line[10]) || !IsDigit(line[11]) ||
      (line.size() > 12 && line[12] != ' ')) {
    throw Error("malformed status line: \"" + Printable(line) + "\"");
  }
  const int status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  if (status < 100) throw Error("malformed status line: \"" + Printable(line) + "\"");
  // The head is rebuilt for each status line, so the headers of an interim response do not carry
  // over into the final one.
  head_ = ResponseHead{};
  head_.status = status;
  // HTTP/1.0 closes after each response unless told otherwise; we never ask.
  keepAlive_ = line[7] != '0';
  // The reason starts after the second space; "HTTP/1.1 204" and "HTTP/1.1 204 " both leave it
  // empty.
  head_.reason = line.size() > 13 ? std::string(line.substr(13)) : std::string();
}

void ResponseParser::OnHeaderLine() {
  const std::string_view line = line_;
  // line_ is never empty here, because Feed sends the empty line to OnHeadComplete instead.
  if (IsBlank(line.front())) {
    // An obsolete folded continuation joins the previous value.
    if (head_.headers.empty()) throw Error("malformed header line: \"" + Printable(line) + "\"");
    std::string& value = head_.headers.back().second;
    const std::string_view more = Trim(line);
    if (!more.empty()) {
      if (!value.empty()) value += ' ';
      value += more;
    }
    return;
  }
  const std::size_t colon = line.find(':');
  // The name must be a non-empty run of token characters, so "Bad Name: x" and ": x" are rejected;
  // the value is trimmed and may be empty.
  if (colon == 0 || colon == std::string_view::npos ||
      !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), IsTokenChar)) {
    throw Error("malformed header line: \"" + Printable(line) + "\"");
  }
  head_.headers.emplace_back(std::string(line.substr(0, colon)),
                             std::string(Trim(line.substr(colon + 1))));
}

void ResponseParser::OnHeadComplete() {
  // For example, 100 Continue sends the parser back to the status line, and headBytes_ keeps
  // counting across it.
  if (head_.status < 200) {
    // An interim response; the real one follows.
    state_ = State::kStatusLine;
    return;
  }

  State next = State::kBodyUntilClose;
  std::uint64_t length = 0;
  // These responses have no body whatever length headers they carry, so the response ends with the
  // head.
  if (head_.status == 204 || head_.status == 304 || (answersConnect_ && head_.status <= 299)) {
    next = State::kDone;
  } else if (head_.Has("Transfer-Encoding")) {
    // Chunked framing wins over any Content-Length; another final coding
    // leaves the end of the body to the end of the connection.
    if (EqualsNoCase(LastCoding(head_), "chunked")) next = State::kChunkSize;
  } else if (head_.Has("Content-Length")) {
    bool first = true;
    for (const auto& [name, value] : head_.headers) {
      if (!EqualsNoCase(name, "Content-Length")) continue;
      std::uint64_t parsed = 0;
      for (char c : value) {
        // The guard runs before the multiply: while parsed is below 2^59, parsed*10+9 stays below
        // 2^63 and cannot wrap. Signs, spaces and commas ("5, 5") are all rejected.
        if (!IsDigit(c) || parsed >> 59 != 0) {
          throw Error("malformed Content-Length: \"" + Printable(value) + "\"");
        }
        parsed = parsed * 10 + static_cast<std::uint64_t>(c - '0');
      }
      // An empty value skips the digit loop entirely, so it is caught here instead.
      if (value.empty()) throw Error("empty Content-Length");
      if (!first && parsed != length) throw Error("conflicting Content-Length headers");
      length = parsed;
      first = false;
    }
    // Several Content-Length headers are accepted only when they agree; a length of 0 ends the
    // response with the head.
    next = length == 0 ? State::kDone : State::kFixedBody;
  }

  if (next == State::kBodyUntilClose) keepAlive_ = false;
  // Two framings that disagree may hide a second response in the body
  // (response splitting): HTTP/1.1 ends such a connection after the answer.
  if (head_.Has("Transfer-Encoding") && head_.Has("Content-Length")) keepAlive_ = false;
  for (const auto& [name, value] : head_.headers) {
    if (!EqualsNoCase(name, "Connection")) continue;
    std::string_view tokens = value;
    while (!tokens.empty()) {
      const std::size_t comma = tokens.find(',');
      // For example, "keep-alive, Close" splits into "keep-alive" and " Close", and the second
      // one, once trimmed, matches case-insensitively.
      if (EqualsNoCase(Trim(tokens.substr(0, comma)), "close")) keepAlive_ = false;
      tokens = comma == std::string_view::npos ? std::string_view() : tokens.substr(comma + 1);
    }
  }

  // OnHead runs before remaining_ and state_ change, so a listener that throws leaves the parser
  // still in kHeaderLine.
  listener_.OnHead(head_);
  remaining_ = length;
  state_ = next;
}

void ResponseParser::OnChunkSizeLine() {
  // chunk-size [BWS ";" extensions]
  const std::string_view line = line_;
  std::size_t i = 0;
  std::uint64_t size = 0;
  // Digits are read until the first non-hex byte: "1a;ext" gives 26 and leaves ";ext". The guard
  // before the shift keeps size*16+15 below 2^64.
  for (; i < line.size() && HexValue(line[i]) >= 0; ++i) {
    if (size >> 60 != 0) throw Error("chunk size too large: \"" + Printable(line) + "\"");
    size = size * 16 + static_cast<std::uint64_t>(HexValue(line[i]));
  }
  std::string_view rest = line.substr(i);
  while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
  // At least one hex digit is required, and after it only blanks and then ';' may follow; the text
  // of an extension is not checked.
  if (i == 0 || (!rest.empty() && rest.front() != ';')) {
    throw Error("malformed chunk size: \"" + Printable(line) + "\"");
  }
  // A zero-size chunk is the last one; the trailer section follows.
  if (size == 0) {
    state_ = State::kTrailerLine;
  } else {
    remaining_ = size;
    state_ = State::kChunkData;
  }
}

std::size_t ResponseParser::Feed(const char* data, std::size_t size) {
  if (size == 0) return 0;
  const char* const begin = data;
  const char* const end = data + size;
  while (data < end && state_ != State::kDone) {
    switch (state_) {
      case State::kStatusLine:
      case State::kHeaderLine: {
        // The budget is what is left of kMaxHeadBytes after all earlier head lines. With nothing
        // left, only an empty line passes TakeLine (0 > 0 is false), so the head can still end.
        const std::size_t budget = headBytes_ < kMaxHeadBytes ? kMaxHeadBytes - headBytes_ : 0;
        if (!TakeLine(data, end, budget, "response head")) break;
        // The +2 counts a CRLF even when a bare LF ended the line.
        headBytes_ += line_.size() + 2;
        if (state_ == State::kStatusLine) {
          OnStatusLine();
          state_ = State::kHeaderLine;
        } else if (line_.empty()) {
          OnHeadComplete();
        } else {
          OnHeaderLine();
        }
        line_.clear();
        break;
      }
      case State::kFixedBody:
      case State::kChunkData: {
        const auto available = static_cast<std::uint64_t>(end - data);
        // The cast cannot truncate, because the minimum never exceeds the bytes available in this
        // call.
        const auto n = static_cast<std::size_t>(std::min(remaining_, available));
        listener_.OnBody(data, n);
        data += n;
        remaining_ -= n;
        if (remaining_ == 0) {
          // A fixed body ends the response, while each chunk must still be followed by its line
          // ending.
          state_ = state_ == State::kFixedBody ? State::kDone : State::kChunkDataEnd;
        }
        break;
      }
      case State::kBodyUntilClose:
        // Everything goes to the body, so bytesAfterEnd_ is never set for a response that ends at
        // close.
        listener_.OnBody(data, static_cast<std::size_t>(end - data));
        data = end;
        break;
      case State::kChunkSize:
        if (!TakeLine(data, end, kMaxHeadBytes, "chunk size line")) break;
        OnChunkSizeLine();
        line_.clear();
        break;
      case State::kChunkDataEnd:
        // Only CRLF (or a bare LF) may follow the chunk's data.
        if (!TakeLine(data, end, 1, "chunk data end")) break;
        // A limit of 1 admits a lone '\r', which TakeLine strips. Any other single byte remains
        // here and is rejected, and two bytes exceed the limit inside TakeLine.
        if (!line_.empty()) throw Error("chunk data not followed by CRLF");
        state_ = State::kChunkSize;
        break;
      case State::kTrailerLine: {
        const std::size_t budget =
            trailerBytes_ < kMaxHeadBytes ? kMaxHeadBytes - trailerBytes_ : 0;
        if (!TakeLine(data, end, budget, "trailer section")) break;
        // Trailer lines are counted against their own budget and then discarded; the listener
        // never sees them.
        trailerBytes_ += line_.size() + 2;
        if (line_.empty()) state_ = State::kDone;
        line_.clear();
        break;
      }
      case State::kDone:
        break;
    }
  }
  // Only the kDone state can stop the loop early, so leftover bytes always lie beyond the end of
  // the response.
  if (data < end) bytesAfterEnd_ = true;
  return static_cast<std::size_t>(data - begin);
}

bool ResponseParser::KeepsConnection() const {
  return state_ == State::kDone && keepAlive_ && !bytesAfterEnd_;
}

void ResponseParser::Finish() {
  switch (state_) {
    case State::kDone:
      return;
    case State::kBodyUntilClose:
      state_ = State::kDone;
      return;
    case State::kStatusLine:
      // Telling "nothing at all arrived" apart from a cut-off status line; after an interim
      // response headBytes_ is nonzero, so that case falls through.
      if (headBytes_ == 0 && line_.empty()) throw Error("connection closed without a response");
      [[fallthrough]];
    case State::kHeaderLine:
      throw Error("connection closed inside the response head");
    case State::kFixedBody:
      throw Error("connection closed with " + std::to_string(remaining_) +
                      " bytes of the body missing",
                  Failure::CutOff);
    default:
      // Covers every chunked state: the size line, chunk data, the line ending after the data, and
      // the trailers.
      throw Error("connection closed before the last chunk", Failure::CutOff);
  }
}

}  // namespace http
