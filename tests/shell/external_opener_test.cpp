// Which outside addresses the app may hand to the desktop's opener.
#include <gtest/gtest.h>

#include "shell/external_opener.hpp"

namespace vpos::shell {
namespace {

TEST(ExternalOpener, OnlyWhatsAppChatLinksWithAnEncodedTextPass) {
  // The text may be empty and the number a single digit. The last entry holds the punctuation that
  // encodeURIComponent leaves unescaped, which must pass as it is.
  const char* allowed[] = {
      "https://wa.me/201012345678?text=",
      "https://wa.me/1?text=Hello",
      "https://wa.me/201012345678?text=%D9%83%D8%B4%D9%81%20-%20(1)*'!~._",
  };
  for (const char* url : allowed) EXPECT_TRUE(is_openable_external_url(url)) << url;
  const char* refused[] = {
      "",
      "https://wa.me/",
      "https://wa.me/?text=x",
      "https://wa.me/2010abc?text=x",
      "https://wa.me/1234567890123456?text=x",  // 16 digits
      "https://wa.me/2010",                     // no text
      "https://wa.me/2010?text=a b",            // unencoded space
      "https://wa.me/2010?text=a&phone=1",      // a second parameter
      "https://wa.me/2010?text=a#frag",
      "https://wa.me/2010?text=%",
      "https://wa.me/2010?text=%G0",
      "https://wa.me/2010?text=%2",
      "https://wa.me/2010/x?text=a",
      "https://wa.me.evil.example/2010?text=a",
      "https://wa.me@evil.example/2010?text=a",
      "http://wa.me/2010?text=a",
      "HTTPS://WA.ME/2010?text=a",
      "file:///etc/passwd",
      "javascript:alert(1)",
      "vorthane://app/index.html",
  };
  for (const char* url : refused) EXPECT_FALSE(is_openable_external_url(url)) << url;
  // Each character here is acceptable, so only the length, 9024 in all, can cause the refusal.
  EXPECT_FALSE(is_openable_external_url("https://wa.me/2010?text=" + std::string(9000, 'a')));
  // The explicit count keeps the NUL in the string: 24 characters up to "text=", then a, then the
  // NUL. Built without it, the string would end at a and have an allowed form.
  EXPECT_FALSE(is_openable_external_url(std::string("https://wa.me/2010?text=a\0b", 26)));
}

}  // namespace
}  // namespace vpos::shell
