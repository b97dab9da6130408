/*
 * Runs nlohmann-json's SAX parser over the text through an iterator that writes the offset of each
 * byte it reads into one shared variable, and the handler uses that offset to recover each object
 * member value's exact span. The handler keeps a stack of open containers with their key paths.
 * key() notes where the next value begins; a scalar member is reported at once and a container
 * member when it closes. Only paths that wanted accepts reach found, while shape hears of every
 * value first.
 */
#include "tools/json_source.h"

#include <cstddef>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace tools {
namespace {

using Json = nlohmann::json;

// Walks the text for the parser and notes the offset of the last byte the
// parser read, which is how a SAX event learns where in the text it stands.
class TrackingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  TrackingIterator(const char* at, const char* base, std::size_t* lastRead)
      : at_(at), base_(base), lastRead_(lastRead) {}
  // Each dereference overwrites the shared offset. After the parser reports a token, the offset is
  // that of the last byte it read, such as a string's closing quote or the 'e' of true.
  reference operator*() const {
    *lastRead_ = static_cast<std::size_t>(at_ - base_);
    return *at_;
  }
  TrackingIterator& operator++() {
    ++at_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++at_;
    return before;
  }
  bool operator==(const TrackingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_ = nullptr;
  const char* base_ = nullptr;
  std::size_t* lastRead_ = nullptr;
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class SourceHandler : public nlohmann::json_sax<Json> {
 public:
  SourceHandler(std::string_view text, const std::size_t& lastRead, const JsonSourceVisitor& visitor)
      : text_(text), lastRead_(lastRead), visitor_(visitor) {}

  // For null, booleans and strings the last byte read is the token's final byte, so the span ends
  // one past it.
  bool null() override { return Scalar("null", lastRead_ + 1); }
  bool boolean(bool) override { return Scalar("boolean", lastRead_ + 1); }
  bool number_integer(number_integer_t) override { return Scalar("number", NumberEnd()); }
  bool number_unsigned(number_unsigned_t) override { return Scalar("number", NumberEnd()); }
  bool number_float(number_float_t, const string_t&) override { return Scalar("number", NumberEnd()); }
  bool string(string_t&) override { return Scalar("string", lastRead_ + 1); }
  bool binary(binary_t&) override { return Scalar("binary", lastRead_ + 1); }

  bool start_object(std::size_t) override { return Open("object"); }
  bool start_array(std::size_t) override { return Open("array"); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }

  bool key(string_t& name) override {
    // A member's value begins after the key's closing quote, blanks, ':' and blanks.
    std::size_t at = lastRead_ + 1;
    while (at < text_.size() && IsBlank(text_[at])) ++at;
    if (at < text_.size() && text_[at] == ':') ++at;
    while (at < text_.size() && IsBlank(text_[at])) ++at;
    open_.back().key = name;
    memberStart_ = at;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    throw std::runtime_error(std::string("not JSON: ") + error.what());
  }

 private:
  // isMember and start record whether the container is itself an object member and where that
  // member began, so Close can report its span. path is the container's own key path.
  struct Frame {
    bool object;
    bool isMember;
    std::size_t start;
    std::vector<std::string> path;
    std::string key;  // of the member being read
  };

  // Values inside arrays or at the top level are never reported, as only an object member has a
  // start noted by key().
  bool InObjectMember() const { return !open_.empty() && open_.back().object; }

  // The keys that lead to the value now starting; an array element adds "[]".
  std::vector<std::string> ValuePath() const {
    if (open_.empty()) return {};
    std::vector<std::string> path = open_.back().path;
    path.push_back(open_.back().object ? open_.back().key : "[]");
    return path;
  }

  // For "n": -12.5e3, the scan starts at memberStart_ and stops at the first byte outside digits,
  // signs, '.', 'e' and 'E', such as the following ','.
  std::size_t NumberEnd() const {
    // The parser has read one byte past the number; find its end from its start.
    std::size_t at = InObjectMember() ? memberStart_ : lastRead_;
    while (at < text_.size() && std::string_view("0123456789+-.eE").find(text_[at]) != std::string_view::npos) ++at;
    return at;
  }

  bool Scalar(std::string_view kind, std::size_t end) {
    const std::vector<std::string> path = ValuePath();
    if (visitor_.shape) visitor_.shape(path, kind);
    if (InObjectMember()) Report(path, memberStart_, end);
    return true;
  }

  bool Open(std::string_view kind) {
    std::vector<std::string> path = ValuePath();
    if (visitor_.shape) visitor_.shape(path, kind);
    // InObjectMember and memberStart_ are read before the push, so they describe the member this
    // container is the value of, not the new frame.
    open_.push_back(Frame{kind == "object", InObjectMember(), memberStart_, std::move(path), {}});
    return true;
  }

  bool Close() {
    const Frame frame = std::move(open_.back());
    open_.pop_back();
    // The closing brace or bracket is the last byte read, so the span runs from the member's start
    // through it.
    if (frame.isMember) Report(frame.path, frame.start, lastRead_ + 1);
    return true;
  }

  void Report(const std::vector<std::string>& path, std::size_t start, std::size_t end) {
    if (visitor_.wanted && visitor_.found && visitor_.wanted(path)) {
      visitor_.found(path, text_.substr(start, end - start));
    }
  }

  std::string_view text_;
  const std::size_t& lastRead_;
  const JsonSourceVisitor& visitor_;
  std::vector<Frame> open_;
  std::size_t memberStart_ = 0;
};

}  // namespace

// lastRead lives on this call's stack and is shared by reference with the iterators and the
// handler, so none of them may outlive the call.
void VisitJsonSources(std::string_view text, const JsonSourceVisitor& visitor) {
  std::size_t lastRead = 0;
  SourceHandler handler(text, lastRead, visitor);
  const char* base = text.data();
  Json::sax_parse(TrackingIterator(base, base, &lastRead), TrackingIterator(base + text.size(), base, &lastRead),
                  &handler);
}

bool IsJsonObject(std::string_view text, std::string* error) {
  Json value;
  try {
    value = Json::parse(text);
  } catch (const Json::parse_error& parseError) {
    if (error) *error = parseError.what();
    return false;
  }
  if (!value.is_object()) {
    if (error) *error = std::string("a JSON ") + value.type_name() + ", not an object";
    return false;
  }
  return true;
}

}  // namespace tools
