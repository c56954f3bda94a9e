/*
 * Checks the cookie comparison on plain strings, then the whole check through the real environment
 * with a pipe in place of standard error.
 */
#include "serving/plugin_cookie.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace serving {
namespace {

TEST(PluginCookieTest, TextsHaveTheirFixedLengths) {
  // Pins the texts and the cookie value by size, so an accidental edit that adds or drops a byte
  // shows up here.
  EXPECT_EQ(kNoCookieConfiguredText.size(), 150u);
  EXPECT_EQ(kNotStartedByHostText.size(), 168u);
  EXPECT_EQ(kPluginCookieValue.size(), 64u);
}

TEST(PluginCookieTest, ExactMatchOnly) {
  const std::string v(kPluginCookieValue);
  std::string upper = v;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  const std::string with_feed = v + "\n";
  const std::string with_blank = " " + v;
  // The first 63 of the 64 characters: a matching prefix is not enough.
  const std::string shorter = v.substr(0, 63);
  struct Case {
    std::string_view key;
    std::string_view value;
    const char* actual;
    CookieVerdict want;
  } cases[] = {
      {kPluginCookieKey, v, v.c_str(), CookieVerdict::kAccepted},
      {kPluginCookieKey, v, nullptr, CookieVerdict::kMismatch},
      {kPluginCookieKey, v, "", CookieVerdict::kMismatch},
      {kPluginCookieKey, v, upper.c_str(), CookieVerdict::kMismatch},
      {kPluginCookieKey, v, with_feed.c_str(), CookieVerdict::kMismatch},
      {kPluginCookieKey, v, with_blank.c_str(), CookieVerdict::kMismatch},
      {kPluginCookieKey, v, shorter.c_str(), CookieVerdict::kMismatch},
      {"", v, v.c_str(), CookieVerdict::kNotConfigured},
      {kPluginCookieKey, "", "", CookieVerdict::kNotConfigured},
  };
  for (const Case& c : cases) {
    // `actual` is null in the row for an unset variable and must not be streamed as a string.
    EXPECT_EQ(JudgeCookie(c.key, c.value, c.actual), c.want) << (c.actual ? c.actual : "(unset)");
  }
}

TEST(PluginCookieTest, FailuresWriteTheirTextInOnePiece) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // The empty key gives the first text, the unset variable the second, and the matching variable
  // below must add nothing.
  EXPECT_FALSE(CheckPluginCookie("", kPluginCookieValue, p[1]));
  EXPECT_FALSE(CheckPluginCookie("VD_TEST_COOKIE_THAT_IS_NEVER_SET", kPluginCookieValue, p[1]));
  setenv("VD_TEST_COOKIE", "right", 1);
  EXPECT_TRUE(CheckPluginCookie("VD_TEST_COOKIE", "right", p[1]));
  // The read loop ends only once no write end is open. Nothing reads before this point, which
  // works because the 150 + 168 = 318 bytes fit in the pipe.
  close(p[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  close(p[0]);
  EXPECT_EQ(got, std::string(kNoCookieConfiguredText) + std::string(kNotStartedByHostText));
}

}  // namespace
}  // namespace serving
