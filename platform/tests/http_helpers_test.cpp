/*
 * Pins down how request targets, query strings, cookie headers and page paths are parsed, and how
 * origins, content types and escaped HTML come out. The tests share no state and call the helpers
 * directly. Refusal shows as an empty optional or false, so the loops print the input on failure
 * to tell the rows apart.
 */
#include "webview/http_helpers.hpp"

#include <gtest/gtest.h>

namespace taviscor::platform::webview {
namespace {

TEST(HttpHelpers, QueryStringsDecodeAndTheFirstOfARepeatedKeyCounts) {
  // "%2B" decodes to a plus while a bare "+" becomes a space, so "a%2Bb+c" reads "a+b c". The key
  // with the broken escape "%zz" is dropped, whereas "flag" without "=" stays with an empty value.
  const auto target = split_target("/__taviscor/open?token=a%2Bb+c&ticket=1&ticket=2&bad=%zz&flag");
  EXPECT_EQ(target.path, "/__taviscor/open");
  const auto params = query_params(target.query);
  EXPECT_EQ(params, (std::map<std::string, std::string>{{"token", "a+b c"}, {"ticket", "1"}, {"flag", ""}}));
  EXPECT_EQ(split_target("/plain").query, "");
  EXPECT_TRUE(query_params("").empty());
}

TEST(HttpHelpers, CookiesMatchByNameAndWholeValue) {
  EXPECT_TRUE(cookie_matches("a=1; taviscor_session=abc; b=2", "taviscor_session", "abc"));
  EXPECT_TRUE(cookie_matches("taviscor_session=x;taviscor_session=abc", "taviscor_session", "abc"));
  // Near misses on both sides: a longer and a shorter value, a name with a letter added at either
  // end, and a cookie without "=".
  for (const char* header : {"taviscor_session=abcd", "taviscor_session=ab", "taviscor_sessionx=abc",
                             "xtaviscor_session=abc", "taviscor_session", ""}) {
    EXPECT_FALSE(cookie_matches(header, "taviscor_session", "abc")) << header;
  }
}

TEST(HttpHelpers, PagePathsStayBelowThePagesFolder) {
  EXPECT_EQ(page_relative_path("/"), std::filesystem::path("index.html"));
  EXPECT_EQ(page_relative_path("/a/b%20c.js"), std::filesystem::path("a/b c.js"));
  // Dot segments, a NUL and a backslash are refused in their percent-encoded form as well, so the
  // check has to see the decoded path.
  for (const char* path :
       {"", "x", "/../etc/passwd", "/a/%2e%2e/b", "/./a", "/a%00b", "/a\\b", "/a%5cb", "/%"}) {
    EXPECT_FALSE(page_relative_path(path)) << path;
  }
  EXPECT_EQ(origin_of("http://127.0.0.1:5173/index.html"), "http://127.0.0.1:5173");
  EXPECT_EQ(origin_of("http://127.0.0.1:5173"), "http://127.0.0.1:5173");
  EXPECT_FALSE(origin_of("127.0.0.1:5173"));
  for (const char* origin : {"https://accounts.example.com", "https://a-b.example:8443",
                             "http://127.0.0.1:4000", "http://localhost:1", "http://[::1]:65535"}) {
    EXPECT_TRUE(is_page_reachable_origin(origin)) << origin;
  }
  // Plain http away from this machine, a path, a second source or a
  // directive smuggled into the policy, and what is not an origin at all.
  for (const char* origin :
       {"http://accounts.example.com", "https://a.example/", "https://a.example b.example",
        "https://a.example; script-src *", "https://a.example:", "https://a.example:123456",
        "http://127.0.0.1.example", "ws://127.0.0.1:1", "https://", "*", "", "http://[::1]x",
        "https://user@a.example"}) {
    EXPECT_FALSE(is_page_reachable_origin(origin)) << origin;
  }
  // The extension is compared with its case, so ".JS" falls back to the generic type.
  EXPECT_EQ(content_type("a/b.JS"), "application/octet-stream");
  EXPECT_EQ(content_type("a/b.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(html_escape(R"(<a href="x">'&'</a>)"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

}  // namespace
}  // namespace taviscor::platform::webview
