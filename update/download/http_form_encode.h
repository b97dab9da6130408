#pragma once
// The name part of a file URL: the server stores every file under the name
// this rule produces, so the rule is part of the wire format.
#include <string>
#include <string_view>

namespace updater {

// Bytes of the pass set ("!$'()*-." digits "@" A-Z "_" a-z) are copied, a
// space becomes "+", every other byte "%XX" (upper-case hex). A zero byte
// ends the input.
std::string HttpFormEncode(std::string_view bytes);

// Reverses the escapes the way a static web server does: "%XX" decoded, "+"
// left as it is.
std::string PercentDecode(std::string_view text);

}  // namespace updater
