/*
 * Hands out stored slices in order. One Receive never spans two slices, empty slices are skipped,
 * and 0 comes back once every slice is read or when size is 0.
 */
#include <algorithm>
#include <cstring>

#include "platform/http/socket.h"

namespace http {

std::size_t MemoryTransport::Receive(char* buffer, std::size_t size) {
  while (next_ < incoming_.size() && offset_ >= incoming_[next_].size()) {
    ++next_;
    offset_ = 0;
  }
  if (next_ >= incoming_.size() || size == 0) return 0;
  const std::string& slice = incoming_[next_];
  const std::size_t n = std::min(size, slice.size() - offset_);
  std::memcpy(buffer, slice.data() + offset_, n);
  offset_ += n;
  return n;
}

}  // namespace http
