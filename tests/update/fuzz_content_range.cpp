// libFuzzer target for the Content-Range reader: whatever it accepts is a
// range that lies inside its file and reads back the same from its own form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/download/content_range.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto range = updater::ParseContentRange(text);
  if (!range) return 0;
  if (range->last < range->first) std::abort();
  if (range->complete && *range->complete <= range->last) std::abort();
  if (updater::ParseContentRange(updater::FormatContentRange(*range)) != range) std::abort();
  return 0;
}
