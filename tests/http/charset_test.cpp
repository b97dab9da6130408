/*
 * Checks how http::EffectiveCharset picks a charset from a Content-Type value. An explicit charset
 * parameter wins, whatever its case, spacing or quoting, and is found after other parameters, even
 * ones with quoted semicolons. An empty charset counts as none. Text types fall back to
 * ISO-8859-1, text/xml and +xml types to US-ASCII, and other types to nullopt.
 */
#include "platform/http/charset.h"

#include <gtest/gtest.h>

namespace {

struct CharsetCase {
  std::string contentType;
  std::optional<std::string> effective;
};

// The charset=\"ut\\f-8\" case expects "utf-8", so a backslash inside the quoted value escapes the
// next character and is dropped.
TEST(HttpCharset, ChosenByContentType) {
  const CharsetCase cases[] = {
      CharsetCase{"text/html; charset=utf-8", "utf-8"},
      CharsetCase{"text/html;CHARSET=\"GBK\"", "GBK"},
      CharsetCase{"application/json ; Charset = UTF-16 ; q=1", "UTF-16"},
      CharsetCase{"text/plain; format=\"a;charset=no\"; charset=\"ut\\f-8\"", "utf-8"},
      CharsetCase{"text/plain; flowed; charset=big5", "big5"},
      CharsetCase{"text/html; charset=", "ISO-8859-1"},
      CharsetCase{"text/html", "ISO-8859-1"},
      CharsetCase{"TEXT/Plain", "ISO-8859-1"},
      CharsetCase{"text/xml", "US-ASCII"},
      CharsetCase{"application/atom+xml; type=feed", "US-ASCII"},
      CharsetCase{"application/xml", std::nullopt},
      CharsetCase{"application/json", std::nullopt},
      CharsetCase{"", std::nullopt}};
  for (const CharsetCase& c : cases) {
    EXPECT_EQ(http::EffectiveCharset(c.contentType), c.effective) << c.contentType;
  }
}

}  // namespace
