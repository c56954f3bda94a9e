/*
 * Checks URL parsing and writing, reference resolution, query and path escaping, the loopback test
 * and the choice of a proxy from environment settings. Most tests walk a table of inputs and
 * expected texts and print the input on a mismatch. MustParse supplies the parsed inputs, and the
 * resolution cases compare the String() form, so a failure there can come from ParseUrl,
 * ResolveReference or String().
 */
#include "client/url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/proxy.h"

namespace client {
namespace {

// A parse failure is recorded but does not stop the caller: gtest's ASSERT macros need a void
// function, so this uses EXPECT and returns an empty Url. Later mismatches may just follow from
// the first.
Url MustParse(std::string_view s) {
  base::Result<Url> u = ParseUrl(s);
  EXPECT_TRUE(u.ok()) << s << ": " << u.status().message();
  return u.ok() ? *u : Url{};
}

TEST(UrlTest, ParsesPartsAndWritesThemBack) {
  Url u = MustParse("HTTPS://user@Host.example:8443/v1/a%2Fb?x=1&y=#frag");
  EXPECT_EQ(u.scheme, "https");
  EXPECT_TRUE(u.has_userinfo);
  EXPECT_EQ(u.userinfo, "user");
  EXPECT_EQ(u.host, "Host.example:8443");
  EXPECT_EQ(u.Hostname(), "Host.example");
  EXPECT_EQ(u.Port(), "8443");
  EXPECT_EQ(u.path, "/v1/a%2Fb");
  EXPECT_EQ(u.raw_query, "x=1&y=");
  EXPECT_EQ(u.fragment, "frag");
  EXPECT_EQ(u.String(), "https://user@Host.example:8443/v1/a%2Fb?x=1&y=#frag");

  Url v6 = MustParse("http://[::1]:99/");
  EXPECT_EQ(v6.Hostname(), "::1");
  EXPECT_EQ(v6.Port(), "99");
  EXPECT_EQ(MustParse("metrics/a b").String(), "metrics/a%20b");
  // force_query keeps the lone "?"; raw_query is empty here and could not tell "spaces?" from
  // "spaces".
  EXPECT_EQ(MustParse("spaces?").String(), "spaces?");
  EXPECT_EQ(MustParse("mailto:x@y").opaque, "x@y");
}

TEST(UrlTest, MalformedUrlsGiveThePlatformErrors) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The expected texts are raw strings, so the \n in the last row is a backslash and an n, while
  // its input holds a real newline: the error quotes the input with escapes. An empty want marks
  // an input that must parse.
  const Case cases[] = {
      {"metrics/%zz", R"(parse "metrics/%zz": invalid URL escape "%zz")"},
      {"a%4", R"(parse "a%4": invalid URL escape "%4")"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"a:b/c", ""},  // a scheme "a" with an opaque part
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"http://host:port/", R"(parse "http://host:port/": invalid port ":port" after host)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"spaces/\n", R"(parse "spaces/\n": net/url: invalid control character in URL)"},
  };
  for (const Case& c : cases) {
    base::Result<Url> u = ParseUrl(c.in);
    if (c.want.empty()) {
      EXPECT_TRUE(u.ok()) << c.in;
    } else {
      EXPECT_EQ(u.status().message(), c.want) << c.in;
    }
  }
}

TEST(UrlTest, ResolvesReferences) {
  const Url base = MustParse("https://api.ostrelo.com/v1/");
  struct Case {
    const char* ref;
    const char* want;
  };
  // A relative path replaces what follows the last "/" of the base path, then dot segments go:
  // "../x" on "/v1/" gives "/v1/../x" and so "/x". Climbing past the root stops at "/". In the
  // last row "%2F" is not a separator, so the ".." is no segment of its own and stays.
  const Case cases[] = {
      {"alerts/12", "https://api.ostrelo.com/v1/alerts/12"},
      {"/metrics", "https://api.ostrelo.com/metrics"},
      {"spaces/3/charts/4", "https://api.ostrelo.com/v1/spaces/3/charts/4"},
      {"metrics?name=a", "https://api.ostrelo.com/v1/metrics?name=a"},
      {"../x", "https://api.ostrelo.com/x"},
      {"a/./b/../c", "https://api.ostrelo.com/v1/a/c"},
      {"a/..", "https://api.ostrelo.com/v1/"},
      {"../../..", "https://api.ostrelo.com/"},
      {"", "https://api.ostrelo.com/v1/"},
      {"?q=1", "https://api.ostrelo.com/v1/?q=1"},
      {"//other.example/p", "https://other.example/p"},
      {"http://127.0.0.1:9/v1/x", "http://127.0.0.1:9/v1/x"},
      {"metrics/a%2F..%2Fb", "https://api.ostrelo.com/v1/metrics/a%2F..%2Fb"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveReference(base, MustParse(c.ref)).String(), c.want) << c.ref;
  }
  const Url no_slash = MustParse("https://h/v1");
  EXPECT_EQ(ResolveReference(no_slash, MustParse("spaces")).String(), "https://h/spaces")
      << "without the trailing slash the last segment is replaced";
}

TEST(UrlTest, QueryEncodingSortsKeysAndEscapesComponents) {
  QueryValues v;
  EXPECT_EQ(v.Encode(), "");
  v.Set("sort", "desc");
  v.Set("length", "100");
  // The é is two bytes in UTF-8, C3 and A9, and each is escaped by itself.
  v.Add("name", "a b&c=d/é");
  v.Add("name", "~x-y_z.");
  EXPECT_EQ(v.Encode(), "length=100&name=a+b%26c%3Dd%2F%C3%A9&name=~x-y_z.&sort=desc");
  v.Set("name", "only");
  EXPECT_EQ(v.Encode(), "length=100&name=only&sort=desc");
}

TEST(UrlTest, PathSegmentEscapeKeepsServiceNamesAndFencesTheRest) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Dots are escaped only when they make up the whole segment. In "../spaces/1" the escaped
  // slashes already keep the text one segment, so its dots stay.
  const Case cases[] = {
      {"cpu.load:host_1-a", "cpu.load:host_1-a"},
      {"../spaces/1", "..%2Fspaces%2F1"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"a?b#c", "a%3Fb%23c"},
      {"100%", "100%25"},
      {"a b", "a%20b"},
  };
  for (const Case& c : cases) EXPECT_EQ(PathSegmentEscape(c.in), c.want) << c.in;
}

