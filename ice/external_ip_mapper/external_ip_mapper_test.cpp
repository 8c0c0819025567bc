/*
 * Checks which mapping texts are accepted and what lookups return afterwards. The first test runs
 * a table of lists through new_mapper; the second looks addresses up in a sole mapping and in a
 * table, and covers the candidate types.
 */
#include "ice/external_ip_mapper/external_ip_mapper.h"

#include <gtest/gtest.h>

namespace tavrin::ice::external_ip_mapper {
namespace {

using candidate::CandidateType;
using error::Error;

TEST(ExternalIpMapper, MappingTextsTable) {
  struct Case {
    std::vector<std::string> ips;
    bool ok;
  };
  // The two accepted rows show that sole addresses of different families do not clash, and that
  // several locals can be mapped in one family. The fourth row fails because its sole address
  // comes before a table entry. Surrounding spaces are not trimmed, hence the failure of the last
  // row.
  const Case cases[] = {
      {{"1.2.3.4", "5.6.7.8"}, false},  // two sole IPv4 addresses
      {{"1.2.3.4", "2001:db8::1"}, true},
      {{"1.2.3.4/10.0.0.1", "1.2.3.5/10.0.0.2"}, true},
      {{"1.2.3.4", "1.2.3.5/10.0.0.2"}, false},
      {{"1.2.3.4/10.0.0.1", "1.2.3.5/10.0.0.1"}, false},  // one local address mapped twice
      {{"1.2.3.4/2001:db8::1"}, false},
      {{"1.2.3.4/"}, false},
      {{"1.2.3.4/10.0.0.1/10.0.0.2"}, false},
      {{" 1.2.3.4"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ips.front());
    auto m = ExternalIpMapper::new_mapper(CandidateType::Host, c.ips);
    EXPECT_EQ(m.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(m.error().kind(), Error::Kind::ErrInvalidNat1to1IpMapping);
    }
  }
}

TEST(ExternalIpMapper, LookupAndCandidateTypes) {
  auto sole = ExternalIpMapper::new_mapper(CandidateType::Unspecified, {"1.2.3.4"});
  // Two layers to check: the expected says the texts were valid, the optional says that a mapper
  // was made.
  ASSERT_TRUE(sole && *sole);
  EXPECT_EQ((*sole)->candidate_type(), CandidateType::Host);
  EXPECT_EQ((*sole)->find_external_ip("10.0.0.1")->to_string(), "1.2.3.4");
  // The sole IPv4 address answers for IPv4 locals only; the IPv6 mapping is empty, so the lookup
  // finds nothing.
  EXPECT_EQ((*sole)->find_external_ip("2001:db8::5").error().kind(), Error::Kind::ErrExternalMappedIpNotFound);

  auto table = ExternalIpMapper::new_mapper(CandidateType::ServerReflexive, {"1.2.3.4/10.0.0.1"});
  ASSERT_TRUE(table && *table);
  EXPECT_EQ((*table)->find_external_ip("10.0.0.1")->to_string(), "1.2.3.4");
  EXPECT_EQ((*table)->find_external_ip("10.0.0.2").error().kind(), Error::Kind::ErrExternalMappedIpNotFound);
  // Text that is no address gives a different error from a valid address without an entry.
  EXPECT_EQ((*table)->find_external_ip("not-an-ip").error().kind(), Error::Kind::ErrInvalidNat1to1IpMapping);

  EXPECT_EQ(ExternalIpMapper::new_mapper(CandidateType::PeerReflexive, {"1.2.3.4"}).error().kind(),
            Error::Kind::ErrUnsupportedNat1to1IpCandidateType);
  // The same type that was refused above passes with an empty list, giving success without a
  // mapper.
  auto none = ExternalIpMapper::new_mapper(CandidateType::PeerReflexive, {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace tavrin::ice::external_ip_mapper
