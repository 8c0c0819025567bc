#pragma once

// A certificate authority made when a test runs (no key is ever committed), and server
// certificates it issues. Keys are EC P-256, certificates valid from an hour ago for a day.
//
//   auto ca = testing::TestCa::create();
//   auto cert = ca.issue({"localhost"}, {"127.0.0.1"});   // SAN DNS:localhost, IP:127.0.0.1
//   client_options.extra_root_certificates = {ca.certificate_pem()};

#include <memory>
#include <string>
#include <vector>

namespace tavrin::testing {

struct ServerCertificate {
  std::string certificate_pem;  // the leaf followed by the CA
  std::string private_key_pem;
};

class TestCa {
 public:
  static TestCa create(const std::string& common_name = "Tavrin Test CA");

  const std::string& certificate_pem() const noexcept { return certificate_pem_; }
  ServerCertificate issue(const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses) const;
  // The usual one: localhost and 127.0.0.1.
  ServerCertificate issue_localhost() const { return issue({"localhost"}, {"127.0.0.1"}); }

  struct Keys;

 private:
  TestCa(std::shared_ptr<Keys> keys, std::string pem) : keys_(std::move(keys)), certificate_pem_(std::move(pem)) {}
  std::shared_ptr<Keys> keys_;
  std::string certificate_pem_;
};

}  // namespace tavrin::testing
