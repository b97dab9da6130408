#pragma once
// Which server catalogue lines must be downloaded.
#include <functional>
#include <string>
#include <string_view>

#include "update/records/text_list.h"

namespace updater {

// The catalogue key: the line up to and including its first "|"; empty when
// the line has none.
std::u16string_view CatalogueKey(std::u16string_view line);
// The relative path: the line before its first "|"; empty when the line
// has none.
std::u16string_view RelativePathOf(std::u16string_view line);

// A server line is current when the local catalogue holds a line with the
// same key that is not smaller (ordinal comparison of whole lines) and the
// file installation folder + "\" + relative path exists. Current lines move
// from `server` to `current`, examined from the last server line to the
// first; the others stay in `server` in their order. Linear in the sizes of
// both lists: the local lines are indexed by key, keeping the greatest line.
void Difference(TextList& server, const TextList& local, TextList& current,
                const std::u16string& exePath,
                const std::function<bool(const std::u16string&)>& fileExists);

}  // namespace updater