TEST(UrlTest, LoopbackHosts) {
  for (const char* h :
       {"localhost", "LocalHost", "127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  }
  for (const char* h : {"", "localhost.", "128.0.0.1", "127.1", "0x7f.0.0.1", "2130706433",
                        "127.0.0.1.example.com", "::2", "example.com", "0.0.0.0"}) {
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
  }
}

TEST(ProxyTest, ChoosesTheVariableOfTheSchemeAndHonoursExceptions) {
  ProxyEnvironment env;
  env.https_proxy = "proxy.corp:3128";
  env.http_proxy = "http://plain.corp:80";
  env.no_proxy =
      " internal.example, .sub.example ,10.0.0.0/8, 192.168.1.5, *.star.example, "
      "port.example:8443, [2001:db8::1]";
  ProxySelector p(env);
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"https://api.ostrelo.com/v1/", "http://proxy.corp:3128"},
      {"http://plain.example/", "http://plain.corp:80"},
      {"http://127.0.0.1:8080/v1/", ""},
      {"https://localhost/", ""},
      {"https://[::1]:9/", ""},
      {"https://internal.example/", ""},
      {"https://a.internal.example/", ""},
      {"https://sub.example/", "http://proxy.corp:3128"},
      {"https://x.sub.example/", ""},
      {"https://10.2.3.4/", ""},
      {"https://11.2.3.4/", "http://proxy.corp:3128"},
      {"https://192.168.1.5/", ""},
      {"https://a.star.example/", ""},
      {"https://port.example:8443/", ""},
      {"https://port.example/", "http://proxy.corp:3128"},
      {"https://[2001:db8::1]/", ""},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = p.ProxyFor(MustParse(c.url));
    ASSERT_TRUE(got.ok()) << c.url;
    EXPECT_EQ(*got, c.want) << c.url;
  }

  ProxyEnvironment all;
  all.https_proxy = "https://p:1";
  all.no_proxy = "*";
  EXPECT_EQ(*ProxySelector(all).ProxyFor(MustParse("https://x/")), "");

  ProxyEnvironment cgi;
  cgi.http_proxy = "http://p:1";
  cgi.cgi = true;
  EXPECT_EQ(*ProxySelector(cgi).ProxyFor(MustParse("http://x/")), "")
      << "HTTP_PROXY may come from a request header under CGI";

  // The bad address comes back as an error from ProxyFor, with ParseUrl's own text nested after
  // the proxy value.
  ProxyEnvironment bad;
  bad.https_proxy = "proxy\x01";
  EXPECT_EQ(ProxySelector(bad).ProxyFor(MustParse("https://x/")).status().message(),
            R"(invalid proxy address "proxy\x01": parse "proxy\x01": )"
            R"(net/url: invalid control character in URL)");
}

TEST(ProxyTest, ReadsUpperCaseBeforeLowerCase) {
  // The empty NO_PROXY counts as unset, so no_proxy is used; a non-empty upper-case value wins, as
  // "A" does over "b".
  std::map<std::string, std::string> vars = {{"HTTPS_PROXY", "A"},
                                             {"https_proxy", "b"},
                                             {"http_proxy", "c"},
                                             {"NO_PROXY", ""},
                                             {"no_proxy", "d"}};
  ProxyEnvironment env = ProxyEnvironment::From([&](const char* n) -> const char* {
    auto it = vars.find(n);
    return it == vars.end() ? nullptr : it->second.c_str();
  });
  EXPECT_EQ(env.https_proxy, "A");
  EXPECT_EQ(env.http_proxy, "c");
  EXPECT_EQ(env.no_proxy, "d");
  EXPECT_FALSE(env.cgi);
}

}  // namespace
}  // namespace client
