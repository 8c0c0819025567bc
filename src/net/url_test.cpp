#include "net/url.h"

#include <gtest/gtest.h>

namespace tavrin::net {
namespace {

TEST(Url, QueryValuesArePercentEncoded) {
  struct Case {
    const char* value;
    const char* encoded;
  } cases[] = {
      {"org_1", "org_1"},
      {"a&teamId=evil", "a%26teamId%3Devil"},
      {"a b+c", "a%20b%2Bc"},
      {"~.-_", "~.-_"},
      {"é", "%C3%A9"},
      {"#/?", "%23%2F%3F"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode_query_value(c.value), c.encoded) << c.value;
}

TEST(Url, ShownAddressesLoseQueryFragmentAndCredentials) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"https://api.example/path?ticket=SECRET", "https://api.example/path"},
      {"wss://host:9443/media?token=SECRET#frag", "wss://host:9443/media"},
      {"https://user:pw@host/x", "https://host/x"},
      {"https://host", "https://host"},
      {"not a url", "<invalid url>"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_without_query(c.url), c.shown) << c.url;
}

TEST(Url, EndpointsOfTheFourSchemes) {
  auto a = parse_endpoint("HTTPS://Example.COM/a/b?x=1#f");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->scheme, Scheme::Https);
  EXPECT_EQ(a->host, "example.com");
  EXPECT_EQ(a->port, 443);
  EXPECT_EQ(a->target, "/a/b?x=1");

  auto b = parse_endpoint("ws://[::1]:8080");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->host_is_ip);
  EXPECT_EQ(b->host_header(), "[::1]:8080");
  EXPECT_EQ(b->target, "/");

  EXPECT_FALSE(parse_endpoint("ftp://host/x"));
  EXPECT_FALSE(parse_endpoint("/relative"));
  EXPECT_FALSE(parse_endpoint("https://user:pw@host/"));
}

}  // namespace
}  // namespace tavrin::net
