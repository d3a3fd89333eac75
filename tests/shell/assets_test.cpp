// The embedded UI as the application scheme serves it.
#include <gtest/gtest.h>

#include "shell/assets.hpp"

namespace vpos::shell {
namespace {

TEST(EmbeddedAssets, TheBuiltEntryPageAndItsScriptAreEmbedded) {
  auto index = find_asset("/index.html");
  // ASSERT rather than EXPECT, because the next line dereferences index and an empty result must
  // end the test here.
  ASSERT_TRUE(index) << "build the web UI (make web) before the C++ tests";
  std::string_view html(reinterpret_cast<const char*>(index->bytes.data()), index->bytes.size());
  EXPECT_NE(html.find("<title>VorthanePOS</title>"), std::string_view::npos);
  // Every asset the page names is embedded too. Chunks the page loads later
  // (import()) need not be named in it.
  bool any_script = false;
  // Finds each quoted src and href value by plain text search. For src="./assets/a.js" the value
  // starts 5 characters after the match and runs to the next quote.
  for (std::string_view attr : {"src=\"", "href=\""}) {
    for (size_t at = html.find(attr); at != std::string_view::npos; at = html.find(attr, at + 1)) {
      size_t start = at + attr.size();
      size_t end = html.find('"', start);
      // Without a closing quote, end - start would be meaningless, so the test stops.
      ASSERT_NE(end, std::string_view::npos);
      std::string ref(html.substr(start, end - start));
      if (ref.starts_with("./")) ref.erase(0, 1);
      if (!ref.starts_with("/")) ref.insert(0, "/");
      EXPECT_TRUE(find_asset(ref)) << ref;
      if (ref.ends_with(".js")) any_script = true;
    }
  }
  EXPECT_TRUE(any_script);
}

// Dot segments are refused, not resolved: "/assets/../index.html" fails although it would
// normalise to the entry page. Escapes count in decoded form, so %69 (i) finds the page while
// %2e%2e (..) is refused.
TEST(EmbeddedAssets, RequestPathsResolveOnlyInsideTheRoot) {
  struct Case {
    const char* request;
    bool found;
  } cases[] = {
      {"/", true},
      {"", true},
      {"/index.html", true},
      {"/index.html?lang=ar#top", true},
      {"/%69ndex.html", true},
      {"//index.html", true},
      {"/../index.html", false},
      {"/assets/../index.html", false},
      {"/%2e%2e/index.html", false},
      {"/./index.html", false},
      {"/assets/", false},
      {"/index.html%00.js", false},
      {"/%zz", false},
      {"/missing.html", false},
  };
  for (const Case& c : cases) EXPECT_EQ(find_asset(c.request).has_value(), c.found) << c.request;
}

// The extension matches in any letter case (a.JS). In assets.d/README the dot belongs to the
// directory, so the name has no extension and gets the octet-stream fallback.
TEST(EmbeddedAssets, MimeTypesByExtension) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"assets/a.JS", "text/javascript; charset=utf-8"},
      {"assets/a.css", "text/css; charset=utf-8"},
      {"assets/core.wasm", "application/wasm"},
      {"fonts/noto.woff2", "font/woff2"},
      {"img/logo.svg", "image/svg+xml"},
      {"lang/ara.traineddata", "application/octet-stream"},
      {"assets.d/README", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(mime_type_for(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace vpos::shell
