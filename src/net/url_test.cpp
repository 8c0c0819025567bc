/*
 * Checks the address helpers against tables of inputs and expected results, with direct assertions
 * for the endpoint parser. Table rows are streamed into their assertions, so a failure names its
 * row, and EXPECT lets the rows after it still run. The tests share no state and need no network.
 */
#include "net/url.h"

#include <gtest/gtest.h>

namespace tavrin::net {
namespace {

// "&" and "=" have to come out as %26 and %3D, or the second value would add a teamId parameter of
// its own. "é" is encoded by byte: its two UTF-8 bytes give %C3%A9.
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

TEST(Url, SchemesAreReadAsABrowserReadsAddresses) {
  struct Case {
    const char* url;
    const char* scheme;  // null: refused
  } cases[] = {
      {"WSS://Media.Example/ws", "wss"},
      {"\t wss://media.example/ws \n", "wss"},
      {"wss://media.exa\nmple/a b|c^{}", "wss"},
      {"wss:\\\\media.example\\ws", "wss"},
      {"wss:media.example", "wss"},
      {"wss://user:pw@media.example:/ws", "wss"},
      {"wss://[::1]:443/ws", "wss"},
      {"wss://0x7f.1/ws", "wss"},
      {"wss://1.2.3.256.example/ws", "wss"},
      {"mailto:someone@example", "mailto"},
      {"foo://opaque_host/x", "foo"},
      {"not a url", nullptr},
      {"::", nullptr},
      {"1wss://media.example", nullptr},
      {"wss://", nullptr},
      {"wss://user@/ws", nullptr},
      {"wss://media.example:65536/ws", nullptr},
      {"wss://media.example:44x/ws", nullptr},
      {"wss://me dia.example/ws", nullptr},
      {"wss://me%20dia.example/ws", nullptr},
      {"wss://[::1/ws", nullptr},
      {"wss://[::g]/ws", nullptr},
      {"wss://1.2.3.256/ws", nullptr},
      {"wss://1.2.3.4.5/ws", nullptr},
      {"foo://ho st/x", nullptr},
  };
  for (const auto& c : cases) {
    const auto scheme = browser_url_scheme(c.url);
    if (c.scheme == nullptr) {
      EXPECT_EQ(scheme, std::nullopt) << c.url;
    } else {
      EXPECT_EQ(scheme, std::optional<std::string>(c.scheme)) << c.url;
    }
  }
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

  // Stricter than browser_url_scheme, which takes user:pw@ in a wss address: here credentials are
  // refused.
  EXPECT_FALSE(parse_endpoint("ftp://host/x"));
  EXPECT_FALSE(parse_endpoint("/relative"));
  EXPECT_FALSE(parse_endpoint("https://user:pw@host/"));
}

}  // namespace
}  // namespace tavrin::net
