/*
 * Decides whether a relative path may be joined to the installation folder. The path is refused on
 * a leading separator or any colon. It is then split at both separators, and each component is
 * tested for being only dots and blanks or a device name, with case folded for ASCII letters only.
 */
#include "update/records/path_guard.h"

#include <array>

namespace updater {
namespace {

char16_t Upper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

bool EqualsIgnoringCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}

bool IsDeviceName(std::u16string_view component) {
  // Windows looks at the name before the first dot, ignoring trailing blanks.
  std::u16string_view base = component.substr(0, component.find(u'.'));
  while (!base.empty() && (base.back() == u' ')) base.remove_suffix(1);
  static constexpr std::array<std::u16string_view, 7> kFixed = {
      u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$", u"CLOCK$"};
  for (auto name : kFixed) {
    if (EqualsIgnoringCase(base, name)) return true;
  }
  // Example: "com1.txt" has base "com1", whose prefix is COM and whose digit is '1', so it is a
  // device; "COM10" is five long and passes.
  if (base.size() == 4 && (EqualsIgnoringCase(base.substr(0, 3), u"COM") ||
                           EqualsIgnoringCase(base.substr(0, 3), u"LPT"))) {
    const char16_t digit = base[3];
    // Windows also maps the superscript digits 1-3 to devices.
    if ((digit >= u'0' && digit <= u'9') || digit == u'\u00B9' || digit == u'\u00B2' ||
        digit == u'\u00B3') {
      return true;
    }
  }
  return false;
}

// At least one dot is needed: an empty component (from "a\\b" or a trailing separator) or one of
// blanks only returns false here.
bool OnlyDotsAndBlanks(std::u16string_view component) {
  bool hasDot = false;
  for (char16_t c : component) {
    if (c == u'.') {
      hasDot = true;
    } else if (c != u' ') {
      return false;
    }
  }
  return hasDot;
}

}  // namespace

bool IsSafeRelativePath(std::u16string_view path) {
  if (path.empty()) return true;
  if (path.front() == u'\\' || path.front() == u'/') return false;
  if (path.find(u':') != std::u16string_view::npos) return false;
  std::size_t start = 0;
  // The loop also runs with start equal to the size, so a trailing separator yields an empty last
  // component; start = end + 1 then passes the size and ends it.
  while (start <= path.size()) {
    std::size_t end = path.find_first_of(u"\\/", start);
    if (end == std::u16string_view::npos) end = path.size();
    const std::u16string_view component = path.substr(start, end - start);
    if (OnlyDotsAndBlanks(component) || IsDeviceName(component)) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace updater
