/*
 * Pins the results of parse_url and the texts a Url prints, through a table of accepted and
 * refused inputs, and adds separate tests for credentials and for the transport names. Everything
 * runs on plain strings, with no socket or name lookup, and the tests share no state.
 */
#include "ice/url/url.h"

#include <gtest/gtest.h>

#include <optional>

namespace tavrin::ice::url {
namespace {

using error::Error;

// Each row goes through parse_url once. A row with an error compares only the kind; a row without
// one compares all six fields and the printed text, so a new row needs the port and transport that
// parsing fills in, such as 5349 and tcp for a bare "stuns:" host.
TEST(IceUrl, ParseTable) {
  struct Case {
    const char* text;
    std::optional<Error::Kind> error;
    // The defaults from here on let a refused row stop after its error; they are not compared for
    // such a row.
    SchemeType scheme = SchemeType::Unknown;
    const char* host = "";
    std::uint16_t port = 0;
    ProtoType proto = ProtoType::Unknown;
    const char* display = "";
  };
  using S = SchemeType;
  using P = ProtoType;
  const Case cases[] = {
      {"stun:203.0.113.5", {}, S::Stun, "203.0.113.5", 3478, P::Udp, "stun:203.0.113.5:3478"},
      {"stuns:203.0.113.5", {}, S::Stuns, "203.0.113.5", 5349, P::Tcp, "stuns:203.0.113.5:5349"},
      {"turn:203.0.113.5:443?transport=tcp", {}, S::Turn, "203.0.113.5", 443, P::Tcp,
       "turn:203.0.113.5:443?transport=tcp"},
      {"turns:203.0.113.5", {}, S::Turns, "203.0.113.5", 5349, P::Tcp, "turns:203.0.113.5:5349?transport=tcp"},
      {"turn:203.0.113.5", {}, S::Turn, "203.0.113.5", 3478, P::Udp, "turn:203.0.113.5:3478?transport=udp"},
      {"turn:[2001:db8::1]:3478", {}, S::Turn, "2001:db8::1", 3478, P::Udp, "turn:[2001:db8::1]:3478?transport=udp"},
      {"STUN:203.0.113.5", {}, S::Stun, "203.0.113.5", 3478, P::Udp, "stun:203.0.113.5:3478"},
      {"turn:203.0.113.5?", {}, S::Turn, "203.0.113.5", 3478, P::Udp, "turn:203.0.113.5:3478?transport=udp"},
      {"turns:turn.example.org:443?transport=tcp", {}, S::Turns, "turn.example.org", 443, P::Tcp,
       "turns:turn.example.org:443?transport=tcp"},
      {"turn:user@203.0.113.5", {}, S::Turn, "203.0.113.5", 3478, P::Udp, "turn:203.0.113.5:3478?transport=udp"},
      {"stun://203.0.113.5", Error::Kind::ErrInvalidUrl},
      {"203.0.113.5", Error::Kind::ErrSchemeType},
      {"http:example.org", Error::Kind::ErrSchemeType},
      {"turn:203.0.113.5?transport=TCP", Error::Kind::ErrProtoType},
      {"turn:203.0.113.5?Transport=tcp", Error::Kind::ErrInvalidQuery},
      {"turn:203.0.113.5?transport=tcp&x=1", Error::Kind::ErrInvalidQuery},
      {"stun:203.0.113.5?transport=udp", Error::Kind::ErrStunQuery},
      {"turn:203.0.113.5?transport=", Error::Kind::ErrProtoType},
      {"turns:203.0.113.5?transport=udp", {}, S::Turns, "203.0.113.5", 5349, P::Udp,
       "turns:203.0.113.5:5349?transport=udp"},
      {"stun:", Error::Kind::ErrHost},
      {"stun:203.0.113.5:70000", Error::Kind::ParseUrl},
      {"stun:host name", Error::Kind::ParseUrl},
      // Junk after the port, or a port that is not all digits.
      {"stun:203.0.113.5:3478x", Error::Kind::ParseUrl},
      {"stun:h:abc", Error::Kind::ParseUrl},
      {"turn:h:1x?transport=tcp", Error::Kind::ParseUrl},
      {"stun:h:+1", Error::Kind::ParseUrl},
      {"stun:h/path", {}, S::Stun, "h", 3478, P::Udp, "stun:h:3478"},
      {"turn:[2001:db8:0:0:1:2:3:4]", {}, S::Turn, "2001:db8:0:0:1:2:3:4", 3478, P::Udp,
       "turn:[2001:db8:0:0:1:2:3:4]:3478?transport=udp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = Url::parse_url(c.text);
    if (c.error) {
      // ASSERT leaves the whole test, so the rows after a failing one do not run; going on would
      // call error() on a result that holds a value.
      ASSERT_FALSE(u);
      EXPECT_EQ(u.error().kind(), *c.error) << u.error().display();
      continue;
    }
    ASSERT_TRUE(u) << u.error().display();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->proto, c.proto);
    EXPECT_EQ(u->username, "");
    EXPECT_EQ(u->password, "");
    EXPECT_EQ(u->to_string(), c.display);
  }
}

TEST(IceUrl, CredentialsNeverShow) {
  auto u = Url::parse_url("turns:turn.example.org?transport=tcp");
  ASSERT_TRUE(u);
  // Parsing leaves both credentials empty, so they are set here to give the printing something to
  // show.
  u->username = "1700000000:user";
  u->password = "secret";
  EXPECT_EQ(fmt::format("{}", *u), "turns:turn.example.org:5349?transport=tcp");
}

// parse_url relies on this exactness to refuse "transport=TCP", while it folds the case of the
// scheme.
TEST(IceUrl, ProtoFromTextIsExact) {
  EXPECT_EQ(proto_from_text("udp"), ProtoType::Udp);
  EXPECT_EQ(proto_from_text("tcp"), ProtoType::Tcp);
  EXPECT_EQ(proto_from_text("UDP"), ProtoType::Unknown);
  EXPECT_EQ(proto_from_text(""), ProtoType::Unknown);
}

}  // namespace
}  // namespace tavrin::ice::url
