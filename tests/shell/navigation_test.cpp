// What the window lets a frame load, and where an outside link goes.
#include <gtest/gtest.h>

#include "shell/navigation.hpp"

namespace vpos::shell {
namespace {

TEST(Navigation, FramesShowOnlyTheAppAndNothingOpensANewWindow) {
  using V = NavigationVerdict;
  struct Case {
    const char* uri;
    bool new_window;
    bool opener;
    V verdict;
  } cases[] = {
      {"vorthane://app/index.html", false, false, V::Allow},
      {"vorthane://app/assets/x.js?v=1#top", false, true, V::Allow},
      {"VORTHANE://app/index.html", false, false, V::Allow},  // schemes ignore case
      {"about:srcdoc", false, false, V::Allow},
      // Anything else stays out, whether an opener exists or not.
      {"vorthane://other/index.html", false, false, V::Refuse},
      {"vorthane://app:8080/index.html", false, false, V::Refuse},
      {"vorthane://user@app/index.html", false, false, V::Refuse},
      {"http://127.0.0.1:9/", false, true, V::Refuse},
      {"data:text/html,<p>x</p>", false, true, V::Refuse},
      {"file:///home/shop/products.csv", false, true, V::Refuse},  // a file dropped onto the window
      {"about:blank", false, false, V::Refuse},
      {"javascript:alert(1)", false, true, V::Refuse},
      {"blob:vorthane://app/1234", false, false, V::Refuse},
      {"", false, true, V::Refuse},
      {"not a uri", false, true, V::Refuse},
      // No second window, not even of the app.
      {"vorthane://app/index.html", true, true, V::Refuse},
      {"about:srcdoc", true, false, V::Refuse},
      // An outside https: address goes to the desktop's opener, and only
      // when the program has one.
      {"https://wa.me/201000000000", false, false, V::Refuse},
      {"https://wa.me/201000000000", false, true, V::HandToOpener},
      {"https://wa.me/201000000000", true, true, V::HandToOpener},
      {"http://wa.me/201000000000", true, true, V::Refuse},
      {"https:relative", true, true, V::Refuse},
  };
  for (const Case& c : cases)
    EXPECT_EQ(navigation_verdict(c.uri, c.new_window, c.opener), c.verdict)
        << c.uri << (c.new_window ? " (new window)" : "") << (c.opener ? " (opener)" : "");
}

TEST(Navigation, OnlyTheAppsOwnPagesCountAsTheApp) {
  EXPECT_TRUE(is_app_uri("vorthane://app/index.html"));
  EXPECT_TRUE(is_app_uri("vorthane://app/"));
  for (const char* other : {"vorthane://app.evil/index.html", "http://app/index.html", "about:blank",
                            "vorthane:app/index.html", "data:,vorthane://app/"})
    EXPECT_FALSE(is_app_uri(other)) << other;
  EXPECT_FALSE(is_app_uri(std::string_view("vorthane://app/\0x", 17)));
}

}  // namespace
}  // namespace vpos::shell
